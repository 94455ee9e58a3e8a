// The install-state file: folder, loading with legacy adoption, blank and damaged files, the
// record-level operations, errors, log lines, and writers on several threads.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/persistence.hpp"
#include "state/schema.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace persistence = tervalune_solmere_hub::state::persistence;
namespace schema = tervalune_solmere_hub::state::schema;
using state_test::lines_containing;
using state_test::read_file;
using state_test::take_log_lines;
using state_test::TempFolder;
using state_test::write_file;

// The exact bytes of a serialised empty AppConfig: two-space indent and no trailing newline. Tests
// compare file contents against this string byte for byte.
constexpr std::string_view kDefaultDocument = "{\n  \"apps\": [],\n  \"app_order\": []\n}";
// The legacy product folders in the order the loader tries them. Index i here is position i in
// legacy_apps_file_paths and bit i of the presence mask in the adoption test.
constexpr std::array<const char*, 3> kLegacyProducts = {"Tervalune Solmere Software Suite", "Tervalune Brimcase",
                                                        "TRVN Hub"};

// A fully filled record with schema_version 2. This lets the tests tell it apart from the minimal
// record set_install_path creates, which has version 1 and nulls.
schema::AppInstallEntry make_entry(std::string app_id, std::string install_path = "/Applications/Tervalune/X.app") {
  schema::AppInstallEntry entry;
  entry.app_id = std::move(app_id);
  entry.install_path = std::move(install_path);
  entry.installed_version = "1.2.3";
  entry.schema_version = 2;
  entry.installer_kind = schema::InstallerKind::MacApp;
  entry.install_identity = schema::InstalledIdentity{schema::InstalledIdentity::MacApp{"com.tervalune.x", entry.install_path}};
  entry.artifact_url = "https://example.invalid/x.tar.gz";
  entry.last_verified_at = "2024-05-01T10:00:00Z";
  return entry;
}

// The on-disk text a saved config should have. value() assumes serialisation succeeds.
std::string pretty(const schema::AppConfig& config) { return schema::to_pretty_json(config).value(); }

// On text that does not parse, this records a test failure but returns a default config, so the
// caller's comparisons still run.
schema::AppConfig parse(std::string_view text) {
  auto parsed = schema::parse_app_config(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.has_value() ? parsed.value() : schema::AppConfig{};
}

class StoreTest : public ::testing::Test {
 protected:
  // take_log_lines drains what earlier tests left, so each count below sees only this test's
  // output.
  void SetUp() override {
    state_test::ensure_log_capture();
    take_log_lines();
  }

  persistence::DataDir data() const { return temp_.path(); }
  // Layout below the data folder: maker folder, then product folder, then config.
  fs::path config_folder() const { return temp_.path() / "Tervalune" / "Tervalune Solmere Hub" / "config"; }
  fs::path apps_file() const { return config_folder() / "apps.json"; }
  fs::path legacy_file(std::string_view product) const {
    return temp_.path() / "Tervalune" / product / "config" / "apps.json";
  }
  // The temporary file a save writes before replacing apps.json is named with the process id. A
  // test puts a folder at this name to make the save fail.
  std::string temporary_name() const { return "apps.json.tmp-" + std::to_string(::getpid()); }

  TempFolder temp_;
};

// ---- folders ----

TEST_F(StoreTest, ConfigFolderJoinsMakerProductAndConfigBelowTheDataFolder) {
  // config_dir only computes a path. A missing data folder gives nullopt rather than an error.
  EXPECT_EQ(persistence::config_dir(data()), config_folder());
  EXPECT_EQ(persistence::config_dir(std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(temp_.path() / "Tervalune")) << "the folder is not created by asking for it";
}

TEST_F(StoreTest, LegacyCandidatesComeInProductOrder) {
  const auto paths = persistence::legacy_apps_file_paths(data());
  ASSERT_EQ(paths.size(), 3u);
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i], legacy_file(kLegacyProducts[i]));
  EXPECT_TRUE(persistence::legacy_apps_file_paths(std::nullopt).empty());
}

