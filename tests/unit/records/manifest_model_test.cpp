// Catalogue records: acceptance rules, error texts and the compact reply form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest/model.hpp"

namespace {

using namespace tervalune_solmere_hub::manifest;

// One table row: a test name, a catalogue document, and the exact error text expected.
struct Case {
  std::string name;
  std::string document;
  std::string error;  // empty: accepted
};

// Turns the reader's result into a single string: empty on success, otherwise the error text.
std::string error_of(const std::string& document) {
  auto manifest = parse_app_manifest(document);
  // `error()` is only read when the result holds no value.
  return manifest.has_value() ? std::string() : manifest.error().to_string();
}

// {"apps":[<entry>]} with a valid entry carrying the given extra members.
std::string one_entry(const std::string& extra) {
  // Builds a catalogue with one entry holding all five required members; `extra` is inserted
  // before the entry's closing brace, so it must start with a comma.
  return R"({"apps":[{"id":"a","display_name":"A","description":"d","coming_soon":false,"early_access":false)" +
         extra + "}]}";
}

// Each row must produce exactly its listed error text, or none.
class ManifestModelDocuments : public ::testing::TestWithParam<Case> {};

TEST_P(ManifestModelDocuments, AcceptsOrRefusesWithTheReaderText) {
  EXPECT_EQ(error_of(GetParam().document), GetParam().error) << GetParam().document;
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, ManifestModelDocuments,
    ::testing::Values(
        Case{"EmptyCatalogue", R"({"apps": []})", ""},
        Case{"AppsMissing", "{}", "missing field `apps` at line 1 column 2"},
        Case{"AppsNull", R"({"apps":null})",
             "invalid type: null, expected a sequence at line 1 column 12"},
        Case{"AppsNotAList", R"({"apps":{}})",
             "invalid type: map, expected a sequence at line 1 column 8"},
        Case{"WhiteSpaceAfterTheDocument", "{\"apps\":[]} \n\t\r ", ""},
        Case{"CharacterAfterTheDocument", R"({"apps":[]}x)", "trailing characters at line 1 column 12"},
        Case{"CharacterAfterWhiteSpace", "{\"apps\":[]} \n\t\r ;",
             "trailing characters at line 2 column 4"},
        Case{"NotAnObject", "[[]] 1", "trailing characters at line 1 column 6"},
        Case{"ComingSoonMissing",
             R"({"apps":[{"id":"a","display_name":"A","description":"d","early_access":false}]})",
             "missing field `coming_soon` at line 1 column 77"},
        Case{"EarlyAccessMissing",
             R"({"apps":[{"id":"a","display_name":"A","description":"d","coming_soon":false}]})",
             "missing field `early_access` at line 1 column 76"},
        Case{"ComingSoonAsText",
             R"({"apps":[{"id":"a","display_name":"A","description":"d","coming_soon":"false","early_access":false}]})",
             "invalid type: string \"false\", expected a boolean at line 1 column 77"},
        Case{"EverythingMissingReportsId", R"({"apps":[{}]})",
             "missing field `id` at line 1 column 11"},
        Case{"DisplayNameIsNextInOrder", R"({"apps":[{"id":"a"}]})",
             "missing field `display_name` at line 1 column 19"},
        Case{"ComingSoonBeforeEarlyAccess",
             R"({"apps":[{"id":"a","display_name":"A","description":"d"}]})",
             "missing field `coming_soon` at line 1 column 56"},
        Case{"IdTwice",
             R"({"apps":[{"id":"a","id":"b","display_name":"A","description":"d","coming_soon":false,"early_access":false}]})",
             "duplicate field `id` at line 1 column 23"},
        Case{"IdNull", one_entry("").replace(15, 3, "null"),
             "invalid type: null, expected a string at line 1 column 19"},
        Case{"IconNull", one_entry(R"(,"icon":null)"), ""},
        Case{"IconNotText", one_entry(R"(,"icon":7)"),
             "invalid type: integer `7`, expected a string at line 1 column 105"},
        Case{"ArgsAbsent", one_entry(R"(,"uninstall":{"macos":{"command":"rm"}})"), ""},
        Case{"ArgsNull", one_entry(R"(,"uninstall":{"macos":{"command":"rm","args":null}})"),
             "invalid type: null, expected a sequence at line 1 column 145"},
        Case{"CommandMissing", one_entry(R"(,"uninstall":{"linux":{"args":[]}})"),
             "missing field `command` at line 1 column 129"},
        Case{"TimeoutZero", one_entry(R"(,"installation":{"macos":{"detection_timeout_seconds":0}})"), ""},
        Case{"TimeoutLargest",
             one_entry(R"(,"installation":{"macos":{"detection_timeout_seconds":18446744073709551615}})"), ""},
        Case{"TimeoutWithFraction",
             one_entry(R"(,"installation":{"macos":{"detection_timeout_seconds":60.0}})"),
             "invalid type: floating point `60.0`, expected u64 at line 1 column 154"},
        Case{"TimeoutWithExponent",
             one_entry(R"(,"installation":{"macos":{"detection_timeout_seconds":6e1}})"),
             "invalid type: floating point `60.0`, expected u64 at line 1 column 153"},
        Case{"TimeoutNegative",
             one_entry(R"(,"installation":{"macos":{"detection_timeout_seconds":-1}})"),
             "invalid value: integer `-1`, expected u64 at line 1 column 152"},
        Case{"ExitCodeTooLarge",
             one_entry(R"(,"installation":{"windows":{"success_exit_codes":[0,-1,3000000000]}})"),
             "invalid value: integer `3000000000`, expected i32 at line 1 column 161"},
        Case{"ExitCodesAtTheEdges",
             one_entry(R"(,"installation":{"windows":{"success_exit_codes":[-2147483648,2147483647,-1]}})"),
             ""},
        Case{"StrategyInOtherCase",
             one_entry(R"(,"installation":{"macos":{"migration_strategy":"Defer_Until_Update"}})"),
             "unknown variant `Defer_Until_Update`, expected one of `in_place`, "
             "`uninstall_then_install`, `defer_until_update`, `unsupported` at line 1 column 163"},
        Case{"StrategyUpperCase",
             one_entry(R"(,"installation":{"macos":{"migration_strategy":"IN_PLACE"}})"),
             "unknown variant `IN_PLACE`, expected one of `in_place`, `uninstall_then_install`, "
             "`defer_until_update`, `unsupported` at line 1 column 153"},
        Case{"StrategyAccepted",
             one_entry(R"(,"installation":{"macos":{"migration_strategy":"defer_until_update"}})"), ""},
        Case{"StrategyAsOneMemberObject",
             one_entry(R"(,"installation":{"linux":{"migration_strategy":{"unsupported":null}}})"), ""},
        Case{"StrategyNull", one_entry(R"(,"installation":{"macos":{"migration_strategy":null}})"), ""},
        Case{"BundleIdNotText",
             one_entry(R"(,"detection":{"macos_identity":{"bundle_id":5}})"),
             "invalid type: integer `5`, expected a string at line 1 column 141"},
        Case{"ExtraKeysEverywhere",
             R"({"v":2,"apps":[{"id":"a","x":{"y":[null]},"display_name":"A","description":"d","coming_soon":false,"early_access":false,"detection":{"macos":"A","z":1,"macos_identity":{"w":[]}},"installation":{"macos":{"q":"r"}},"uninstall":{"macos":{"command":"c","extra":true}}}],"tail":{}})",
             ""},
        Case{"DuplicateUnknownKey", R"({"apps":[],"x":1,"x":2})",
             "duplicate field `x` at line 1 column 20"},
        Case{"DuplicateInsideDetection",
             one_entry(R"(,"detection":{"macos":null,"macos":"A"})"),
             "duplicate field `macos` at line 1 column 130"},
        Case{"EntryGivenAsArray",
             R"({"apps":[["a","A","d",null,null,null,false,true]]})", ""},
        Case{"EntryArrayTooShort", R"({"apps":[["a","A","d"]]})",
             "invalid length 3, expected struct AppEntry with 11 elements at line 1 column 22"}));

// A fully populated entry: every field is read, and the compact reply form is checked member for
// member.
TEST(ManifestModel, ReadsEveryField) {
  // The input has spaces and newlines and lists some members in a different order from the reply,
  // so the expected reply also checks whitespace removal and declared-order output.
  const std::string document = R"({
  "apps": [
    {
      "id": "quennet",
      "display_name": "Quennet",
      "description": "Manage, update, and monitor Tervalune cameras.",
      "updater_latest_json_url": "https://downloads.example/software/quennet/updater/latest.json",
      "updater_pubkey": "cHVia2V5",
      "icon": "/icons/quennet.svg",
      "coming_soon": false,
      "early_access": true,
      "detection": {
        "windows": "tervalune-quennet",
        "macos": "Tervalune Quennet",
        "linux": "tervalune-quennet",
        "windows_identity": {"msi_upgrade_code": "{UP}", "nsis_uninstall_key": "K", "executable_names": ["q.exe"]},
        "macos_identity": {"bundle_id": "com.tervalune.quennet", "bundle_name": "Quennet", "executable_names": []}
      },
      "installation": {
        "windows": {"nsis_args": ["/S"], "success_exit_codes": [0, 3010], "migration_strategy": "in_place"},
        "macos": {"detection_timeout_seconds": 120, "migration_strategy": "uninstall_then_install"},
        "linux": {}
      },
      "uninstall": {"windows": {"command": "unins.exe", "args": ["/S"]}, "macos": {"command": "rm"}}
    }
  ]
})";
  // Reads the catalogue from text; `parse_app_manifest_bytes` is the entry point for raw bytes.
  auto manifest = parse_app_manifest(document);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  ASSERT_EQ(manifest->apps.size(), 1u);
  const AppEntry& entry = manifest->apps[0];
  EXPECT_EQ(entry.id, "quennet");
  EXPECT_EQ(entry.display_name, "Quennet");
  EXPECT_EQ(entry.updater_pubkey, "cHVia2V5");
  EXPECT_EQ(entry.icon, "/icons/quennet.svg");
  EXPECT_FALSE(entry.coming_soon);
  EXPECT_TRUE(entry.early_access);
  ASSERT_TRUE(entry.detection.has_value());
  EXPECT_EQ(entry.detection->macos, "Tervalune Quennet");
  EXPECT_EQ(entry.detection->macos_identity->bundle_id, "com.tervalune.quennet");
  // An empty array is kept as an empty list, unlike an absent key.
  EXPECT_EQ(entry.detection->macos_identity->executable_names, std::vector<std::string>{});
  EXPECT_EQ(entry.detection->windows_identity->executable_names,
            std::vector<std::string>{"q.exe"});
  // The extra parentheses keep the comma inside the braced list from splitting the macro's
  // arguments.
  EXPECT_EQ(entry.installation->windows->success_exit_codes, (std::vector<std::int32_t>{0, 3010}));
  EXPECT_EQ(entry.installation->macos->detection_timeout_seconds, 120u);
  EXPECT_EQ(entry.installation->macos->migration_strategy, MigrationStrategy::UninstallThenInstall);
  // An empty object `{}` reads as a default-built config, not as an absent one.
  EXPECT_EQ(entry.installation->linux, AppPlatformInstallationConfig{});
  // `args` was absent here, but it reads as an empty list rather than as absent.
  EXPECT_EQ(entry.uninstall->macos->args, std::vector<std::string>{});
  // A platform key that is not given at all stays empty.
  EXPECT_FALSE(entry.uninstall->linux.has_value());

  // Reply form: declared order, absent values left out, args always written.
  EXPECT_EQ(
      to_reply_json(entry),
      R"({"id":"quennet","display_name":"Quennet","description":"Manage, update, and monitor Tervalune cameras.",)"
      R"("updater_latest_json_url":"https://downloads.example/software/quennet/updater/latest.json",)"
      R"("updater_pubkey":"cHVia2V5","icon":"/icons/quennet.svg","coming_soon":false,"early_access":true,)"
      R"("detection":{"windows":"tervalune-quennet","macos":"Tervalune Quennet","linux":"tervalune-quennet",)"
      R"("windows_identity":{"msi_upgrade_code":"{UP}","nsis_uninstall_key":"K","executable_names":["q.exe"]},)"
      R"("macos_identity":{"bundle_id":"com.tervalune.quennet","bundle_name":"Quennet","executable_names":[]}},)"
      R"("installation":{"windows":{"nsis_args":["/S"],"success_exit_codes":[0,3010],"migration_strategy":"in_place"},)"
      R"("macos":{"detection_timeout_seconds":120,"migration_strategy":"uninstall_then_install"},"linux":{}},)"
      R"("uninstall":{"windows":{"command":"unins.exe","args":["/S"]},"macos":{"command":"rm","args":[]}}})");
}

