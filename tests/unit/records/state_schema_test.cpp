// Install-state records: acceptance rules, error texts and the pretty form of apps.json.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/schema.hpp"

namespace {

using namespace tervalune_solmere_hub::state::schema;

// One row of the document table: the document goes to parse_app_config and error holds the exact
// text expected back.
struct Case {
  std::string name;
  std::string document;
  std::string error;  // empty: accepted
};

// Folds the result into one string, empty when accepted and otherwise the full error with line and
// column, so one comparison checks both the outcome and the message.
std::string error_of(const std::string& document) {
  auto config = parse_app_config(document);
  return config.has_value() ? std::string() : config.error().to_string();
}

// {"apps":[<entry with extra members>]}
std::string one_entry(const std::string& extra) {
  // The fixed prefix is 53 characters, so extra starts at column 54; for ,"schema_version":-1 the
  // digit 1 lands on column 73, the column in that row's error.
  return R"({"apps":[{"app_id":"lumaro","install_path":"/A/L.app")" + extra + "}]}";
}

// A write failure is recorded without stopping the test, and its text is returned so the caller's
// comparison prints it.
std::string pretty(const AppConfig& config) {
  auto text = to_pretty_json(config);
  EXPECT_TRUE(text.has_value());
  return text.has_value() ? *text : text.error().to_string();
}

// Matching ignores ASCII case only: exe and nsis both give Nsis, app gives MacApp while macapp,
// the kind's own written text, gives none; surrounding spaces are not trimmed and a non-ASCII
// letter is not folded. So from_str and to_string are not inverses.
TEST(StateSchemaInstallerKind, FromStrClassifiesExtensions) {
  const std::vector<std::pair<std::string, std::optional<InstallerKind>>> cases{
      {"msi", InstallerKind::Msi},       {"MSI", InstallerKind::Msi},
      {"exe", InstallerKind::Nsis},      {"EXE", InstallerKind::Nsis},
      {"nsis", InstallerKind::Nsis},     {"deb", InstallerKind::Deb},
      {"rpm", InstallerKind::Rpm},       {"appimage", InstallerKind::AppImage},
      {"AppImage", InstallerKind::AppImage}, {"app", InstallerKind::MacApp},
      {"APP", InstallerKind::MacApp},    {"App", InstallerKind::MacApp},
      {"", std::nullopt},                {"unknown", std::nullopt},
      {"tar.gz", std::nullopt},          {" app", std::nullopt},
      {"app ", std::nullopt},            {"zip", std::nullopt},
      {"gz", std::nullopt},              {"dmg", std::nullopt},
      {"macapp", std::nullopt},          {"\xc3\x84PP", std::nullopt},
  };
  // Every row compares the optional result, so a kind returned where none is expected fails too.
  for (const auto& [text, kind] : cases) EXPECT_EQ(installer_kind_from_str(text), kind) << text;
}

// Each kind has a lowercase text shared by to_string and JSON, and a capitalised debug name.
TEST(StateSchemaInstallerKind, DisplayDebugAndJsonTexts) {
  const std::vector<std::tuple<InstallerKind, std::string, std::string>> table{
      {InstallerKind::Msi, "msi", "Msi"},
      {InstallerKind::Nsis, "nsis", "Nsis"},
      {InstallerKind::Deb, "deb", "Deb"},
      {InstallerKind::Rpm, "rpm", "Rpm"},
      {InstallerKind::AppImage, "appimage", "AppImage"},
      {InstallerKind::MacApp, "macapp", "MacApp"},
      {InstallerKind::Unknown, "unknown", "Unknown"},
  };
  for (const auto& [kind, text, name] : table) {
    EXPECT_EQ(to_string(kind), text);
    EXPECT_EQ(debug_name(kind), name);
    // Compact JSON writes the kind as its quoted lowercase text.
    EXPECT_EQ(sjson::to_compact(kind).value(), "\"" + text + "\"");
    auto read = sjson::parse<InstallerKind>("\"" + text + "\"");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, kind);
    // The reader also accepts the one-key object form whose value is null.
    auto from_object = sjson::parse<InstallerKind>("{\"" + text + "\": null}");
    ASSERT_TRUE(from_object.has_value()) << from_object.error().to_string();
    EXPECT_EQ(*from_object, kind);
  }
  // The kind occupies a single byte.
  EXPECT_EQ(sizeof(InstallerKind), 1u);
  // Optional kinds render in debug form as None or Some(name).
  EXPECT_EQ(debug_string(std::optional<InstallerKind>{}), "None");
  EXPECT_EQ(debug_string(std::optional<InstallerKind>{InstallerKind::AppImage}), "Some(AppImage)");
}

