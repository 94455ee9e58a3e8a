// The application list in display order and the command that stores the custom order, over a
// throw-away data folder.
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <expected>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue_test_support.hpp"
#include "manifest/app_list.hpp"
#include "manifest/manifest.hpp"
#include "operations/order/order.hpp"
#include "state/persistence.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub;
using catalogue_test::entry;
using catalogue_test::lines_containing;
using catalogue_test::take_log_lines;
using manifest::AppEntry;
namespace persistence = state::persistence;

// This program reads the process catalogue: it must be the compiled-in one.
const bool kNoOverride = [] {
  ::unsetenv(manifest::kManifestUrlEnv);
  // Runs during static initialisation, before any test, removing the override so the catalogue is
  // the compiled-in one. SetUp asserts on the result.
  return true;
}();

// Same reduction as for a catalogue, applied to a listed vector of entries.
std::vector<std::string> ids_of(const std::vector<AppEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  return ids;
}

class AppOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kNoOverride);
    catalogue_test::ensure_log_capture();
    (void)manifest::load_manifest();
    // Loading the process catalogue before draining the log keeps its lines out of each test's
    // checks.
    take_log_lines();
  }

  // The data folder lies inside the temporary folder and is not created here; the first test shows
  // that listing does not create apps.json.
  persistence::DataDir data_dir() const { return temp_.path() / "data"; }
  fs::path apps_file() const { return *persistence::config_dir(data_dir()) / "apps.json"; }

  // Saves a config with only app_order set and no install records.
  void store_order(const std::vector<std::string>& order) {
    state::schema::AppConfig config;
    config.app_order = order;
    ASSERT_TRUE(persistence::save_install_state(config, data_dir()).has_value());
  }

  // On failure, the error is recorded and an empty list returned, so the caller's comparison also
  // fails visibly instead of aborting.
  std::vector<std::string> listed_ids() {
    auto listed = manifest::get_apps(data_dir());
    if (!listed.has_value()) {
      ADD_FAILURE() << "get_apps failed: " << listed.error();
      return {};
    }
    return ids_of(*listed);
  }

  std::vector<std::string> stored_order() {
    auto loaded = persistence::load_install_state(data_dir());
    if (!loaded) {
      ADD_FAILURE() << loaded.error().to_string();
      return {};
    }
    return loaded->app_order;
  }

  catalogue_test::TempFolder temp_;
};

// ---- get_apps ----

TEST_F(AppOrder, WithoutStateTheCatalogueOrderIsKept) {
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"quennet", "brassel", "lumaro"}));
  EXPECT_EQ(lines_containing(take_log_lines(), "Returning app list"),
            std::vector<std::string>{" INFO get_apps: Returning app list count=3 custom_order=false"});
  // Reading the list writes nothing.
  EXPECT_FALSE(fs::exists(apps_file()));
}

struct StoredOrderCase {
  const char* name;
  std::vector<std::string> stored;
  std::vector<std::string> listed;
  // One DEBUG line per stored id that is not in the catalogue, counted per occurrence, so the two
  // entries of "ghost" give 2 of the 3 in only_unknown.
  int missing_lines;
};

void PrintTo(const StoredOrderCase& c, std::ostream* os) { *os << c.name; }

class AppOrderStored : public AppOrder, public ::testing::WithParamInterface<StoredOrderCase> {};

TEST_P(AppOrderStored, StoredIdsComeFirstThenTheRest) {
  const StoredOrderCase& c = GetParam();
  store_order(c.stored);
  // Drains the lines written by the save, so only get_apps lines are checked.
  take_log_lines();
  EXPECT_EQ(listed_ids(), c.listed);
  const auto lines = take_log_lines();
  EXPECT_EQ(static_cast<int>(lines_containing(lines, "Persisted app order entry missing from manifest").size()),
            c.missing_lines);
  const auto summary = lines_containing(lines, "Returning app list");
  ASSERT_EQ(summary.size(), 1u);
  // Any non-empty stored order counts as custom, even when none of its ids match. For example,
  // only_unknown lists catalogue order yet reports custom_order=true.
  const bool custom = !c.stored.empty();
  EXPECT_EQ(summary[0], std::string(" INFO get_apps: Returning app list") + (custom ? " with custom order" : "") +
                            " count=" + std::to_string(c.listed.size()) +
                            " custom_order=" + (custom ? "true" : "false"));
}

