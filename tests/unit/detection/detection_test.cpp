// Bundle detection over real folders: candidate names and folders, Info.plist reading (XML
// and binary), version padding, and the probe of a known path.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "catalogue_test_support.hpp"
#include "operations/detection/detection.hpp"
#include "operations/detection/macos.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub;
using catalogue_test::take_log_lines;
using manifest::AppEntry;
using operations::detection::ObservedInstallation;
using state::schema::InstalledIdentity;
using state::schema::InstallerKind;
namespace macos = operations::detection::macos;

// Builds an entry with id "quennet". The detection block is created only when a detection name or
// an expected bundle id is given, so passing neither leaves entry.detection empty. detect treats
// an empty detection block as "do not search".
AppEntry entry_named(std::optional<std::string> detection_name, std::string display_name,
                     std::optional<std::string> expected_bundle_id = std::nullopt) {
  AppEntry entry;
  entry.id = "quennet";
  entry.display_name = std::move(display_name);
  entry.description = "d";
  if (detection_name || expected_bundle_id) {
    entry.detection.emplace();
    entry.detection->macos = std::move(detection_name);
    if (expected_bundle_id) {
      entry.detection->macos_identity.emplace();
      entry.detection->macos_identity->bundle_id = std::move(expected_bundle_id);
    }
  }
  return entry;
}

// Wraps body in the standard XML property list header and root element. body must be a complete
// value such as a dict or an array.
std::string xml_plist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
)" + body + "\n</plist>\n";
}

// A dictionary holding only the two keys detection reads: the bundle identifier and the short
// version string.
std::string xml_info(const std::string& identifier, const std::string& version) {
  return xml_plist("<dict>\n<key>CFBundleIdentifier</key><string>" + identifier +
                   "</string>\n<key>CFBundleShortVersionString</key><string>" + version + "</string>\n</dict>");
}

// A binary property list of string keys and values.
std::string binary_info(const std::vector<std::pair<std::string, std::string>>& strings) {
  // The root dictionary takes the new string nodes, so freeing root frees them too. The buffer
  // from plist_to_bin is copied into a std::string before plist_to_bin_free releases it.
  plist_t root = plist_new_dict();
  for (const auto& [key, value] : strings) plist_dict_set_item(root, key.c_str(), plist_new_string(value.c_str()));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(root);
  return out;
}

// Contents/MacOS is always created. Info.plist is written only when contents are given, so nullopt
// yields a bundle folder with no Info.plist.
void make_bundle(const fs::path& bundle, const std::optional<std::string>& info_plist) {
  fs::create_directories(bundle / "Contents" / "MacOS");
  if (info_plist) catalogue_test::write_file(bundle / "Contents" / "Info.plist", *info_plist);
}

// The parse result is dereferenced without a check, so callers pass only text that semver accepts.
semver::Version version(const char* text) { return *semver::parse(text); }

// Each test gets its own temporary folder. System applications live in temp/Applications and the
// home folder is temp/home. The maker folder "Tervalune" sits inside each applications folder.
class DetectionFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_test::ensure_log_capture();
    // Drains the lines logged before the test, so later take_log_lines calls see only the test's
    // own output.
    take_log_lines();
    roots_ = macos::SearchRoots{temp_.path() / "Applications", temp_.path() / "home"};
  }
  fs::path system_maker() const { return roots_.system_applications / "Tervalune"; }
  fs::path system() const { return roots_.system_applications; }
  fs::path user_maker() const { return *roots_.home_dir / "Applications" / "Tervalune"; }
  fs::path user() const { return *roots_.home_dir / "Applications"; }

  // temp_ is declared before roots_ and is alive when SetUp builds roots_ from its path.
  catalogue_test::TempFolder temp_;
  macos::SearchRoots roots_;
};

// ---- candidate names ----

struct NamesCase {
  std::optional<std::string> detection_name;
  std::string display_name;
  std::vector<std::string> names;
};