TEST_F(StoreTest, PlainFunctionsUseTheDataFolderFromTheEnvironment) {
  // The previous value is saved so the variable can be restored.
  const char* previous = std::getenv("XDG_DATA_HOME");
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);

  EXPECT_EQ(persistence::config_dir(), config_folder());
  schema::AppConfig config;
  config.apps.push_back(make_entry("lumaro"));
  const bool saved_ok = persistence::save_install_state(config).has_value();
  const auto loaded = persistence::load_install_state();
  const auto entry = persistence::load_install_entry("lumaro");

  // The environment is restored before any ASSERT, because a failing ASSERT returns early and
  // would leave XDG_DATA_HOME pointing at a deleted folder for later tests.
  if (previous) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");

  EXPECT_TRUE(saved_ok);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded.value(), config);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry.value(), config.apps[0]);
  EXPECT_TRUE(fs::exists(apps_file()));
}

// ---- loading ----

TEST_F(StoreTest, MissingFileWithoutLegacyGivesDefaultAndCreatesNothing) {
  // A load with neither apps.json nor any legacy file returns the default. It must not create the
  // config folder.
  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded.value(), schema::AppConfig{});
  EXPECT_TRUE(fs::is_empty(temp_.path())) << "no folder or file is created by a load";
  EXPECT_EQ(lines_containing(take_log_lines(), "apps.json not found, returning default config").size(), 1u);
}

TEST_F(StoreTest, FirstExistingLegacyCandidateIsAdoptedInListOrder) {
  // Every non-empty combination of the three legacy files.
  for (unsigned present = 1; present < 8; ++present) {
    SCOPED_TRACE("legacy files present: mask " + std::to_string(present));
    TempFolder folder;
    const persistence::DataDir data_dir = folder.path();
    std::vector<std::string> originals(3);
    for (unsigned i = 0; i < 3; ++i) {
      if ((present & (1u << i)) == 0) continue;
      // Unknown keys at two levels, compact form: the adopted copy is a re-written document.
      originals[i] = std::string(R"({"apps":[{"app_id":"app)") + std::to_string(i) +
                     R"(","install_path":"/p","extra":1}],"app_order":["from-)" + kLegacyProducts[i] +
                     R"("],"unknown":true})";
      write_file(folder.path() / "Tervalune" / kLegacyProducts[i] / "config" / "apps.json", originals[i]);
    }
    // The index of the lowest set bit is the first present candidate in list order. For example,
    // mask 6 (binary 110) has files 1 and 2; ctz gives 1, so candidate 1 is adopted and candidate
    // 2 is ignored.
    const unsigned adopted = static_cast<unsigned>(__builtin_ctz(present));
    take_log_lines();

    auto loaded = persistence::load_install_state(data_dir);

    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    // The expected value goes through the same parser, so the unknown keys are dropped just as the
    // loader drops them.
    const auto expected = parse(originals[adopted]);
    EXPECT_EQ(loaded.value(), expected);
    const auto target = *persistence::config_dir(data_dir) / "apps.json";
    // The new apps.json is the pretty re-serialisation, not a copy of the legacy bytes. The
    // "extra" check below confirms unknown keys are gone.
    EXPECT_EQ(read_file(target), pretty(expected));
    EXPECT_EQ(read_file(target).find("extra"), std::string::npos);
    // Adoption only reads the legacy files. Every one that was written keeps its original bytes.
    for (unsigned i = 0; i < 3; ++i) {
      if ((present & (1u << i)) != 0) {
        EXPECT_EQ(read_file(folder.path() / "Tervalune" / kLegacyProducts[i] / "config" / "apps.json"), originals[i]);
      }
    }
    const auto lines = take_log_lines();
    const auto adopting = lines_containing(lines, "adopting legacy configuration");
    ASSERT_EQ(adopting.size(), 1u);
    // The log line names the product folder, not the apps.json inside it.
    EXPECT_NE(adopting[0].find("path=" + (folder.path() / "Tervalune" / kLegacyProducts[adopted]).string()),
              std::string::npos)
        << adopting[0];
    EXPECT_EQ(lines_containing(lines, "migrated legacy config to new path").size(), 1u);
  }
}

TEST_F(StoreTest, ExistingAppsFileIsReadAndLegacyCopiesAreIgnored) {
  schema::AppConfig current;
  current.apps.push_back(make_entry("current"));
  write_file(apps_file(), pretty(current));
  // An unparsable legacy file proves the legacy candidates are not even read once apps.json
  // exists.
  write_file(legacy_file("Tervalune Brimcase"), "not json at all");

  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded.value(), current);
  const auto lines = take_log_lines();
  EXPECT_TRUE(lines_containing(lines, "adopting legacy configuration").empty());
  const auto loaded_lines = lines_containing(lines, "Loaded install state");
  ASSERT_EQ(loaded_lines.size(), 1u);
  EXPECT_NE(loaded_lines[0].find("entry_count=1"), std::string::npos) << loaded_lines[0];
}

