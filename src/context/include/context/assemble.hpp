// Gathers everything the framework needs to run into one context.
#pragma once

#include <framework/app.hpp>

namespace tervalune_solmere_hub::context {

framework::Context assemble();

}  // namespace tervalune_solmere_hub::context