// gtest uses this to print the parameter in failure messages instead of a byte dump.
void PrintTo(const NamesCase& c, std::ostream* os) {
  *os << '"' << c.detection_name.value_or("<none>") << "\" / \"" << c.display_name << '"';
}

class DetectionNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(DetectionNames, OfferedInOrderWithoutRepeats) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(macos::macos_candidate_bundle_names(entry_named(c.detection_name, c.display_name)), c.names);
}

// Candidate order, as the cases show: the trimmed detection name, then its rest when it starts
// with exactly "Tervalune ", then the display name, then "Tervalune " plus the display name, with
// repeats dropped. For "Tervalune Quennet" and "Quennet Pro" this gives the four names in that
// order. A blank display name adds no prefixed candidate, as the last case shows.
INSTANTIATE_TEST_SUITE_P(
    Detection, DetectionNames,
    ::testing::Values(
        NamesCase{"Tervalune Quennet", "Quennet", {"Tervalune Quennet", "Quennet"}},
        NamesCase{"Quennet", "Quennet", {"Quennet", "Tervalune Quennet"}},
        NamesCase{"Tervalune Quennet", "Quennet Pro", {"Tervalune Quennet", "Quennet", "Quennet Pro",
                                                        "Tervalune Quennet Pro"}},
        // The prefix test is exact: letter case, the blank, and a blank in front.
        NamesCase{"tervalune Quennet", "Q", {"tervalune Quennet", "Q", "Tervalune Q"}},
        NamesCase{"TervaluneQuennet", "Q", {"TervaluneQuennet", "Q", "Tervalune Q"}},
        NamesCase{" Tervalune Quennet", "Q", {"Tervalune Quennet", "Q", "Tervalune Q"}},
        // Trimming: the stripped rest and the display name are trimmed too.
        NamesCase{"Tervalune  Quennet ", "  Quennet\t", {"Tervalune  Quennet", "Quennet", "Tervalune Quennet"}},
        // A blank detection name still offers the display-name candidates.
        NamesCase{"   ", "Quennet", {"Quennet", "Tervalune Quennet"}},
        NamesCase{"", "Tervalune Lumaro", {"Tervalune Lumaro"}},
        NamesCase{"Tervalune ", "", {"Tervalune"}},
        NamesCase{std::nullopt, "Quennet", {"Quennet", "Tervalune Quennet"}},
        NamesCase{"Quennet", " ", {"Quennet"}}));

TEST(DetectionPushUnique, TrimsAndSkipsEmptyAndRepeatedNames) {
  std::vector<std::string> names;
  for (const char* name : {" A ", "A", "", " \t", "a", "B", "A\u3000"}) macos::push_unique(names, name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "B"}));
}

// ---- folders and candidates ----

TEST(DetectionSearchFolders, MakerFolderFirstThenHomeFolders) {
  // The maker subfolder comes before its parent in each root. The home root's two folders follow
  // only when a home folder is known.
  const macos::SearchRoots with_home{"/Applications", fs::path("/Users/ann")};
  EXPECT_EQ(macos::macos_application_folders(with_home),
            (std::vector<fs::path>{"/Applications/Tervalune", "/Applications", "/Users/ann/Applications/Tervalune",
                                   "/Users/ann/Applications"}));
  const macos::SearchRoots without_home{"/Applications", std::nullopt};
  EXPECT_EQ(macos::macos_application_folders(without_home),
            (std::vector<fs::path>{"/Applications/Tervalune", "/Applications"}));
}

TEST(DetectionSearchFolders, HostRootsUseTheSystemApplicationsFolder) {
  EXPECT_EQ(macos::SearchRoots::from_host().system_applications, fs::path("/Applications"));
}