TEST_F(StoreTest, BlankLegacyFileIsAdoptedAsTheDefaultDocument) {
  // A legacy file holding only white space counts as the default document. The new file gets the
  // pretty default, and the legacy file is left untouched.
  write_file(legacy_file("TRVN Hub"), "  \n\t\r\n ");
  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded.value(), schema::AppConfig{});
  EXPECT_EQ(read_file(apps_file()), kDefaultDocument);
  EXPECT_EQ(read_file(legacy_file("TRVN Hub")), "  \n\t\r\n ");
  EXPECT_EQ(lines_containing(take_log_lines(), "legacy apps.json is empty, returning default config").size(), 1u);
}

TEST_F(StoreTest, UnusableLegacyFileFailsEveryLoadAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const fs::path& p) { write_file(p, "{oops"); }, "json error: "},
      {"breaks the record rules", [](const fs::path& p) { write_file(p, R"({"app_order": []})"); }, "json error: "},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "{\"apps\": [], \"app_order\": [\"\xff\"]}"); },
       "io error: stream did not contain valid UTF-8"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "io error: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const persistence::DataDir data_dir = folder.path();
    // Only the second candidate is made unusable, and the first is absent, so the loader reaches
    // it first.
    c.make(folder.path() / "Tervalune" / "Tervalune Brimcase" / "config" / "apps.json");
    // A later candidate that would read fine is not tried.
    write_file(folder.path() / "Tervalune" / "TRVN Hub" / "config" / "apps.json", R"({"apps": []})");

    // The load is done twice to show a failure is not cached or turned into a default on retry.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = persistence::load_install_state(data_dir);
      ASSERT_FALSE(loaded.has_value());
      // rfind with position 0 is a starts-with test on the error text.
      EXPECT_EQ(loaded.error().to_string().rfind(c.expected_prefix, 0), 0u) << loaded.error().to_string();
    }
    // An upsert loads first, so it fails the same way and must not create the product folder.
    EXPECT_FALSE(persistence::write_install_state_atomically(make_entry("x"), data_dir).has_value());
    EXPECT_FALSE(fs::exists(folder.path() / "Tervalune" / "Tervalune Solmere Hub"));
  }
}

TEST_F(StoreTest, LegacyJsonErrorCarriesTheReadersText) {
  write_file(legacy_file("Tervalune Solmere Software Suite"), "[1,");
  auto loaded = persistence::load_install_state(data());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), persistence::Error::Kind::Json);
  // The error text is "json error: " followed by the parser's own message for the same input,
  // unchanged.
  EXPECT_EQ(loaded.error().to_string(), "json error: " + schema::parse_app_config("[1,").error().to_string());
}

TEST_F(StoreTest, AdoptedDocumentIsGivenEvenWhenItCannotBeWrittenAndAdoptionIsRetried) {
  // Because the first candidate is absent, the second is adopted.
  write_file(legacy_file("Tervalune Brimcase"), R"({"apps": [], "app_order": ["lumaro"]})");
  // A file where the product folder should be: the state folder cannot be made.
  write_file(temp_.path() / "Tervalune" / "Tervalune Solmere Hub", "in the way");

  // Both attempts adopt and warn. Nothing was persisted by the first, so the second finds no
  // apps.json and adopts again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto loaded = persistence::load_install_state(data());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded.value().app_order, std::vector<std::string>{"lumaro"});
    const auto lines = take_log_lines();
    EXPECT_EQ(lines_containing(lines, "adopting legacy configuration").size(), 1u);
    const auto warned = lines_containing(lines, "failed to persist migrated legacy config");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WARN"), std::string::npos);
    EXPECT_NE(warned[0].find("error=io error: Not a directory (os error 20)"), std::string::npos) << warned[0];
    // The success line is logged only after a successful write, so it must be absent here.
    EXPECT_TRUE(lines_containing(lines, "migrated legacy config to new path").empty());
  }
}