// Each row of the table below runs as its own test case, fed through error_of.
class StateSchemaDocuments : public ::testing::TestWithParam<Case> {};

// Identity objects are tagged by a camelCase type member; Windows variants need no other member,
// the others need path or package_name. Unknown members pass at every level, but a repeated key is
// refused at the end of its second occurrence.
TEST_P(StateSchemaDocuments, AcceptsOrRefusesWithTheReaderText) {
  // A wrong acceptance and a wrong refusal both show up as a text mismatch, printed with the
  // document.
  EXPECT_EQ(error_of(GetParam().document), GetParam().error) << GetParam().document;
}

// app_order may be missing but not null, and repeated names pass; schema_version must be an
// integer from 0 to 4294967295, so -1 and 2.0 fail; installer_kind texts must be exact lowercase
// or the object form. Type and value errors point at the token's last character, missing fields at
// the closing brace. A config or entry may also be an array in field order, taking defaults only
// after its required fields.
INSTANTIATE_TEST_SUITE_P(
    AppsJson, StateSchemaDocuments,
    ::testing::Values(
        Case{"Empty", R"({"apps": []})", ""},
        Case{"AppsMissing", "{}", "missing field `apps` at line 1 column 2"},
        Case{"AppOrderNull", R"({"apps": [], "app_order": null})",
             "invalid type: null, expected a sequence at line 1 column 30"},
        Case{"AppOrderRepeats", R"({"apps": [], "app_order": ["lumaro", "lumaro"]})", ""},
        Case{"AppOrderNotText", R"({"apps": [], "app_order": [1]})",
             "invalid type: integer `1`, expected a string at line 1 column 28"},
        Case{"OnlyRequiredFields", one_entry(""), ""},
        Case{"InstallPathMissing", R"({"apps":[{"app_id":"lumaro"}]})",
             "missing field `install_path` at line 1 column 28"},
        Case{"AppIdNull", R"({"apps":[{"app_id":null,"install_path":""}]})",
             "invalid type: null, expected a string at line 1 column 23"},
        Case{"SchemaVersionNegative", one_entry(R"(,"schema_version":-1)"),
             "invalid value: integer `-1`, expected u32 at line 1 column 73"},
        Case{"SchemaVersionWithFraction", one_entry(R"(,"schema_version":2.0)"),
             "invalid type: floating point `2.0`, expected u32 at line 1 column 74"},
        Case{"SchemaVersionNull", one_entry(R"(,"schema_version":null)"),
             "invalid type: null, expected u32 at line 1 column 75"},
        Case{"SchemaVersionLargest", one_entry(R"(,"schema_version":4294967295)"), ""},
        Case{"SchemaVersionTooLarge", one_entry(R"(,"schema_version":4294967296)"),
             "invalid value: integer `4294967296`, expected u32 at line 1 column 81"},
        Case{"KindWrongCase", one_entry(R"(,"installer_kind":"MacApp")"),
             "unknown variant `MacApp`, expected one of `msi`, `nsis`, `deb`, `rpm`, `appimage`, "
             "`macapp`, `unknown` at line 1 column 79"},
        Case{"KindDmg", one_entry(R"(,"installer_kind":"dmg")"),
             "unknown variant `dmg`, expected one of `msi`, `nsis`, `deb`, `rpm`, `appimage`, "
             "`macapp`, `unknown` at line 1 column 76"},
        Case{"KindAsObject", one_entry(R"(,"installer_kind":{"macapp":null})"), ""},
        Case{"IdentityWithoutType", one_entry(R"(,"install_identity":{"path":"/A/L.app"})"),
             "missing field `type` at line 1 column 92"},
        Case{"IdentityTagWrongCase",
             one_entry(R"(,"install_identity":{"type":"MacApp","path":"/A/L.app"})"),
             "unknown variant `MacApp`, expected one of `windowsMsi`, `windowsNsis`, "
             "`debianPackage`, `rpmPackage`, `appImage`, `macApp` at line 1 column 89"},
        Case{"MacAppWithoutPath", one_entry(R"(,"install_identity":{"type":"macApp"})"),
             "missing field `path` at line 1 column 90"},
        Case{"DebianWithoutPackage", one_entry(R"(,"install_identity":{"type":"debianPackage"})"),
             "missing field `package_name` at line 1 column 97"},
        Case{"RpmWithoutPackage", one_entry(R"(,"install_identity":{"type":"rpmPackage"})"),
             "missing field `package_name` at line 1 column 94"},
        Case{"AppImageWithoutPath", one_entry(R"(,"install_identity":{"type":"appImage"})"),
             "missing field `path` at line 1 column 92"},
        Case{"WindowsMsiWithNothing", one_entry(R"(,"install_identity":{"type":"windowsMsi"})"), ""},
        Case{"WindowsNsisWithNothing", one_entry(R"(,"install_identity":{"type":"windowsNsis"})"), ""},
        Case{"IdentityNotAnObject", one_entry(R"(,"install_identity":"macApp")"),
             "invalid type: string \"macApp\", expected internally tagged enum InstalledIdentity "
             "at line 1 column 81"},
        Case{"IdentityPathNotText", one_entry(R"(,"install_identity":{"type":"appImage","path":7})"),
             "invalid type: integer `7`, expected path string at line 1 column 100"},
        Case{"IdentityTypeTwice",
             one_entry(R"(,"install_identity":{"type":"macApp","type":"macApp","path":"/p"})"),
             "duplicate field `type` at line 1 column 96"},
        Case{"IdentityFieldTwice",
             one_entry(R"(,"install_identity":{"path":"/p","type":"macApp","path":"/q"})"),
             "duplicate field `path` at line 1 column 108"},
        Case{"IdentityExtraMember",
             one_entry(R"(,"install_identity":{"type":"macApp","path":"/p","version":"1.0"})"), ""},
        Case{"UnknownKeysAtEveryLevel",
             R"({"v":1,"apps":[{"app_id":"a","x":[{}],"install_path":"","install_identity":{"y":null,"type":"rpmPackage","package_name":"p"}}],"app_order":[],"z":{"w":[1,2]}})",
             ""},
        Case{"DuplicateKeyInEntry", one_entry(R"(,"artifact_url":null,"artifact_url":"u")"),
             "duplicate field `artifact_url` at line 1 column 88"},
        Case{"TextNotString", one_entry(R"(,"installed_version":1)"),
             "invalid type: integer `1`, expected a string at line 1 column 75"},
        Case{"ConfigAsArray", R"([[], ["lumaro"]])", ""},
        Case{"ConfigAsShortArray", R"([[]])", ""},
        Case{"ConfigAsEmptyArray", R"([])",
             "invalid length 0, expected struct AppConfig with 2 elements at line 1 column 2"},
        Case{"EntryAsArray", R"({"apps":[["lumaro","/A/L.app"]]})", ""},
        Case{"EntryAsShortArray", R"({"apps":[["lumaro"]]})",
             "invalid length 1, expected struct AppInstallEntry with 8 elements at line 1 column "
             "19"},
        Case{"TrailingText", R"({"apps":[]} {})", "trailing characters at line 1 column 13"}));

