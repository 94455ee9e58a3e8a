// Helpers shared by the catalogue, detection and order tests: throw-away folders, files, a
// log receiver that keeps the lines, and the loopback servers (all from the unit test
// support), under this namespace's name.
#pragma once

#include "files.hpp"
#include "log_capture.hpp"
#include "loopback_servers.hpp"

namespace catalogue_test {

using namespace test_support;

}  // namespace catalogue_test