// The folder is the outer loop and the name is the inner loop. So every name is tried in one
// folder before the next folder, and each name gets ".app" appended.
TEST(DetectionCandidates, FoldersOutermostNamesInnermost) {
  const auto names = macos::macos_candidate_bundle_names(entry_named("Tervalune Quennet", "Quennet"));
  const auto folders = macos::macos_application_folders({"/Applications", fs::path("/Users/ann")});
  EXPECT_EQ(macos::macos_detection_candidates(names, folders),
            (std::vector<fs::path>{
                "/Applications/Tervalune/Tervalune Quennet.app",
                "/Applications/Tervalune/Quennet.app",
                "/Applications/Tervalune Quennet.app",
                "/Applications/Quennet.app",
                "/Users/ann/Applications/Tervalune/Tervalune Quennet.app",
                "/Users/ann/Applications/Tervalune/Quennet.app",
                "/Users/ann/Applications/Tervalune Quennet.app",
                "/Users/ann/Applications/Quennet.app",
            }));
}

TEST(DetectionCandidates, NamesThatAreNotOneComponentStayOut) {
  // Names holding a separator or ".." would leave the search folder, so they produce no candidate.
  // Only "Good" survives.
  EXPECT_EQ(macos::macos_detection_candidates({"/etc/passwd", "../Other", "Good"}, {"/Applications"}),
            std::vector<fs::path>{"/Applications/Good.app"});
}

// ---- the search over real folders ----

TEST_F(DetectionFolders, EntryWithoutDetectionNameIsNotSearched) {
  make_bundle(system_maker() / "Quennet.app", xml_info("com.tervalune.quennet", "1.0.0"));
  // The second call shows that an expected bundle id alone creates a detection block but still
  // does not trigger a search. Neither call logs anything.
  EXPECT_FALSE(macos::detect(entry_named(std::nullopt, "Quennet"), roots_).has_value());
  EXPECT_FALSE(macos::detect(entry_named(std::nullopt, "Quennet", "com.tervalune.quennet"), roots_).has_value());
  EXPECT_TRUE(take_log_lines().empty());
}

TEST_F(DetectionFolders, NothingFoundGivesNothingWithoutALine) {
  fs::create_directories(system_maker());
  EXPECT_FALSE(macos::detect(entry_named("Tervalune Quennet", "Quennet"), roots_).has_value());
  EXPECT_TRUE(take_log_lines().empty());
}

TEST_F(DetectionFolders, XmlInfoPlistGivesIdentityAndVersion) {
  const fs::path bundle = user() / "Tervalune Quennet.app";
  make_bundle(bundle, xml_info("com.tervalune.quennet", "2.4.1"));
  const auto observed = macos::detect(entry_named("Tervalune Quennet", "Quennet"), roots_);
  ASSERT_TRUE(observed.has_value());
  ObservedInstallation expected;
  expected.path = bundle;
  // A full observation: the bundle path, a MacApp identity carrying the plist identifier, the
  // parsed version, and the MacApp installer kind. The INFO line below names the app id and the
  // path.
  expected.identity = InstalledIdentity{InstalledIdentity::MacApp{"com.tervalune.quennet", bundle}};
  expected.version = version("2.4.1");
  expected.installer_kind = InstallerKind::MacApp;
  EXPECT_EQ(*observed, expected);
  EXPECT_EQ(take_log_lines(), std::vector<std::string>{" INFO Detected application installation (macOS) "
                                                       "app_id=quennet path=" + bundle.string()});
}

TEST_F(DetectionFolders, BinaryInfoPlistIsReadToo) {
  const fs::path bundle = system() / "Quennet.app";
  make_bundle(bundle, binary_info({{"CFBundleIdentifier", "com.tervalune.quennet"},
                                   {"CFBundleShortVersionString", "3.1"},
                                   {"CFBundleName", "Quennet"}}));
  const auto observed = macos::detect(entry_named("Tervalune Quennet", "Quennet"), roots_);
  ASSERT_TRUE(observed.has_value());
  EXPECT_EQ(observed->path, bundle);
  // The two-part short version "3.1" is padded to 3.1.0.
  EXPECT_EQ(observed->version, version("3.1.0"));
  const auto* identity = observed->identity->get_if<InstalledIdentity::MacApp>();
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->bundle_id, "com.tervalune.quennet");
}