// A minimal entry reads schema_version as 1 and every optional as absent; the writer still emits
// every key, absent ones as null, with two-space indents and no final newline.
TEST(StateSchema, OnlyRequiredFieldsReadWithDefaultsAndWriteAllKeys) {
  auto config = parse_app_config(
      R"({"apps":[{"app_id":"lumaro","install_path":"/Applications/Tervalune/Lumaro.app"}]})");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  const AppInstallEntry& entry = config->apps.at(0);
  EXPECT_EQ(entry.schema_version, 1u);
  EXPECT_FALSE(entry.installed_version || entry.installer_kind || entry.install_identity ||
               entry.artifact_url || entry.last_verified_at);
  EXPECT_TRUE(config->app_order.empty());
  EXPECT_EQ(pretty(*config),
            "{\n"
            "  \"apps\": [\n"
            "    {\n"
            "      \"app_id\": \"lumaro\",\n"
            "      \"install_path\": \"/Applications/Tervalune/Lumaro.app\",\n"
            "      \"installed_version\": null,\n"
            "      \"schema_version\": 1,\n"
            "      \"installer_kind\": null,\n"
            "      \"install_identity\": null,\n"
            "      \"artifact_url\": null,\n"
            "      \"last_verified_at\": null\n"
            "    }\n"
            "  ],\n"
            "  \"app_order\": []\n"
            "}");
}

