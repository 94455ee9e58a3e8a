// The process-wide catalogue without an override. One test per program: the cache lives as
// long as the process.
#include <cstdlib>
#include <string>
#include <expected>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_test_support.hpp"
#include "manifest/manifest.hpp"

namespace {

using namespace tervalune_solmere_hub;

// The override variable is cleared before the first load, so the process cache is filled from the
// compiled-in catalogue. The load is logged once, inside the load_manifest span.
TEST(CatalogueProcess, WithoutOverrideIsTheCompiledInOneLoadedOnce) {
  ::unsetenv(manifest::kManifestUrlEnv);
  catalogue_test::ensure_log_capture();
  catalogue_test::take_log_lines();
  EXPECT_FALSE(manifest::MANIFEST_CACHE.is_filled());

  const auto catalogue = manifest::load_manifest();
  EXPECT_TRUE(manifest::MANIFEST_CACHE.is_filled());
  ASSERT_EQ(catalogue->apps.size(), 3u);
  EXPECT_EQ(catalogue->apps[0].id, "quennet");
  EXPECT_EQ(catalogue_test::take_log_lines(),
            std::vector<std::string>{" INFO load_manifest:load_manifest_local: Loaded local manifest app_count=3"});

  // Later readers share it; a later override changes nothing.
  ::setenv(manifest::kManifestUrlEnv, "https://localhost:1/never.json", 1);
  // The second call returns the same pointer and logs nothing. The override set just before is
  // never read once the cache is filled.
  EXPECT_EQ(manifest::load_manifest().get(), catalogue.get());
  EXPECT_TRUE(catalogue_test::take_log_lines().empty());

  // get_app_config reads the cached catalogue. Its log line carries the span's id and app_id
  // fields.
  const auto found = manifest::get_app_config("lumaro");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->display_name, "Lumaro");
  EXPECT_EQ(catalogue_test::take_log_lines(),
            std::vector<std::string>{" INFO get_app_config{id=lumaro app_id=lumaro}: Found app configuration app_id=lumaro"});

  // A lookup that differs only in case misses. The second of its two log lines is the ERROR line.
  const auto missing = manifest::get_app_config("Lumaro");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "app not found: Lumaro");
  const auto lines = catalogue_test::take_log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ERROR get_app_config{id=Lumaro app_id=Lumaro}: error=app not found: Lumaro");
}

}  // namespace
