// The hub as the self-update tests build it: the same program, whose own update is fetched
// from the endpoint in TRVN_TEST_HUB_UPDATE_ENDPOINT and checked with the minisign public key
// in TRVN_TEST_HUB_UPDATE_PUBKEY (a loopback vendor and its throw-away key), and whose
// package version is TEST_HUB_VERSION, so that one build can stand for the next release of
// another. Only test targets compile this file; the hub's own executable reads neither
// variable and keeps the endpoint and key it was built with.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>
#include <semver/semver.hpp>

#include "lib/run.hpp"

#ifndef TEST_HUB_VERSION
#error "TEST_HUB_VERSION must name the package version of this test build"
#endif

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void point_self_update_at_the_test_vendor(framework::Context& context) {
  nlohmann::json& settings = context.config.plugins["updater"];
  if (const std::string endpoint = environment("TRVN_TEST_HUB_UPDATE_ENDPOINT"); !endpoint.empty()) {
    settings["endpoints"] = nlohmann::json::array({endpoint});
  }
  if (const std::string pubkey = environment("TRVN_TEST_HUB_UPDATE_PUBKEY"); !pubkey.empty()) {
    settings["pubkey"] = pubkey;
  }
}

}  // namespace

int main() {
  const auto version = semver::parse(TEST_HUB_VERSION);
  if (!version) {
    std::fprintf(stderr, "TEST_HUB_VERSION is not a semantic version: %s\n", TEST_HUB_VERSION);
    return 1;
  }
  framework::Error error = tervalune_solmere_hub::run([&](framework::Context& context) {
    point_self_update_at_the_test_vendor(context);
    context.config.version = TEST_HUB_VERSION;
    context.package_info.version = *version;
  });
  std::fprintf(stderr, "%s\n", error.report().c_str());
  return 1;
}