TEST_F(DetectionFolders, FirstExistingCandidateWins) {
  struct Case {
    std::vector<fs::path> present;
    fs::path winner;
  };
  // Each case lists bundles that exist and the one detect must pick. The third case shows that
  // folder order outranks name order: system/Quennet.app beats user_maker/Tervalune Quennet.app
  // because the system folders are searched first.
  const Case cases[] = {
      {{system() / "Tervalune Quennet.app", system_maker() / "Tervalune Quennet.app"},
       system_maker() / "Tervalune Quennet.app"},
      {{system() / "Tervalune Quennet.app", system_maker() / "Quennet.app"}, system_maker() / "Quennet.app"},
      {{user_maker() / "Tervalune Quennet.app", system() / "Quennet.app"}, system() / "Quennet.app"},
      {{user() / "Tervalune Quennet.app", user_maker() / "Quennet.app"}, user_maker() / "Quennet.app"},
      {{user() / "Quennet.app", user() / "Tervalune Quennet.app"}, user() / "Tervalune Quennet.app"},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps the bundles of earlier cases from being found.
    catalogue_test::TempFolder temp;
    const macos::SearchRoots roots{temp.path() / "Applications", temp.path() / "home"};
    // The case paths are written against the fixture's temp_. This moves each one to the same
    // relative place under the per-case folder.
    const auto rebase = [&](const fs::path& path) { return temp.path() / path.lexically_relative(temp_.path()); };
    for (const auto& bundle : c.present) make_bundle(rebase(bundle), xml_info("id", "1.0.0"));
    const auto observed = macos::detect(entry_named("Tervalune Quennet", "Quennet"), roots);
    ASSERT_TRUE(observed.has_value());
    EXPECT_EQ(observed->path, rebase(c.winner));
  }
}

TEST_F(DetectionFolders, WithoutHomeOnlySystemFoldersAreSearched) {
  // With no home root, the bundle under the user's maker folder is never found. Once a system
  // bundle appears, that one is found.
  make_bundle(user_maker() / "Quennet.app", xml_info("id", "1.0.0"));
  const macos::SearchRoots no_home{roots_.system_applications, std::nullopt};
  EXPECT_FALSE(macos::detect(entry_named("Tervalune Quennet", "Quennet"), no_home).has_value());
  make_bundle(system() / "Quennet.app", xml_info("id", "1.0.0"));
  EXPECT_EQ(macos::detect(entry_named("Tervalune Quennet", "Quennet"), no_home)->path, system() / "Quennet.app");
}

TEST_F(DetectionFolders, PlainFileNamedLikeABundleCounts) {
  const fs::path file = system_maker() / "Tervalune Quennet.app";
  // Only existence is checked, so a plain file with a bundle name is reported. Its Info.plist
  // cannot be read, so the identity has no bundle id, there is no version, and a DEBUG line is
  // logged.
  catalogue_test::write_file(file, "not a bundle");
  const auto observed = macos::detect(entry_named("Tervalune Quennet", "Quennet"), roots_);
  ASSERT_TRUE(observed.has_value());
  EXPECT_EQ(observed->path, file);
  EXPECT_EQ(observed->identity, (InstalledIdentity{InstalledIdentity::MacApp{std::nullopt, file}}));
  EXPECT_FALSE(observed->version.has_value());
  EXPECT_EQ(observed->installer_kind, InstallerKind::MacApp);
  const auto lines = take_log_lines();
  ASSERT_EQ(lines.size(), 2u);
  // This is a starts-with test: rfind at position 0 returns 0 only on a prefix match, because the
  // error text after "error=" varies.
  EXPECT_EQ(lines[1].rfind("DEBUG Failed to read Info.plist; falling back to path-probe identity path=" +
                               (file / "Contents" / "Info.plist").string() + " error=",
                           0),
            0u)
      << lines[1];
}