// Empty arrays are written as [] on their key's own line.
TEST(StateSchema, DefaultDocumentIsFourLines) {
  EXPECT_EQ(pretty(AppConfig{}), "{\n  \"apps\": [],\n  \"app_order\": []\n}");
}

TEST(StateSchema, FullRecordInPrettyFormWithKeysInDeclaredOrder) {
  const std::string source = R"({"app_order":["brassel","lumaro"],"apps":[{
    "last_verified_at":"2024-06-11T10:00:00Z","artifact_url":"https://dl.example/L.tar.gz",
    "install_identity":{"path":"/Applications/Tervalune/L\u00e9.app","bundle_id":"com.tervalune.lumaro","type":"macApp"},
    "installer_kind":"macapp","schema_version":2,"installed_version":"1.2.3-beta.1+7",
    "install_path":"/Applications/Tervalune/L\u00e9.app","app_id":"lumaro"}]})";
  auto config = parse_app_config(source);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  const AppInstallEntry& entry = config->apps.at(0);
  EXPECT_EQ(entry.schema_version, 2u);
  EXPECT_EQ(entry.installer_kind, InstallerKind::MacApp);
  ASSERT_TRUE(entry.install_identity.has_value());
  // get_if gives null unless the identity holds that variant.
  const auto* mac = entry.install_identity->get_if<InstalledIdentity::MacApp>();
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(mac->bundle_id, "com.tervalune.lumaro");
  EXPECT_EQ(mac->path, std::filesystem::path("/Applications/Tervalune/L\xc3\xa9.app"));
  EXPECT_EQ(pretty(*config),
            "{\n"
            "  \"apps\": [\n"
            "    {\n"
            "      \"app_id\": \"lumaro\",\n"
            "      \"install_path\": \"/Applications/Tervalune/L\xc3\xa9.app\",\n"
            "      \"installed_version\": \"1.2.3-beta.1+7\",\n"
            "      \"schema_version\": 2,\n"
            "      \"installer_kind\": \"macapp\",\n"
            "      \"install_identity\": {\n"
            "        \"type\": \"macApp\",\n"
            "        \"bundle_id\": \"com.tervalune.lumaro\",\n"
            "        \"path\": \"/Applications/Tervalune/L\xc3\xa9.app\"\n"
            "      },\n"
            "      \"artifact_url\": \"https://dl.example/L.tar.gz\",\n"
            "      \"last_verified_at\": \"2024-06-11T10:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"app_order\": [\n"
            "    \"brassel\",\n"
            "    \"lumaro\"\n"
            "  ]\n"
            "}");
  // The compact form keeps the same key order with no whitespace.
  EXPECT_EQ(sjson::to_compact(*config).value(),
            "{\"apps\":[{\"app_id\":\"lumaro\",\"install_path\":\"/Applications/Tervalune/L\xc3\xa9.app\","
            "\"installed_version\":\"1.2.3-beta.1+7\",\"schema_version\":2,\"installer_kind\":\"macapp\","
            "\"install_identity\":{\"type\":\"macApp\",\"bundle_id\":\"com.tervalune.lumaro\","
            "\"path\":\"/Applications/Tervalune/L\xc3\xa9.app\"},\"artifact_url\":\"https://dl.example/L.tar.gz\","
            "\"last_verified_at\":\"2024-06-11T10:00:00Z\"}],\"app_order\":[\"brassel\",\"lumaro\"]}");
}