// Stored ids come first, in stored order and first occurrence only, unknown ones are skipped, and
// the remaining catalogue ids follow in catalogue order. In repeats, brassel, brassel, lumaro
// gives brassel, lumaro, then quennet. In not_trimmed, ids are matched exactly, without trimming
// or case folding, so all three miss.
INSTANTIATE_TEST_SUITE_P(
    AppOrder, AppOrderStored,
    ::testing::Values(
        StoredOrderCase{"empty", {}, {"quennet", "brassel", "lumaro"}, 0},
        StoredOrderCase{"full", {"lumaro", "quennet", "brassel"}, {"lumaro", "quennet", "brassel"}, 0},
        StoredOrderCase{"partial", {"lumaro"}, {"lumaro", "quennet", "brassel"}, 0},
        StoredOrderCase{"repeats", {"brassel", "brassel", "lumaro"}, {"brassel", "lumaro", "quennet"}, 0},
        StoredOrderCase{"only_unknown", {"ghost", "phantom", "ghost"}, {"quennet", "brassel", "lumaro"}, 3},
        StoredOrderCase{"unknown_between", {"lumaro", "ghost", "brassel"}, {"lumaro", "brassel", "quennet"}, 1},
        StoredOrderCase{"not_trimmed", {" lumaro", "Brassel", "lumaro "}, {"quennet", "brassel", "lumaro"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppOrder, MissingStoredIdIsLoggedAsStored) {
  store_order({" lumaro"});
  take_log_lines();
  (void)listed_ids();
  // The id is logged exactly as stored, keeping its leading space after "app_id=".
  EXPECT_EQ(lines_containing(take_log_lines(), "missing from manifest"),
            std::vector<std::string>{"DEBUG get_apps: Persisted app order entry missing from manifest app_id= lumaro"});
}

TEST_F(AppOrder, DamagedStateCostsOnlyTheCustomOrder) {
  // Damaged JSON in the state file.
  catalogue_test::write_file(apps_file(), "{ not json");
  take_log_lines();
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"quennet", "brassel", "lumaro"}));
  const auto lines = take_log_lines();
  const auto warnings = lines_containing(lines, "Failed to load persisted app order");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind(" WARN get_apps: Failed to load persisted app order, falling back to manifest order "
                              "error=json error: ",
                              0),
            0u)
      << warnings[0];
  // The fallback path emits its warning but not the "Returning app list" summary.
  EXPECT_TRUE(lines_containing(lines, "Returning app list").empty());
}

TEST_F(AppOrder, WithoutDataFolderTheCatalogueOrderIsKept) {
  // A default DataDir has no path. The list still succeeds in catalogue order, with one warning.
  auto listed = manifest::get_apps(persistence::DataDir{});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"quennet", "brassel", "lumaro"}));
  EXPECT_EQ(lines_containing(take_log_lines(), "WARN get_apps: Failed to load persisted app order, falling back to "
                                             "manifest order error=unable to determine data directory path")
                .size(),
            1u);
}