TEST_F(StoreTest, BlankAppsFileReadsAsDefaultAndStaysUntouched) {
  // The last string holds multi-byte characters the loader also treats as blank, not only ASCII
  // white space.
  const std::vector<std::string> blanks = {"", " ", "\n\n", " \t\r\n", "\xc2\xa0\xe2\x80\x83\xe3\x80\x80\n"};
  for (const auto& blank : blanks) {
    SCOPED_TRACE(testing::PrintToString(blank));
    write_file(apps_file(), blank);
    take_log_lines();
    auto loaded = persistence::load_install_state(data());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded.value(), schema::AppConfig{});
    // A blank apps.json is read as the default but never rewritten on load.
    EXPECT_EQ(read_file(apps_file()), blank);
    EXPECT_EQ(lines_containing(take_log_lines(), "apps.json is empty, returning default config").size(), 1u);
  }
}

TEST_F(StoreTest, TextThatIsNotWhiteSpaceIsNotBlank) {
  // U+200B (zero width space) is not white space: the file is parsed and fails.
  write_file(apps_file(), "\xe2\x80\x8b");
  auto loaded = persistence::load_install_state(data());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), persistence::Error::Kind::Json);
}

// A damaged apps.json must block every change, so the damaged bytes are never replaced by a
// default document.
TEST_F(StoreTest, DamagedAppsFileFailsEveryOperationAndIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::string bytes;
    persistence::Error::Kind kind;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"apps\": [", persistence::Error::Kind::Json},
      {"missing apps", "{}", persistence::Error::Kind::Json},
      {"null list", R"({"apps": [], "app_order": null})", persistence::Error::Kind::Json},
      {"bad kind", R"({"apps": [{"app_id": "a", "install_path": "", "installer_kind": "MacApp"}]})",
       persistence::Error::Kind::Json},
      {"not UTF-8", "{\"apps\": [], \"app_order\": [\"\xc3\x28\"]}", persistence::Error::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(apps_file(), c.bytes);
    // The three changes run before the load, so any of them would have overwritten the file if it
    // ignored the load error.
    std::vector<std::pair<const char*, persistence::Result<void>>> changes;
    changes.emplace_back("upsert", persistence::write_install_state_atomically(make_entry("a"), data()));
    changes.emplace_back("set path", persistence::set_install_path("a", "/x", data()));
    changes.emplace_back("clear", persistence::clear_install_record("a", data()));
    auto loaded = persistence::load_install_state(data());
    auto entry = persistence::load_install_entry("a", data());

    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    ASSERT_FALSE(entry.has_value());
    // load_install_entry passes on the exact error of the underlying load.
    EXPECT_EQ(entry.error(), loaded.error());
    for (auto& [name, result] : changes) {
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_EQ(result.error(), loaded.error()) << name;
    }
    EXPECT_EQ(read_file(apps_file()), c.bytes);
    // The changes leave apps.json.lock behind but no temporary file, so a failed load stops them
    // before any write starts.
    EXPECT_EQ(state_test::folder_names(config_folder()), (std::vector<std::string>{"apps.json", "apps.json.lock"}));
  }
}

TEST_F(StoreTest, UnreadableAppsFileFailsWithTheOperatingSystemText) {
  // A folder at the apps.json path makes reading fail with os error 21. os_error() exposes the raw
  // number.
  fs::create_directories(apps_file());
  auto loaded = persistence::load_install_state(data());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().to_string(), "io error: Is a directory (os error 21)");
  EXPECT_EQ(loaded.error().os_error(), 21);
}

// ---- saving and the record operations ----

TEST_F(StoreTest, SaveWritesThePrettyDocumentAndLoadReadsItBack) {
  schema::AppConfig config;
  // The second entry has an empty path and null optional fields, so the round trip covers empty
  // and null values.
  config.apps = {make_entry("lumaro"), make_entry("vessen", "")};
  config.apps[1].installed_version.reset();
  config.apps[1].install_identity.reset();
  config.app_order = {"vessen", "lumaro"};

  auto saved = persistence::save_install_state(config, data());
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_EQ(read_file(apps_file()), pretty(config));
  // A plain save leaves only apps.json: no temporary file, and, unlike the record operations, no
  // lock file.
  EXPECT_EQ(state_test::folder_names(config_folder()), std::vector<std::string>{"apps.json"});
  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded.value(), config);

  const auto saved_lines = lines_containing(take_log_lines(), "Saved install state atomically");
  ASSERT_EQ(saved_lines.size(), 1u);
  EXPECT_NE(saved_lines[0].find("entry_count=2"), std::string::npos) << saved_lines[0];
}

