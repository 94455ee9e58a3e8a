// The precompiled test headers need a source of their own to be built with.