TEST_F(DetectionFolders, SymbolicLinksAreFollowed) {
  const fs::path real = temp_.path() / "elsewhere" / "Real.app";
  make_bundle(real, xml_info("com.example.real", "1.2.3"));
  fs::create_directories(system_maker());
  fs::create_directory_symlink(real, system() / "Quennet.app");
  // The link in the maker folder points at a path that does not exist. Existence is judged through
  // the link, so that candidate is skipped and the system-folder link is used. The reported path
  // is the link, while the version is read from the bundle it points to.
  fs::create_directory_symlink(temp_.path() / "missing.app", system_maker() / "Tervalune Quennet.app");
  const auto observed = macos::detect(entry_named("Tervalune Quennet", "Quennet"), roots_);
  ASSERT_TRUE(observed.has_value());
  EXPECT_EQ(observed->path, system() / "Quennet.app");  // the dangling link is skipped
  EXPECT_EQ(observed->version, version("1.2.3"));
}

TEST_F(DetectionFolders, IdentifierMismatchWarnsAndKeepsTheDiscoveredValue) {
  struct Case {
    std::string discovered;
    std::optional<std::string> expected;
    bool warns;
    std::optional<std::string> kept;
  };
  // The identifier comparison is exact, with no case folding or trimming, so both the capitalised
  // and the blank-padded values warn. An empty discovered identifier becomes no bundle id and does
  // not warn. With no expected identifier, nothing is compared.
  const Case cases[] = {
      {"com.other.app", "com.tervalune.quennet", true, "com.other.app"},
      {"com.tervalune.quennet", "com.tervalune.quennet", false, "com.tervalune.quennet"},
      {"COM.tervalune.quennet", "com.tervalune.quennet", true, "COM.tervalune.quennet"},
      {"com.tervalune.quennet  ", "com.tervalune.quennet", true, "com.tervalune.quennet  "},
      {"", "com.tervalune.quennet", false, std::nullopt},
      {"com.other.app", std::nullopt, false, "com.other.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.discovered);
    catalogue_test::TempFolder temp;
    const macos::SearchRoots roots{temp.path() / "Applications", std::nullopt};
    make_bundle(roots.system_applications / "Quennet.app", xml_info(c.discovered, "1.0.0"));
    take_log_lines();
    const auto observed = macos::detect(entry_named("Quennet", "Quennet", c.expected), roots);
    ASSERT_TRUE(observed.has_value());
    EXPECT_EQ(observed->identity->get_if<InstalledIdentity::MacApp>()->bundle_id, c.kept);
    const auto warnings = catalogue_test::lines_containing(take_log_lines(), "CFBundleIdentifier mismatch");
    if (!c.warns) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], " WARN CFBundleIdentifier mismatch with manifest macos_identity.bundle_id; keeping "
                           "discovered value app_id=quennet expected=" + *c.expected + " discovered=" + c.discovered);
  }
}

// ---- Info.plist ----

struct PlistCase {
  const char* name;
  // A value of nullopt means no Info.plist is written at all.
  std::optional<std::string> contents;  // nothing: no Info.plist at all
  macos::InfoPlistFacts facts;
  // Only the start of the line is given, because details such as the error text that follows may
  // vary.
  const char* debug_line;  // start of the expected DEBUG line, or null
};

void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.name; }

class DetectionInfoPlist : public ::testing::TestWithParam<PlistCase> {};