TEST_F(StoreTest, SavingTheDefaultDocumentWritesFourLines) {
  ASSERT_TRUE(persistence::save_install_state(schema::AppConfig{}, data()).has_value());
  EXPECT_EQ(read_file(apps_file()), kDefaultDocument);
}

// An upsert replaces only the first record with a matching id, so the second "b" survives. Ids are
// compared with case, so "A" is appended rather than replacing "a". app_order is never touched.
TEST_F(StoreTest, UpsertReplacesTheFirstMatchInPlaceOrAppends) {
  schema::AppConfig config;
  config.apps = {make_entry("a"), make_entry("b"), make_entry("b", "/second-b")};
  config.app_order = {"b", "a"};
  ASSERT_TRUE(persistence::save_install_state(config, data()).has_value());

  auto replacement = make_entry("b", "/new-b");
  // The cleared installer_kind shows an upsert replaces the whole record instead of merging
  // fields.
  replacement.installer_kind.reset();
  ASSERT_TRUE(persistence::write_install_state_atomically(replacement, data()).has_value());
  ASSERT_TRUE(persistence::write_install_state_atomically(make_entry("A"), data()).has_value());

  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value());
  const std::vector<schema::AppInstallEntry> expected = {make_entry("a"), replacement, make_entry("b", "/second-b"),
                                                         make_entry("A")};
  EXPECT_EQ(loaded->apps, expected);
  EXPECT_EQ(loaded->app_order, config.app_order);

  const auto lines = take_log_lines();
  EXPECT_EQ(lines_containing(lines, "Updating existing entry app_id=\"b\"").size(), 1u);
  EXPECT_EQ(lines_containing(lines, "Inserting new entry app_id=\"A\"").size(), 1u);
}

TEST_F(StoreTest, SetInstallPathCreatesAMinimalRecordAtTheEnd) {
  ASSERT_TRUE(persistence::write_install_state_atomically(make_entry("first"), data()).has_value());
  // An id with no record yet makes set_install_path append a minimal one at the end of the list.
  ASSERT_TRUE(persistence::set_install_path("lumaro", "/Users/me/Lumaro.app", data()).has_value());

  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->apps.size(), 2u);
  schema::AppInstallEntry expected;
  expected.app_id = "lumaro";
  expected.install_path = "/Users/me/Lumaro.app";
  expected.schema_version = 1;
  EXPECT_EQ(loaded->apps[1], expected);
  // Null optionals are written out explicitly, in field order, with six-space indentation inside
  // the list.
  EXPECT_NE(read_file(apps_file())
                .find("    {\n      \"app_id\": \"lumaro\",\n      \"install_path\": \"/Users/me/Lumaro.app\",\n"
                      "      \"installed_version\": null,\n      \"schema_version\": 1,\n"
                      "      \"installer_kind\": null,\n      \"install_identity\": null,\n"
                      "      \"artifact_url\": null,\n      \"last_verified_at\": null\n    }"),
            std::string::npos);
  EXPECT_EQ(lines_containing(take_log_lines(), "Creating new install entry app_id=\"lumaro\"").size(), 1u);
}

TEST_F(StoreTest, SetInstallPathOnAnExistingRecordChangesOnlyThePath) {
  const auto original = make_entry("lumaro", "/old");
  ASSERT_TRUE(persistence::write_install_state_atomically(original, data()).has_value());
  // The surrounding spaces check that the path is stored exactly as given, without trimming.
  ASSERT_TRUE(persistence::set_install_path("lumaro", "  /new path ", data()).has_value());

  auto entry = persistence::load_install_entry("lumaro", data());
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(entry->has_value());
  auto expected = original;
  expected.install_path = "  /new path ";
  EXPECT_EQ(**entry, expected);
  EXPECT_EQ(lines_containing(take_log_lines(), "Updating existing install path app_id=\"lumaro\"").size(), 1u);
}

