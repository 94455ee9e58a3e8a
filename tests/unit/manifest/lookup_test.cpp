// Looking catalogue entries up by id.
#include <ostream>
#include <string>
#include <expected>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_test_support.hpp"
#include "manifest/manifest.hpp"

namespace {

using namespace tervalune_solmere_hub;
using manifest::AppEntry;
using manifest::AppManifest;
using catalogue_test::entry;

// "lumaro" appears twice with different display names, so a hit shows that lookup returns the
// first match.
const AppManifest kCatalogue{{entry("quennet", "Quennet"), entry("lumaro", "Lumaro first"),
                              entry("brassel", "Brassel"), entry("lumaro", "Lumaro second")}};

struct LookupCase {
  const char* id;
  // Null means the lookup is expected to miss.
  const char* found_display_name;  // null: a miss
};

// gtest prints each parameter as its quoted id.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << '"' << c.id << '"'; }

class CatalogueLookup : public ::testing::TestWithParam<LookupCase> {};

// Ids are compared exactly, including case and spaces. A hit logs one INFO line. A miss returns an
// AppNotFound error and logs a WARN line followed by an ERROR line with the same text.
TEST_P(CatalogueLookup, ComparesIdsExactly) {
  const LookupCase& c = GetParam();
  catalogue_test::ensure_log_capture();
  catalogue_test::take_log_lines();

  const auto found = manifest::find_app_config(kCatalogue, c.id);
  const auto lines = catalogue_test::take_log_lines();
  if (c.found_display_name != nullptr) {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->display_name, c.found_display_name);
    EXPECT_EQ(lines, std::vector<std::string>{std::string(" INFO Found app configuration app_id=") + c.id});
    return;
  }
  ASSERT_FALSE(found.has_value());
  const auto& error = found.error();
  EXPECT_EQ(error.kind, manifest::Error::Kind::AppNotFound);
  const std::string text = std::string("app not found: ") + c.id;
  EXPECT_EQ(error.to_string(), text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       std::string(" WARN App configuration not found app_id=") + c.id + " error=" + text,
                       "ERROR error=" + text}));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueLookup,
                         ::testing::Values(LookupCase{"quennet", "Quennet"}, LookupCase{"brassel", "Brassel"},
                                           LookupCase{"lumaro", "Lumaro first"}, LookupCase{"Quennet", nullptr},
                                           LookupCase{"QUENNET", nullptr}, LookupCase{" quennet", nullptr},
                                           LookupCase{"quennet ", nullptr}, LookupCase{"", nullptr},
                                           LookupCase{"quenne", nullptr}));

// Changing the returned entry leaves the catalogue unchanged, so the result is a copy.
TEST(CatalogueLookupCopy, ReturnsAnIndependentCopy) {
  auto found = manifest::find_app_config(kCatalogue, "brassel");
  ASSERT_TRUE(found.has_value());
  found->display_name = "changed";
  EXPECT_EQ(kCatalogue.apps[2].display_name, "Brassel");
}

// With no entries, any id is a miss with the usual not-found text.
TEST(CatalogueLookupEmpty, EveryIdMissesInAnEmptyCatalogue) {
  const auto found = manifest::find_app_config(AppManifest{}, "quennet");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().to_string(), "app not found: quennet");
}

}  // namespace