TEST_P(DetectionInfoPlist, ReadsIdentifierAndVersion) {
  const PlistCase& c = GetParam();
  catalogue_test::ensure_log_capture();
  catalogue_test::TempFolder temp;
  const fs::path bundle = temp.path() / "Some.app";
  make_bundle(bundle, c.contents);
  take_log_lines();
  // read_info_plist is called on the bundle folder and finds Contents/Info.plist below it.
  EXPECT_EQ(macos::read_info_plist(bundle), c.facts);
  const auto lines = take_log_lines();
  if (c.debug_line == nullptr) {
    EXPECT_TRUE(lines.empty());
    return;
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected_start =
      std::string("DEBUG ") + c.debug_line + " path=" + (bundle / "Contents" / "Info.plist").string();
  EXPECT_EQ(lines[0].rfind(expected_start, 0), 0u) << lines[0];
}

const char* const kUnreadable = "Failed to read Info.plist; falling back to path-probe identity";
const char* const kNotDictionary = "Info.plist root is not a dictionary; falling back to path-probe identity";

// The cases split into three kinds of failure. A missing, malformed or empty file is unreadable. A
// non-dictionary root gets its own DEBUG line. Keys that are absent or hold non-string values are
// ignored without logging. An empty identifier becomes nullopt, while surrounding blanks are kept
// unchanged. An unparsable version still keeps the identifier.
INSTANTIATE_TEST_SUITE_P(
    Detection, DetectionInfoPlist,
    ::testing::Values(
        PlistCase{"xml", xml_info("com.a", "1.2.3"), {"com.a", version("1.2.3")}, nullptr},
        PlistCase{"binary", binary_info({{"CFBundleIdentifier", "com.b"}, {"CFBundleShortVersionString", "4"}}),
                  {"com.b", version("4.0.0")}, nullptr},
        PlistCase{"missing", std::nullopt, {}, kUnreadable},
        PlistCase{"malformed", std::string("<plist><dict><key>x"), {}, kUnreadable},
        PlistCase{"empty_file", std::string(), {}, kUnreadable},
        PlistCase{"array_root", xml_plist("<array><string>x</string></array>"), {}, kNotDictionary},
        PlistCase{"no_keys", xml_plist("<dict/>"), {}, nullptr},
        PlistCase{"empty_identifier", xml_info("", "1.0.0"), {std::nullopt, version("1.0.0")}, nullptr},
        PlistCase{"identifier_with_blanks", xml_info(" com.c ", "1.0.0"), {" com.c ", version("1.0.0")}, nullptr},
        PlistCase{"non_string_values",
                  xml_plist("<dict><key>CFBundleIdentifier</key><integer>7</integer>"
                            "<key>CFBundleShortVersionString</key><real>2.5</real></dict>"),
                  {}, nullptr},
        PlistCase{"unparsable_version", xml_info("com.d", "v1.2"), {"com.d", std::nullopt}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
  const char* text;
  std::optional<const char*> version;
};

TEST(DetectionShortVersion, PaddingRules) {
  // One or two numeric parts are padded with zeros ("2" gives 2.0.0). Surrounding whitespace is
  // trimmed. A pre-release or build suffix is accepted only on a full three-part version. Four
  // parts, a "v" prefix, an empty part, a leading zero, or blank text all give nothing.
  const VersionCase cases[] = {
      {"2", "2.0.0"},
      {"2.1", "2.1.0"},
      {" 2.1.3 ", "2.1.3"},
      {"\t2.1.3\n", "2.1.3"},
      {"1.0.0-rc.1", "1.0.0-rc.1"},
      {"1.0.0+build.5", "1.0.0+build.5"},
      {"10.15", "10.15.0"},
      {"2.1.3.4", std::nullopt},
      {"2.1-beta", std::nullopt},
      {"v2", std::nullopt},
      {"v2.1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2.", std::nullopt},
      {".2", std::nullopt},
      {"02.1", std::nullopt},
      {"2..1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = macos::parse_short_version(c.text);
    if (c.version) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, version(*c.version));
    } else {
      // gtest builds the streamed text only when the expectation fails, that is when parsed holds
      // a value. The message then shows the version that was wrongly accepted.
      EXPECT_FALSE(parsed.has_value()) << parsed->to_string();
    }
  }
}

// ---- probe of a known path ----

enum class Entry { File, Folder, Bundle, Nothing };

struct ProbeCase {
  const char* name;
  const char* file_name;
  Entry entry;
  // identity is checked only when kind is set. Rows without an observation fill it with an unused
  // value.
  std::optional<InstallerKind> kind;  // nothing: no observation
  InstalledIdentity::Type identity;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class DetectionProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(DetectionProbe, ClassifiesByExtension) {
  const ProbeCase& c = GetParam();
  catalogue_test::ensure_log_capture();
  catalogue_test::TempFolder temp;
  const fs::path path = temp.path() / c.file_name;
  // Nothing leaves the path absent, which tests the probe of a path that does not exist.
  switch (c.entry) {
    case Entry::File:
      catalogue_test::write_file(path, "payload");
      break;
    case Entry::Folder:
      fs::create_directories(path);
      break;
    case Entry::Bundle:
      make_bundle(path, binary_info({{"CFBundleIdentifier", "com.probe"}, {"CFBundleShortVersionString", "5.6"}}));
      break;
    case Entry::Nothing:
      break;
  }
  take_log_lines();
  const auto observed = operations::detection::detect_at_path(path);
  const auto lines = take_log_lines();
  if (!c.kind) {
    EXPECT_FALSE(observed.has_value());
    // Of the unclassified entries, only a folder logs a DEBUG line. A missing path returns nothing
    // silently.
    if (c.entry == Entry::Folder) {
      EXPECT_EQ(lines, std::vector<std::string>{"DEBUG Ignoring unclassifiable directory during path probe path=" +
                                                path.string()});
    } else {
      EXPECT_TRUE(lines.empty());
    }
    return;
  }
  ASSERT_TRUE(observed.has_value());
  EXPECT_EQ(observed->path, path);
  EXPECT_EQ(observed->installer_kind, c.kind);
  EXPECT_FALSE(observed->needs_repair);
  ASSERT_TRUE(observed->identity.has_value());
  EXPECT_EQ(observed->identity->type(), c.identity);
  // Windows installers get an NSIS-style identity with the probed path as install location and no
  // uninstall key. Other files get an AppImage-style identity. A MacApp carries an identifier and
  // version only when the probed bundle actually has an Info.plist.
  switch (c.identity) {
    case InstalledIdentity::Type::WindowsNsis: {
      const auto* nsis = observed->identity->get_if<InstalledIdentity::WindowsNsis>();
      EXPECT_FALSE(nsis->uninstall_key.has_value());
      EXPECT_EQ(nsis->install_location, path);
      EXPECT_FALSE(observed->version.has_value());
      break;
    }
    case InstalledIdentity::Type::AppImage:
      EXPECT_EQ(observed->identity->get_if<InstalledIdentity::AppImage>()->path, path);
      EXPECT_FALSE(observed->version.has_value());
      break;
    case InstalledIdentity::Type::MacApp: {
      const auto* app = observed->identity->get_if<InstalledIdentity::MacApp>();
      EXPECT_EQ(app->path, path);
      if (c.entry == Entry::Bundle) {
        EXPECT_EQ(app->bundle_id, "com.probe");
        EXPECT_EQ(observed->version, version("5.6.0"));
      } else {
        EXPECT_FALSE(app->bundle_id.has_value());
        EXPECT_FALSE(observed->version.has_value());
      }
      break;
    }
    default:
      ADD_FAILURE() << "unexpected identity";
  }
}

using Type = InstalledIdentity::Type;
// The extension match ignores case (".APP", ".MSI"). A folder named ".app" has no extension, so it
// is unclassifiable. Unrecognised files become Unknown with an AppImage-style identity. A folder
// ending in ".deb" is still classified as Deb.
INSTANTIATE_TEST_SUITE_P(
    Detection, DetectionProbe,
    ::testing::Values(
        ProbeCase{"bundle", "Quennet.app", Entry::Bundle, InstallerKind::MacApp, Type::MacApp},
        ProbeCase{"bundle_capitals", "Quennet.APP", Entry::Bundle, InstallerKind::MacApp, Type::MacApp},
        ProbeCase{"empty_bundle_folder", "Empty.app", Entry::Folder, InstallerKind::MacApp, Type::MacApp},
        ProbeCase{"file_named_app", "Fake.app", Entry::File, InstallerKind::MacApp, Type::MacApp},
        ProbeCase{"folder_without_extension", "Quennet", Entry::Folder, std::nullopt, Type::MacApp},
        ProbeCase{"folder_other_extension", "data.bin", Entry::Folder, std::nullopt, Type::MacApp},
        ProbeCase{"hidden_folder", ".app", Entry::Folder, std::nullopt, Type::MacApp},
        ProbeCase{"file_bin", "tool.bin", Entry::File, InstallerKind::Unknown, Type::AppImage},
        ProbeCase{"file_without_extension", "tool", Entry::File, InstallerKind::Unknown, Type::AppImage},
        ProbeCase{"file_exe", "setup.exe", Entry::File, InstallerKind::Nsis, Type::WindowsNsis},
        ProbeCase{"file_msi", "setup.MSI", Entry::File, InstallerKind::Msi, Type::WindowsNsis},
        ProbeCase{"file_deb", "pkg.deb", Entry::File, InstallerKind::Deb, Type::AppImage},
        ProbeCase{"file_rpm", "pkg.rpm", Entry::File, InstallerKind::Rpm, Type::AppImage},
        ProbeCase{"file_appimage", "Quennet.AppImage", Entry::File, InstallerKind::AppImage, Type::AppImage},
        ProbeCase{"folder_deb", "unpacked.deb", Entry::Folder, InstallerKind::Deb, Type::AppImage},
        ProbeCase{"missing", "Gone.app", Entry::Nothing, std::nullopt, Type::MacApp}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DetectionProbeTrailingSeparator, ClassifiesTheLastComponent) {
  catalogue_test::TempFolder temp;
  make_bundle(temp.path() / "Quennet.app", xml_info("com.q", "1.0.0"));
  // The trailing slash leaves an empty last component. The probe still classifies "Quennet.app"
  // and reads its Info.plist.
  const auto observed = operations::detection::detect_at_path(temp.path().string() + "/Quennet.app/");
  ASSERT_TRUE(observed.has_value());
  EXPECT_EQ(observed->installer_kind, InstallerKind::MacApp);
  EXPECT_EQ(observed->version, version("1.0.0"));
}

TEST(DetectionProbeNulByte, APathCutShortByANulNamesNothing) {
  // The system would read it up to the NUL, the folder that holds a real bundle.
  catalogue_test::TempFolder temp;
  make_bundle(temp.path() / "Quennet.app", xml_info("com.q", "1.0.0"));
  // The explicit length 19 keeps the embedded NUL and the "/x.app" after it inside the
  // std::string. Built from a plain literal, the string would stop at the NUL.
  EXPECT_FALSE(operations::detection::detect_at_path(temp.path().string() + std::string("/Quennet.app\0/x.app", 19)));
}

TEST(DetectionEnrich, OnlyBundlesAreRead) {
  catalogue_test::TempFolder temp;
  const fs::path bundle = temp.path() / "Quennet.app";
  make_bundle(bundle, xml_info("com.q", "1.0.0"));
  ObservedInstallation observed;
  observed.identity = InstalledIdentity{InstalledIdentity::AppImage{bundle}};
  // enrich_observed leaves an observation of any other kind untouched. For MacApp it replaces the
  // identity with a MacApp one carrying the plist identifier and fills in the version.
  macos::enrich_observed(observed, InstallerKind::AppImage, bundle);
  EXPECT_EQ(observed.identity, (InstalledIdentity{InstalledIdentity::AppImage{bundle}}));
  EXPECT_FALSE(observed.version.has_value());
  macos::enrich_observed(observed, InstallerKind::MacApp, bundle);
  EXPECT_EQ(observed.identity, (InstalledIdentity{InstalledIdentity::MacApp{"com.q", bundle}}));
  EXPECT_EQ(observed.version, version("1.0.0"));
}

}  // namespace