// The outer result reports load errors and the inner optional reports absence. A hit is the first
// record whose id matches exactly, with case.
TEST_F(StoreTest, LoadInstallEntryGivesTheFirstExactMatchOrNothing) {
  schema::AppConfig config;
  config.apps = {make_entry("Lumaro", "/upper"), make_entry("lumaro", "/first"), make_entry("lumaro", "/second")};
  ASSERT_TRUE(persistence::save_install_state(config, data()).has_value());

  auto found = persistence::load_install_entry("lumaro", data());
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->install_path, "/first");
  auto missing = persistence::load_install_entry("vessen", data());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(StoreTest, ClearRemovesEveryMatchingRecordAndAlwaysRewrites) {
  schema::AppConfig config;
  // Two records share "a" so the test shows that every match is removed, not just the first.
  config.apps = {make_entry("a"), make_entry("b"), make_entry("a", "/again"), make_entry("c")};
  config.app_order = {"c"};
  ASSERT_TRUE(persistence::save_install_state(config, data()).has_value());

  ASSERT_TRUE(persistence::clear_install_record("a", data()).has_value());
  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->apps, (std::vector<schema::AppInstallEntry>{make_entry("b"), make_entry("c")}));
  // Clearing removes records but leaves app_order as it was.
  EXPECT_EQ(loaded->app_order, std::vector<std::string>{"c"});

  // Nothing to remove: the file is still written (a blank file becomes the pretty default).
  write_file(apps_file(), "   ");
  take_log_lines();
  ASSERT_TRUE(persistence::clear_install_record("zzz", data()).has_value());
  EXPECT_EQ(read_file(apps_file()), kDefaultDocument);
  const auto lines = take_log_lines();
  EXPECT_EQ(lines_containing(lines, "Cleared install record app_id=\"zzz\"").size(), 1u);
  EXPECT_EQ(lines_containing(lines, "Saved install state atomically entry_count=0").size(), 1u);
}

// ---- errors ----