// Members are given out of order, with a null `icon` and an unknown key, so the reply must reorder
// the members and drop both.
TEST(ManifestModel, ReplyFormOfTheMinimalEntry) {
  auto manifest = parse_app_manifest(
      R"({"apps":[{"early_access": false, "id": "lumaro", "coming_soon": false, "display_name": "Lumaro", "description": "d", "icon": null, "extra": 1}]})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  // Null and absence both give an empty optional.
  EXPECT_FALSE(manifest->apps[0].icon.has_value());
  // Empty optionals are left out of the reply, and the unknown `extra` member is not carried over.
  EXPECT_EQ(to_reply_json(manifest->apps[0]),
            R"({"id":"lumaro","display_name":"Lumaro","description":"d","coming_soon":false,"early_access":false})");
}

// A detection object whose only member is null is still present, and it equals a default detection
// config.
TEST(ManifestModel, DetectionWithNothingSetIsWrittenEmpty) {
  auto manifest = parse_app_manifest(one_entry(R"(,"detection": {"macos": null})"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  ASSERT_TRUE(manifest->apps[0].detection.has_value());
  // The object itself exists, but every platform field in it is empty.
  EXPECT_EQ(*manifest->apps[0].detection, AppDetectionConfig{});
  // Written as `"detection":{}` rather than left out, because only the inner members are empty.
  EXPECT_EQ(to_reply_json(manifest->apps[0]),
            R"({"id":"a","display_name":"A","description":"d","coming_soon":false,"early_access":false,"detection":{}})");
}

// A command without `args` gains `"args":[]` in the reply, and a null platform is left out.
TEST(ManifestModel, CommandWithoutArgsIsWrittenWithEmptyArgs) {
  auto manifest = parse_app_manifest(one_entry(R"(,"uninstall":{"macos":{"command":"rm"},"linux":null})"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  EXPECT_EQ(to_reply_json(manifest->apps[0]),
            R"({"id":"a","display_name":"A","description":"d","coming_soon":false,"early_access":false,"uninstall":{"macos":{"command":"rm","args":[]}}})");
}

// The catalogue does not merge or refuse repeated ids; both entries are kept in file order.
TEST(ManifestModel, EntriesWithTheSameIdAreBothKeptInOrder) {
  auto manifest = parse_app_manifest(
      R"({"apps":[{"id":"lumaro","display_name":"One","description":"","coming_soon":false,"early_access":false},)"
      R"({"id":"lumaro","display_name":"Two","description":"","coming_soon":true,"early_access":false}]})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  ASSERT_EQ(manifest->apps.size(), 2u);
  EXPECT_EQ(manifest->apps[0].display_name, "One");
  EXPECT_EQ(manifest->apps[1].display_name, "Two");
  // The list overload writes a compact JSON array of the single-entry form.
  EXPECT_EQ(to_reply_json(manifest->apps),
            R"([{"id":"lumaro","display_name":"One","description":"","coming_soon":false,"early_access":false},)"
            R"({"id":"lumaro","display_name":"Two","description":"","coming_soon":true,"early_access":false}])");
  // An empty list is written as `[]`.
  EXPECT_EQ(to_reply_json(std::vector<AppEntry>{}), "[]");
}

TEST(ManifestModel, TextsKeepNonAsciiAndEscapes) {
  auto manifest = parse_app_manifest(
      one_entry(R"(,"icon":"\u00e9\ud83d\ude00 \"q\" \\ \n")").replace(53, 1, "\xc3\xa9"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  // Raw UTF-8 in the input is kept byte for byte.
  EXPECT_EQ(manifest->apps[0].description, "\xc3\xa9");
  // Escapes are decoded; the surrogate pair becomes one four-byte UTF-8 character.
  EXPECT_EQ(manifest->apps[0].icon, "\xc3\xa9\xf0\x9f\x98\x80 \"q\" \\ \n");
  // In the reply, non-ASCII is written raw, while only the quote, the backslash, and the newline
  // are escaped again.
  EXPECT_EQ(to_reply_json(manifest->apps[0]),
            "{\"id\":\"a\",\"display_name\":\"A\",\"description\":\"\xc3\xa9\","
            "\"icon\":\"\xc3\xa9\xf0\x9f\x98\x80 \\\"q\\\" \\\\ \\n\",\"coming_soon\":false,"
            "\"early_access\":false}");
}

TEST(ManifestModel, BodyBytesMustBeValidUtf8) {
  // An invalid UTF-8 byte is planted inside a JSON string, where the reader must reject it.
  std::string body = one_entry("");
  body.replace(53, 1, "\xff");  // the description text
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  // Reading from raw bytes must check UTF-8 itself and not rely on the caller.
  auto manifest = parse_app_manifest_bytes(bytes);
  ASSERT_FALSE(manifest.has_value());
  // The error uses the same line-and-column format as the JSON errors.
  EXPECT_EQ(manifest.error().to_string(), "invalid unicode code point at line 1 column 55");
  auto from_text = parse_app_manifest(body);
  ASSERT_FALSE(from_text.has_value());
  // The text reader and the byte reader give the same error for the same body.
  EXPECT_EQ(from_text.error(), manifest.error());
}

TEST(ManifestModel, NoPartialCatalogue) {
  // The second entry lacks both required booleans, so it is refused.
  auto manifest = parse_app_manifest(
      R"({"apps":[{"id":"good","display_name":"G","description":"","coming_soon":false,"early_access":false},)"
      R"({"id":"bad","display_name":"B","description":""}]})");
  // One bad entry refuses the whole catalogue; the good entry before it is not returned on its
  // own.
  EXPECT_FALSE(manifest.has_value());
}

// Each strategy has a snake_case text, used by `to_string`, the JSON writer, and the JSON reader,
// and a PascalCase debug name.
TEST(ManifestModel, MigrationStrategyTextsAndNames) {
  const std::vector<std::pair<MigrationStrategy, std::pair<std::string, std::string>>> table{
      {MigrationStrategy::InPlace, {"in_place", "InPlace"}},
      {MigrationStrategy::UninstallThenInstall, {"uninstall_then_install", "UninstallThenInstall"}},
      {MigrationStrategy::DeferUntilUpdate, {"defer_until_update", "DeferUntilUpdate"}},
      {MigrationStrategy::Unsupported, {"unsupported", "Unsupported"}},
  };
  for (const auto& [strategy, texts] : table) {
    EXPECT_EQ(to_string(strategy), texts.first);
    EXPECT_EQ(debug_name(strategy), texts.second);
    // The compact JSON of a lone strategy is its text in quotes.
    EXPECT_EQ(sjson::to_compact(strategy).value(), "\"" + texts.first + "\"");
    auto read = sjson::parse<MigrationStrategy>("\"" + texts.first + "\"");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, strategy);
  }
  // An optional strategy prints as `None`, or as `Some(...)` around the debug name.
  EXPECT_EQ(debug_string(std::optional<MigrationStrategy>{}), "None");
  EXPECT_EQ(debug_string(std::optional<MigrationStrategy>{MigrationStrategy::DeferUntilUpdate}),
            "Some(DeferUntilUpdate)");
}

// Every field is named in declared order, even empty ones. Nested optionals print as `Some(...)`
// around the inner struct's own rendering, and string fields are quoted with inner quotes escaped.
TEST(ManifestModel, DebugRenderingNamesEveryField) {
  AppEntry entry;
  entry.id = "lumaro";
  entry.display_name = "Lumaro";
  entry.description = "Say \"hi\"";
  entry.coming_soon = true;
  entry.installation = AppInstallationConfig{};
  // The braced initializer is positional: nsis_args, success_exit_codes,
  // detection_timeout_seconds, migration_strategy. The debug text below confirms that order.
  entry.installation->macos = AppPlatformInstallationConfig{
      std::nullopt, std::vector<std::int32_t>{0, -1}, 60, MigrationStrategy::DeferUntilUpdate};
  // `early_access` shows the default `false`, and the unset optionals of both structs render as
  // `None`.
  EXPECT_EQ(debug_string(entry),
            "AppEntry { id: \"lumaro\", display_name: \"Lumaro\", description: \"Say \\\"hi\\\"\", "
            "updater_latest_json_url: None, updater_pubkey: None, icon: None, coming_soon: true, "
            "early_access: false, detection: None, installation: Some(AppInstallationConfig { "
            "windows: None, macos: Some(AppPlatformInstallationConfig { nsis_args: None, "
            "success_exit_codes: Some([0, -1]), detection_timeout_seconds: Some(60), "
            "migration_strategy: Some(DeferUntilUpdate) }), linux: None }), uninstall: None }");
}

TEST(ManifestModel, CopiesAreDeep) {
  auto manifest = parse_app_manifest(one_entry(R"(,"uninstall":{"macos":{"command":"rm","args":["-r"]}})"));
  ASSERT_TRUE(manifest.has_value());
  // Copies the whole entry, including its nested optional configs.
  AppEntry copy = manifest->apps[0];
  // Changes only the copy's nested list.
  copy.uninstall->macos->args.push_back("-f");
  // The original still holds only `-r`, so the copy did not share its nested containers.
  EXPECT_EQ(manifest->apps[0].uninstall->macos->args, std::vector<std::string>{"-r"});
}

}  // namespace
