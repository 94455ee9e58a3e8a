// embed_assets <page folder> <icon.png> <output.cpp> <namespace>
//
// Turns the built page into one C++ source: every file Brotli-compressed, a perfect-hash
// lookup over the paths, the script hash of index.html and the 32 x 32 default window
// icon as raw RGBA. See embed/table.hpp for what the source defines.
#include <cstdio>

#include "generate.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: embed_assets <page folder> <icon.png> <output.cpp> <namespace>\n");
    return 2;
  }
  const embed::tool::Options options{argv[1], argv[2], argv[3], argv[4]};
  const auto summary = embed::tool::generate(options);
  if (!summary) {
    std::fprintf(stderr, "embed_assets: %s\n", summary.error().message.c_str());
    return 1;
  }
  std::printf("embed_assets: %zu files, %zu bytes stored as %zu\n", summary.value().files,
              summary.value().original_bytes, summary.value().stored_bytes);
  return 0;
}