TEST(StoreErrorTest, DisplayTextsAreExact) {
  EXPECT_EQ(persistence::Error::io(2).to_string(), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(persistence::Error::io(13).to_string(), "io error: Permission denied (os error 13)");
  EXPECT_EQ(persistence::Error::invalid_utf8().to_string(), "io error: stream did not contain valid UTF-8");
  EXPECT_EQ(persistence::Error::json(sjson::Error{"expected value", 1, 1}).to_string(),
            "json error: expected value at line 1 column 1");
  EXPECT_EQ(persistence::Error::json(sjson::Error{"path contains invalid UTF-8 characters", 0, 0}).to_string(),
            "json error: path contains invalid UTF-8 characters");
  EXPECT_EQ(persistence::Error::no_data_dir().to_string(), "unable to determine data directory path");
  EXPECT_EQ(persistence::Error::io(2).kind(), persistence::Error::Kind::Io);
  EXPECT_EQ(persistence::Error::no_data_dir().kind(), persistence::Error::Kind::NoDataDir);
}

TEST_F(StoreTest, WithoutDataFolderEveryOperationFailsAndNothingIsTouched) {
  // A DataDir with no value stands for a data folder that cannot be determined.
  const persistence::DataDir none;
  // Each operation gives nullopt on success or its error text, so all six are checked with one
  // comparison.
  const std::vector<std::pair<const char*, std::function<std::optional<std::string>()>>> operations = {
      {"load",
       [&] { auto r = persistence::load_install_state(none); return r.has_value() ? std::nullopt : std::optional(r.error().to_string()); }},
      {"save",
       [&] { auto r = persistence::save_install_state({}, none); return r.has_value() ? std::nullopt : std::optional(r.error().to_string()); }},
      {"upsert",
       [&] { auto r = persistence::write_install_state_atomically(make_entry("a"), none); return r.has_value() ? std::nullopt : std::optional(r.error().to_string()); }},
      {"set path",
       [&] { auto r = persistence::set_install_path("a", "/p", none); return r.has_value() ? std::nullopt : std::optional(r.error().to_string()); }},
      {"entry",
       [&] { auto r = persistence::load_install_entry("a", none); return r.has_value() ? std::nullopt : std::optional(r.error().to_string()); }},
      {"clear",
       [&] { auto r = persistence::clear_install_record("a", none); return r.has_value() ? std::nullopt : std::optional(r.error().to_string()); }},
  };
  for (const auto& [name, run] : operations) {
    EXPECT_EQ(run(), std::optional<std::string>("unable to determine data directory path")) << name;
  }
  // No operation creates anything when the data folder is unknown.
  EXPECT_TRUE(fs::is_empty(temp_.path()));
}

// ---- log lines of failures ----

TEST_F(StoreTest, FailureIsRecordedOncePerSpanItPassesThrough) {
  // A truncated document makes the inner load fail during set_install_path.
  write_file(apps_file(), "{");
  take_log_lines();
  ASSERT_FALSE(persistence::set_install_path("lumaro", "/p", data()).has_value());
  const auto errors = lines_containing(take_log_lines(), "ERROR");
  // The failure is logged once per span it passes through: the load's span nested inside
  // set_install_path's, then set_install_path's own.
  ASSERT_EQ(errors.size(), 2u);
  // Innermost first: the load's span (inside set_install_path's), then set_install_path's own.
  EXPECT_NE(errors[0].find("set_install_path{app_id=\"lumaro\" install_path=\"/p\"}:load_install_state"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("error=json error: "), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1].find("load_install_state"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("set_install_path{"), std::string::npos) << errors[1];
}

TEST_F(StoreTest, FailedSaveInsideAnUpsertIsRecordedInEverySpan) {
  // The save first creates apps.json and the config folder, so the only failure left is the
  // blocked temporary file.
  ASSERT_TRUE(persistence::save_install_state({}, data()).has_value());
  // The temporary file's name is taken by a folder: the write cannot start.
  fs::create_directories(config_folder() / temporary_name());
  take_log_lines();
  auto result = persistence::set_install_path("lumaro", "/p", data());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "io error: Is a directory (os error 21)");
  const auto errors = lines_containing(take_log_lines(), "error=io error: Is a directory (os error 21)");
  // The three lines are logged innermost first: save, then write_install_state_atomically, then
  // set_install_path. The last line must not mention the middle span.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find(":save_install_state"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find(":write_install_state_atomically{app_id=\"lumaro\"}"), std::string::npos) << errors[1];
  EXPECT_EQ(errors[2].find("write_install_state_atomically"), std::string::npos) << errors[2];
  // The failed save leaves the existing file as it was.
  EXPECT_EQ(read_file(apps_file()), kDefaultDocument);
}

// ---- several writers in one process ----

TEST_F(StoreTest, ConcurrentUpsertsLoseNoRecord) {
  // The test uses 8 threads with 25 distinct ids each, 200 in all. Losing any of them would mean
  // two read-modify-write cycles overlapped.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!persistence::write_install_state_atomically(make_entry("app-" + std::to_string(t) + "-" + std::to_string(i)), data()).has_value())
          ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value());
  std::set<std::string> ids;
  for (const auto& entry : loaded->apps) ids.insert(entry.app_id);
  EXPECT_EQ(loaded->apps.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // After the run only the file and its lock remain, with no leftover temporary files.
  EXPECT_EQ(state_test::folder_names(config_folder()), (std::vector<std::string>{"apps.json", "apps.json.lock"}));
}

TEST_F(StoreTest, ConcurrentMixedChangesKeepEveryThreadsLastWord) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "app-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        (void)persistence::write_install_state_atomically(make_entry(id, "/upsert"), data());
        (void)persistence::set_install_path(id, "/round-" + std::to_string(round), data());
        // The final round skips the clear, so each thread ends with exactly one record whose path
        // is /round-19, set last by its own set_install_path.
        if (round + 1 < kRounds) (void)persistence::clear_install_record(id, data());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->apps.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    auto entry = persistence::load_install_entry("app-" + std::to_string(t), data());
    ASSERT_TRUE(entry.has_value());
    ASSERT_TRUE(entry->has_value()) << t;
    EXPECT_EQ((*entry)->install_path, "/round-" + std::to_string(kRounds - 1));
  }
}

TEST_F(StoreTest, ConcurrentFirstWritersAdoptTheLegacyCopyOnlyOnce) {
  // The legacy document has one record and app_order {"legacy"}. Each of the 8 threads' first
  // upsert may trigger adoption.
  write_file(legacy_file("Tervalune Brimcase"), pretty(schema::AppConfig{{make_entry("legacy")}, {"legacy"}}));
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { (void)persistence::write_install_state_atomically(make_entry("new-" + std::to_string(t)), data()); });
  }
  for (auto& thread : threads) thread.join();

  auto loaded = persistence::load_install_state(data());
  ASSERT_TRUE(loaded.has_value());
  std::set<std::string> ids;
  for (const auto& entry : loaded->apps) ids.insert(entry.app_id);
  // The result should be 8 new ids plus "legacy", each once. A second adoption would duplicate
  // records or drop ones already written.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads + 1));
  EXPECT_EQ(loaded->apps.size(), static_cast<std::size_t>(kThreads + 1));
  EXPECT_TRUE(ids.count("legacy"));
  EXPECT_EQ(loaded->app_order, std::vector<std::string>{"legacy"});
}

}  // namespace
