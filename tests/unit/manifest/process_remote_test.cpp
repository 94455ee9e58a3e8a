// The process-wide catalogue with an override naming a loopback HTTPS server. One test per
// program: the cache lives as long as the process.
#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <expected>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "catalogue_test_support.hpp"
#include "manifest/manifest.hpp"

namespace {

using namespace tervalune_solmere_hub;

// The request handler blocks on the latch until both reader threads have been started. Counting
// requests shows that only one remote fetch ran.
TEST(CatalogueProcess, TwoFirstReadersShareOneRemoteLoad) {
  catalogue_test::ensure_log_capture();
  catalogue_test::TlsTestServer server;
  std::atomic<int> requests{0};
  std::latch readers_started(1);
  server.server().Get("/catalogue.json", [&](const httplib::Request&, httplib::Response& res) {
    requests.fetch_add(1);
    readers_started.wait();
    res.set_content(
        R"({"apps":[{"id":"lumaro","display_name":"Remote Lumaro","description":"d","coming_soon":false,"early_access":false},)"
        R"({"id":"lumaro","display_name":"Second Lumaro","description":"d","coming_soon":false,"early_access":false}]})",
        "application/json");
  });
  server.start();
  // The override is set with a leading space and a trailing newline, and the logged url below is
  // the trimmed value.
  const std::string url = server.url("/catalogue.json");
  ::setenv(manifest::kManifestUrlEnv, (" " + url + "\n").c_str(), 1);
  // Discards the lines logged while the server started, before the readers run.
  catalogue_test::take_log_lines();

  std::shared_ptr<const manifest::AppManifest> first;
  std::shared_ptr<const manifest::AppManifest> second;
  std::thread a([&] { first = manifest::load_manifest(); });
  std::thread b([&] { second = manifest::load_manifest(); });
  readers_started.count_down();
  a.join();
  b.join();

  // One request means only one load ran across both threads. Both readers must get the same
  // catalogue object.
  EXPECT_EQ(requests.load(), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.get(), second.get());
  ASSERT_EQ(first->apps.size(), 2u);
  const auto lines = catalogue_test::take_log_lines();
  EXPECT_EQ(catalogue_test::lines_containing(lines, "Attempting to load manifest from remote source"),
            std::vector<std::string>{" INFO load_manifest: Attempting to load manifest from remote source url=" + url});
  EXPECT_TRUE(catalogue_test::lines_containing(lines, "Loaded local manifest").empty());

  // The first of two entries with the same id wins every time.
  for (int i = 0; i < 2; ++i) {
    // Both lookups return the first of the two duplicate entries.
    const auto found = manifest::get_app_config("lumaro");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->display_name, "Remote Lumaro");
  }
  // Nothing of the compiled-in catalogue is merged in.
  EXPECT_FALSE(manifest::get_app_config("quennet").has_value());
  // The lookups above were served from the cache without another fetch.
  EXPECT_EQ(requests.load(), 1);
}

}  // namespace