TEST(AppOrderDuplicates, FirstOfTwoEqualIdsIsPlacedOnlyWithACustomOrder) {
  // The catalogue has two entries with the id lumaro, told apart by display name.
  const std::vector<AppEntry> catalogue{entry("lumaro", "first"), entry("quennet", "Q"), entry("lumaro", "second")};
  const auto display_names = [](const std::vector<AppEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.display_name);
    return names;
  };
  state::schema::AppConfig none;
  // With no stored order, all three entries are kept, duplicate included.
  EXPECT_EQ(display_names(manifest::apps_in_display_order(catalogue, persistence::Result<state::schema::AppConfig>(none))),
            (std::vector<std::string>{"first", "Q", "second"}));
  state::schema::AppConfig stored;
  stored.app_order = {"quennet"};
  // With order {"quennet"}: Q is placed, then the first lumaro is appended, and the second lumaro
  // is dropped.
  EXPECT_EQ(
      display_names(manifest::apps_in_display_order(catalogue, persistence::Result<state::schema::AppConfig>(stored))),
      (std::vector<std::string>{"Q", "first"}));
  stored.app_order = {"lumaro"};
  // With order {"lumaro"}: the first lumaro is placed, then Q; the second lumaro is again dropped.
  EXPECT_EQ(
      display_names(manifest::apps_in_display_order(catalogue, persistence::Result<state::schema::AppConfig>(stored))),
      (std::vector<std::string>{"first", "Q"}));
}

// ---- set_app_order ----

TEST(AppOrderClean, TrimsDropsEmptyAndRepeats) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> cleaned;
  };
  // Each value is trimmed of ASCII and non-ASCII whitespace. Empty results are dropped, and
  // repeats are dropped after trimming. Case and inner spaces are kept, so brassel and Brassel
  // both stay, and "two words" stays as one id.
  const Case cases[] = {
      {{"  lumaro ", "", "lumaro", "absent"}, {"lumaro", "absent"}},
      {{}, {}},
      {{" ", "\t\n", "\u3000"}, {}},
      {{"\u00a0brassel\u2003", "brassel", "Brassel"}, {"brassel", "Brassel"}},
      {{"b", "a", "b", "a"}, {"b", "a"}},
      {{"two words", " two words"}, {"two words"}},
  };
  for (const auto& c : cases) EXPECT_EQ(operations::order::clean_app_order(c.given), c.cleaned);
}

TEST_F(AppOrder, StoringCreatesTheFileWithTheCleanedOrder) {
  const std::vector<std::string> given{"  lumaro ", "", "lumaro", "absent"};
  EXPECT_EQ(operations::order::set_app_order(given, data_dir()), std::nullopt);
  // The stored JSON uses two-space indentation with apps before app_order. "absent" is kept
  // because cleaning does not consult the catalogue.
  EXPECT_EQ(catalogue_test::read_file(apps_file()),
            "{\n  \"apps\": [],\n  \"app_order\": [\n    \"lumaro\",\n    \"absent\"\n  ]\n}");
  const auto lines = take_log_lines();
  // The span records the raw order and order_len=4, and count=4 is the raw length, not the 2 that
  // remain after cleaning.
  EXPECT_EQ(lines_containing(lines, "Persisting new app order"),
            std::vector<std::string>{
                " INFO set_app_order{order=[\"  lumaro \", \"\", \"lumaro\", \"absent\"] order_len=4}: Persisting new "
                "app order count=4"});
  EXPECT_TRUE(lines_containing(lines, "ERROR").empty());

  // The stored order drives the list; the unknown id is skipped there.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"lumaro", "quennet", "brassel"}));
  // An empty list restores catalogue order.
  EXPECT_EQ(operations::order::set_app_order({}, data_dir()), std::nullopt);
  // An empty order is stored as an empty list.
  EXPECT_EQ(stored_order(), std::vector<std::string>{});
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"quennet", "brassel", "lumaro"}));
}

