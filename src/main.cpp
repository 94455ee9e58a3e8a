/*
 * Running the hub returns only on failure, so main always reports and exits 1.
 */
#include <cstdio>

#include "lib/run.hpp"

int main() {
  framework::Error error = tervalune_solmere_hub::run();
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return 1;
}