// Unknown is written as "unknown" and an absent kind as null, and both read back unchanged, so the
// two stay distinct through a round trip.
TEST(StateSchema, InstallerKindUnknownAndNullWriteBackAsRead) {
  auto config = parse_app_config(
      R"({"apps":[{"app_id":"a","install_path":"","installer_kind":"unknown"},{"app_id":"b","install_path":"","installer_kind":null}]})");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->apps[0].installer_kind, InstallerKind::Unknown);
  EXPECT_FALSE(config->apps[1].installer_kind.has_value());
  const std::string text = pretty(*config);
  EXPECT_NE(text.find("\"installer_kind\": \"unknown\""), std::string::npos);
  EXPECT_NE(text.find("\"installer_kind\": null"), std::string::npos);
  auto again = parse_app_config(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *config);
}

// type may come last on input; tag gives the camelCase JSON text, variant_name the debug name, and
// the missing bundle_id is written as null.
TEST(StateSchema, IdentityWithTypeLastIsWrittenWithTypeFirst) {
  auto identity = sjson::parse<InstalledIdentity>(R"({"path": "/A/L.app", "type": "macApp"})");
  ASSERT_TRUE(identity.has_value()) << identity.error().to_string();
  EXPECT_EQ(identity->type(), InstalledIdentity::Type::MacApp);
  EXPECT_EQ(identity->tag(), "macApp");
  EXPECT_EQ(identity->variant_name(), "MacApp");
  EXPECT_FALSE(identity->get_if<InstalledIdentity::MacApp>()->bundle_id.has_value());
  EXPECT_EQ(sjson::to_pretty(*identity).value(),
            "{\n  \"type\": \"macApp\",\n  \"bundle_id\": null,\n  \"path\": \"/A/L.app\"\n}");
}

// Unknown members inside an identity are accepted on read but dropped, so writing does not keep
// them.
TEST(StateSchema, IdentityExtraMemberIsGoneAfterWriting) {
  auto identity = sjson::parse<InstalledIdentity>(
      R"({"type":"appImage","version":"1.0","path":"/opt/x.AppImage"})");
  ASSERT_TRUE(identity.has_value()) << identity.error().to_string();
  EXPECT_EQ(sjson::to_compact(*identity).value(), R"({"type":"appImage","path":"/opt/x.AppImage"})");
}