// Only app_order is replaced; the install records are written back exactly as they were loaded.
TEST_F(AppOrder, InstallRecordsStayAsLoaded) {
  state::schema::AppConfig config;
  state::schema::AppInstallEntry record;
  record.app_id = "lumaro";
  record.install_path = "/Applications/Tervalune/Lumaro.app";
  record.installed_version = "1.2.3";
  record.installer_kind = state::schema::InstallerKind::MacApp;
  config.apps = {record};
  config.app_order = {"quennet"};
  ASSERT_TRUE(persistence::save_install_state(config, data_dir()).has_value());

  EXPECT_EQ(operations::order::set_app_order({"brassel", "lumaro"}, data_dir()), std::nullopt);
  auto loaded = persistence::load_install_state(data_dir());
  ASSERT_TRUE(loaded.has_value());
  // Compares whole records, so every field set above must survive the rewrite.
  EXPECT_EQ(loaded->apps, config.apps);
  EXPECT_EQ(loaded->app_order, (std::vector<std::string>{"brassel", "lumaro"}));
}

TEST_F(AppOrder, DamagedStateFailsAndIsLeftAlone) {
  catalogue_test::write_file(apps_file(), "{ not json");
  take_log_lines();
  const auto error = operations::order::set_app_order({"lumaro"}, data_dir());
  // A damaged file makes the command fail rather than overwrite it, and the file keeps its bytes.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("json error: ", 0), 0u) << *error;
  EXPECT_EQ(catalogue_test::read_file(apps_file()), "{ not json");
  // The command's own failure event, beside those of the store's inner spans.
  const auto events = lines_containing(take_log_lines(), "}: error=");
  ASSERT_EQ(events.size(), 1u);
  // The command's error event carries the same text that it returns.
  EXPECT_EQ(events[0].rfind("ERROR set_app_order{order=[\"lumaro\"] order_len=1}: error=" + *error, 0), 0u)
      << events[0];

  // get_apps passes the same text on in its warning.
  (void)listed_ids();
  EXPECT_EQ(lines_containing(take_log_lines(), "WARN get_apps: Failed to load persisted app order, falling back to "
                                             "manifest order error=" + *error)
                .size(),
            1u);
}

TEST_F(AppOrder, FailuresGiveTheStoreErrorText) {
  // With no data path, the command returns the store's own error text.
  EXPECT_EQ(operations::order::set_app_order({"lumaro"}, persistence::DataDir{}),
            std::optional<std::string>("unable to determine data directory path"));

  // A file where the config folder should be: the load finds nothing, the save cannot write.
  catalogue_test::write_file(apps_file().parent_path(), "in the way");
  // The load finds nothing, and the save then fails with an io error; the file in the way is not
  // touched.
  const auto error = operations::order::set_app_order({"lumaro"}, data_dir());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->rfind("io error: ", 0), 0u) << *error;
  EXPECT_EQ(catalogue_test::read_file(apps_file().parent_path()), "in the way");
}

TEST_F(AppOrder, ConcurrentRecordWritesAreNeitherLostNorLoseTheOrder) {
  // Each thread repeats its write 15 times.
  constexpr int kRounds = 15;
  std::thread orders([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Every order write must succeed.
      EXPECT_EQ(operations::order::set_app_order({"order-" + std::to_string(i)}, data_dir()), std::nullopt);
    }
  });
  std::thread records([&] {
    for (int i = 0; i < kRounds; ++i) {
      state::schema::AppInstallEntry record;
      record.app_id = "app-" + std::to_string(i);
      // Every record write must succeed.
      EXPECT_TRUE(persistence::write_install_state_atomically(record, data_dir()).has_value());
    }
  });
  orders.join();
  records.join();
  auto loaded = persistence::load_install_state(data_dir());
  ASSERT_TRUE(loaded.has_value());
  // All 15 records and the last order must survive. This holds only if each writer rereads the
  // current state and the two writers' read-and-write steps do not interleave.
  EXPECT_EQ(loaded->apps.size(), static_cast<std::size_t>(kRounds));
  // The last order written by the orders thread is the only order left.
  EXPECT_EQ(loaded->app_order, std::vector<std::string>{"order-" + std::to_string(kRounds - 1)});
}

}  // namespace
