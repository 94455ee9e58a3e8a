// Helpers shared by the catalogue, detection and order tests: throw-away folders, files, a
// log receiver that keeps the lines, and the loopback servers (all from the unit test
// support), under this namespace's name; and catalogue entries made in a line.
#pragma once

#include "files.hpp"
#include "log_capture.hpp"
#include "loopback_servers.hpp"
#include "manifest/manifest.hpp"

namespace catalogue_test {

using namespace test_support;

// A catalogue entry with just the fields a lookup or an ordering reads.
inline tervalune_solmere_hub::manifest::AppEntry entry(const char* id, const char* display_name) {
  tervalune_solmere_hub::manifest::AppEntry made;
  made.id = id;
  made.display_name = display_name;
  made.description = "d";
  return made;
}

}  // namespace catalogue_test