// Each variant writes type first, then its fields in declared order, absent optionals as null and
// Windows backslashes escaped; reading that text must give back an equal identity.
TEST(StateSchema, EveryIdentityVariantRoundTrips) {
  const std::vector<std::pair<InstalledIdentity, std::string>> table{
      {InstalledIdentity{InstalledIdentity::WindowsMsi{"{P}", std::nullopt, "C:\\Program Files\\X"}},
       R"({"type":"windowsMsi","product_code":"{P}","upgrade_code":null,"install_location":"C:\\Program Files\\X"})"},
      {InstalledIdentity{InstalledIdentity::WindowsNsis{"Uninstall\\X", std::nullopt}},
       R"({"type":"windowsNsis","uninstall_key":"Uninstall\\X","install_location":null})"},
      {InstalledIdentity{InstalledIdentity::DebianPackage{"tervalune-lumaro"}},
       R"({"type":"debianPackage","package_name":"tervalune-lumaro"})"},
      {InstalledIdentity{InstalledIdentity::RpmPackage{"tervalune-lumaro"}},
       R"({"type":"rpmPackage","package_name":"tervalune-lumaro"})"},
      {InstalledIdentity{InstalledIdentity::AppImage{"/opt/L.AppImage"}},
       R"({"type":"appImage","path":"/opt/L.AppImage"})"},
      {InstalledIdentity{InstalledIdentity::MacApp{"com.x", "/A/L.app"}},
       R"({"type":"macApp","bundle_id":"com.x","path":"/A/L.app"})"},
  };
  for (const auto& [identity, json] : table) {
    EXPECT_EQ(sjson::to_compact(identity).value(), json);
    auto read = sjson::parse<InstalledIdentity>(json);
    ASSERT_TRUE(read.has_value()) << json;
    EXPECT_EQ(*read, identity);
  }
  // The positional array form starts with the tag and then lists the variant's fields in order,
  // null for an absent one.
  auto from_array = sjson::parse<InstalledIdentity>(R"(["macApp", null, "/A/L.app"])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error().to_string();
  EXPECT_EQ(*from_array, (InstalledIdentity{InstalledIdentity::MacApp{std::nullopt, "/A/L.app"}}));
}

// A path that is not valid UTF-8 makes the whole write fail with the text below instead of
// producing a document.
TEST(StateSchema, PathsThatAreNotUtf8CannotBeWritten) {
  AppConfig config;
  config.apps.push_back(AppInstallEntry{"lumaro", "/A/L.app", std::nullopt, 2, InstallerKind::MacApp,
                                        InstalledIdentity{InstalledIdentity::MacApp{std::nullopt, "/A/L\xff.app"}},
                                        std::nullopt, std::nullopt});
  auto text = to_pretty_json(config);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "path contains invalid UTF-8 characters");

  // The same holds for the optional Windows install_location.
  config.apps[0].install_identity =
      InstalledIdentity{InstalledIdentity::WindowsNsis{std::nullopt, std::filesystem::path("C:\\\xfe")}};
  EXPECT_FALSE(to_pretty_json(config).has_value());
}

// As an array the config's only element is apps, and the three-element entry leaves
// schema_version, installer_kind and the rest at their defaults.
TEST(StateSchema, ArrayFormsReadTheirDefaults) {
  auto config = parse_app_config(R"([[["lumaro", "/A/L.app", "1.0.0"]]])");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  const AppInstallEntry& entry = config->apps.at(0);
  EXPECT_EQ(entry.installed_version, "1.0.0");
  EXPECT_EQ(entry.schema_version, 1u);
  EXPECT_TRUE(config->app_order.empty());
}

// Debug form lists fields in declared order, strings quoted, optionals as Some or None and the
// identity by its variant name.
TEST(StateSchema, DebugRendering) {
  AppInstallEntry entry{"lumaro", "/A/L.app", "1.0.0", 2, InstallerKind::MacApp,
                        InstalledIdentity{InstalledIdentity::MacApp{"com.x", "/A/L.app"}},
                        std::nullopt, std::nullopt};
  EXPECT_EQ(debug_string(entry),
            "AppInstallEntry { app_id: \"lumaro\", install_path: \"/A/L.app\", installed_version: "
            "Some(\"1.0.0\"), schema_version: 2, installer_kind: Some(MacApp), install_identity: "
            "Some(MacApp { bundle_id: Some(\"com.x\"), path: \"/A/L.app\" }), artifact_url: None, "
            "last_verified_at: None }");
  EXPECT_EQ(debug_string(AppConfig{}), "AppConfig { apps: [], app_order: [] }");
}

}  // namespace
