// Journal records of operations.json: UUID forms, the enumerations and the pretty form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "state/schema.hpp"

namespace {

using namespace tervalune_solmere_hub::state::schema;

// Expected text form of every id in this file: lower-case hex in 8-4-4-4-12 hyphenated groups,
// which is what `Uuid::to_string` is checked to produce whatever form was read.
constexpr const char* kId = "0f8c2a4e-5b1d-4c3e-9a7f-1234567890ab";

// Builds one journal entry as compact JSON with all eight required keys in a fixed order and
// `phase` last, so `operation_json_with` can strip the closing brace and append a key after it.
std::string operation_json(const std::string& operation_id, const std::string& action,
                           const std::string& phase) {
  return R"({"operationId":")" + operation_id + R"(","appId":"lumaro","action":")" + action +
         R"(","remoteVersion":"1.2.3","installerKind":"macapp","artifactUrl":"https://dl.example/L.tar.gz","startedAt":"2024-06-11T10:00:00Z","phase":")" +
         phase + R"("})";
}

// Each accepted spelling must read to the same 128-bit value and print back in the single
// canonical form.
TEST(StateSchemaUuid, AcceptsTheFourTextForms) {
  // Covers lower case, upper case, the 32-digit form without hyphens, the braced form, and the
  // `urn:uuid:` prefix; the URN entry has one mixed-case group, showing that case is ignored in
  // the digits.
  const std::vector<std::string> forms{
      "0f8c2a4e-5b1d-4c3e-9a7f-1234567890ab",
      "0F8C2A4E-5B1D-4C3E-9A7F-1234567890AB",
      "0f8c2a4e5b1d4c3e9a7f1234567890ab",
      "{0f8c2a4e-5b1d-4c3e-9a7f-1234567890ab}",
      "urn:uuid:0f8c2a4e-5b1d-4C3E-9a7f-1234567890ab",
  };
  for (const std::string& form : forms) {
    auto uuid = Uuid::parse(form);
    ASSERT_TRUE(uuid.has_value()) << form;
    // Reading and writing are not symmetric: any accepted form is written back as the lower-case
    // hyphenated `kId`.
    EXPECT_EQ(uuid->to_string(), kId) << form;
  }
}

TEST(StateSchemaUuid, RefusesOtherTexts) {
  // In order: empty text, 35 and 33 digits, a hyphen one place off, a non-hex `g`, braces around
  // the form without hyphens, an upper-case URN prefix, parentheses, and spaces in place of
  // hyphens.
  const std::vector<std::string> refused{
      "",
      "0f8c2a4e-5b1d-4c3e-9a7f-1234567890a",
      "0f8c2a4e-5b1d-4c3e-9a7f-1234567890abc",
      "0f8c2a4e5-b1d-4c3e-9a7f-1234567890ab",
      "0f8c2a4e-5b1d-4c3e-9a7f-1234567890ag",
      "{0f8c2a4e5b1d4c3e9a7f1234567890ab}",
      "URN:UUID:0f8c2a4e-5b1d-4c3e-9a7f-1234567890ab",
      "(0f8c2a4e-5b1d-4c3e-9a7f-1234567890ab)",
      "0f8c2a4e 5b1d 4c3e 9a7f 1234567890ab",
  };
  // The message streams the refused text, so a failing case names itself.
  for (const std::string& text : refused) EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
}

// The version and variant bits are forced over the random input, so the output is a version-4 UUID
// whatever bytes are given.
TEST(StateSchemaUuid, RandomBytesBecomeAVersionFourUuid) {
  std::array<std::uint8_t, 16> random;
  random.fill(0xff);
  // All 0xff: the first digit of the third group becomes 4 (0xff to 0x4f), and the fourth group
  // starts with b because only the top two bits of that byte are forced to binary 10 (0xff to
  // 0xbf).
  EXPECT_EQ(Uuid::from_random_bytes(random).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  random.fill(0x00);
  // All zero: the same positions show 4 and 8, which are the forced bits alone.
  EXPECT_EQ(Uuid::from_random_bytes(random).to_string(), "00000000-0000-4000-8000-000000000000");
}

// Round trip through the journal reader and the pretty writer, starting from an upper-case id.
TEST(StateSchemaJournal, ReadsAndWritesThePrettyForm) {
  auto operations = parse_pending_operations(
      "[" + operation_json("0F8C2A4E-5B1D-4C3E-9A7F-1234567890AB", "update", "downloadedAndVerified") + "]");
  // `error()` is only reached when the result is empty, so the message prints the reader's text.
  ASSERT_TRUE(operations.has_value()) << operations.error().to_string();
  ASSERT_EQ(operations->size(), 1u);
  const PendingInstallOperation& operation = operations->at(0);
  EXPECT_EQ(operation.operation_id.to_string(), kId);
  EXPECT_EQ(operation.app_id, "lumaro");
  EXPECT_EQ(operation.action, InstallAction::Update);
  EXPECT_EQ(operation.installer_kind, InstallerKind::MacApp);
  EXPECT_EQ(operation.phase, PendingInstallPhase::DownloadedAndVerified);
  // The writer returns an expected-like value as well, so a failed write shows up as an empty
  // result rather than as text.
  auto text = to_pretty_json(*operations);
  ASSERT_TRUE(text.has_value());
  // Pretty form: two-space indent per level, `": "` between key and value, keys in declared order,
  // the id lower-cased, and no newline after the closing bracket.
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"operationId\": \"0f8c2a4e-5b1d-4c3e-9a7f-1234567890ab\",\n"
            "    \"appId\": \"lumaro\",\n"
            "    \"action\": \"update\",\n"
            "    \"remoteVersion\": \"1.2.3\",\n"
            "    \"installerKind\": \"macapp\",\n"
            "    \"artifactUrl\": \"https://dl.example/L.tar.gz\",\n"
            "    \"startedAt\": \"2024-06-11T10:00:00Z\",\n"
            "    \"phase\": \"downloadedAndVerified\"\n"
            "  }\n"
            "]");
  // An empty list is written as `[]` on one line, not as brackets on separate lines.
  EXPECT_EQ(to_pretty_json(std::vector<PendingInstallOperation>{}).value(), "[]");
}

// The names of a bundle swap under way, and the new bundle's mode while it is writable for its
// move, are written after the other keys and read back; an absent one is left out, and a file
// written before they existed reads as before.
TEST(StateSchemaJournal, SwapPathsAreWrittenOnlyWhenSet) {
  // A file without any swap key (the form written by `operation_json`) must read with all three
  // paths empty.
  auto operations = parse_pending_operations("[" + operation_json(kId, "update", "staged") + "]");
  ASSERT_TRUE(operations.has_value()) << operations.error().to_string();
  PendingInstallOperation& operation = operations->at(0);
  EXPECT_EQ(operation.target_path, std::nullopt);
  EXPECT_EQ(operation.staging_path, std::nullopt);
  EXPECT_EQ(operation.aside_path, std::nullopt);

  // Setting only two of the three paths checks that each optional key is written or left out on
  // its own.
  operation.target_path = "/Applications/Tervalune/Lumaro.app";
  operation.staging_path = "/Applications/Tervalune/.Lumaro.app.staging-41-0";
  auto text = to_pretty_json(*operations);
  ASSERT_TRUE(text.has_value());
  // The search includes the comma after `phase` and the closing brace, which pins the new keys
  // after all the older ones, in this order, with `stagingPath` as the last member.
  EXPECT_NE(text->find("    \"phase\": \"staged\",\n"
                       "    \"targetPath\": \"/Applications/Tervalune/Lumaro.app\",\n"
                       "    \"stagingPath\": \"/Applications/Tervalune/.Lumaro.app.staging-41-0\"\n"
                       "  }"),
            std::string::npos)
      << *text;
  // Unset optionals are left out entirely rather than written as null.
  EXPECT_EQ(text->find("asidePath"), std::string::npos) << *text;
  EXPECT_EQ(text->find("bundleMode"), std::string::npos) << *text;
  // Still unset at this point, so its absence from the text above is not only a missing writer.
  EXPECT_EQ(operation.bundle_mode, std::nullopt);

  operation.aside_path = "/Applications/Tervalune/.Lumaro.app.previous-41-0";
  // Octal literal: 0555 is 365 in decimal, and the JSON form (checked below) is that plain decimal
  // number.
  operation.bundle_mode = 0555;
  operation.bundle_device = 2049;
  // The largest 64-bit unsigned value, used to check that the inode survives writing and reading
  // without being narrowed or turned into a floating-point number.
  operation.bundle_inode = 18446744073709551615u;
  const auto with_mode = to_pretty_json(*operations).value();
  // `asidePath` comes before the mode, device, and inode keys, and `bundleInode` closes the
  // object.
  EXPECT_NE(with_mode.find("    \"asidePath\": \"/Applications/Tervalune/.Lumaro.app.previous-41-0\",\n"
                           "    \"bundleMode\": 365,\n"
                           "    \"bundleDevice\": 2049,\n"
                           "    \"bundleInode\": 18446744073709551615\n"
                           "  }"),
            std::string::npos)
      << with_mode;
  // Reading back the written text must give an equal list, including every optional that was set.
  auto again = parse_pending_operations(with_mode);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *operations);
}

// operation_json with one more key, holding the JSON text `value`.
std::string operation_json_with(const std::string& key, const std::string& value) {
  // Starts from a valid `staged` update entry whose id is `kId`.
  std::string entry = operation_json(kId, "update", "staged");
  // Drops the final `}` so the extra key can be appended inside the same object.
  entry.pop_back();
  // `value` is pasted in as raw JSON text, which lets callers pass numbers, strings, arrays, null,
  // or even malformed JSON.
  return entry + ",\"" + key + "\":" + value + "}";
}

// The keys only this hub adds to an entry are judged one by one: an invalid value makes that
// key unknown, noted with the entry it was in, and the entry and the rest of the file are
// read as usual. What the JSON itself and the other keys must be is unchanged.
TEST(StateSchemaJournal, AnInvalidValueOfAnAddedKeyIsTakenAsUnknown) {
  // A first, valid entry with a different id, so the damaged entry sits at index 1 and the
  // reported entry index can be checked.
  const std::string first = operation_json("7c9e6679-7425-40de-944b-e07fc1f90ae7", "install", "staged");
  // Refused values fall into these groups: strings, negatives, fractions, exponent forms, numbers
  // too large (4294967296 needs 33 bits, and 1e400 overflows a double), modes above 511, booleans,
  // arrays, objects, a lone surrogate escape, and wrong JSON types for the path keys.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"bundleMode", "-1"},          {"bundleMode", "\"493\""},      {"bundleMode", "1e9"},
      {"bundleMode", "0.5"},         {"bundleMode", "4294967296"},   {"bundleMode", "512"},
      {"bundleMode", "2413"},        {"bundleMode", "1024"},         {"bundleMode", "1000000000"},
      {"bundleMode", "1e400"},       {"bundleMode", "true"},         {"bundleMode", "[365]"},
      {"targetPath", "5"},           {"targetPath", "\"\\ud800\""}, {"stagingPath", "{\"a\": [1, {}]}"},
      {"asidePath", "false"},        {"bundleDevice", "-1"},         {"bundleDevice", "\"2049\""},
      {"bundleInode", "1.5"},        {"bundleInode", "18446744073709551616"},
  };
  for (const auto& [key, value] : invalid) {
    // Tags every failure inside the loop with the key and value under test.
    SCOPED_TRACE(key + ": " + value);
    const std::string text = "[" + first + "," + operation_json_with(key, value) + "]";
    // `read_journal_document` returns the entries together with a list of the added keys it set
    // aside.
    auto document = read_journal_document(text);
    ASSERT_TRUE(document.has_value()) << document.error().to_string();
    // Both entries survive: the bad value does not drop its own entry or the one before it.
    ASSERT_EQ(document->entries.size(), 2u);
    const PendingInstallOperation& entry = document->entries[1];
    EXPECT_EQ(entry.operation_id.to_string(), kId);
    EXPECT_EQ(entry.phase, PendingInstallPhase::Staged);
    // Every added key is checked for each case, so a bad value for one key must not leak into
    // another key's field.
    EXPECT_EQ(entry.target_path, std::nullopt);
    EXPECT_EQ(entry.staging_path, std::nullopt);
    EXPECT_EQ(entry.aside_path, std::nullopt);
    EXPECT_EQ(entry.bundle_mode, std::nullopt);
    EXPECT_EQ(entry.bundle_device, std::nullopt);
    EXPECT_EQ(entry.bundle_inode, std::nullopt);
    // Exactly one set-aside record, naming the zero-based entry index and the key.
    ASSERT_EQ(document->set_aside.size(), 1u);
    EXPECT_EQ(document->set_aside[0].entry, 1u);
    EXPECT_EQ(document->set_aside[0].key, key);
    // The plain reader gives the same entries and only drops the set-aside list.
    auto plain = parse_pending_operations(text);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_EQ(*plain, document->entries);
    // Since the field is empty after reading, writing the list back loses the invalid value
    // instead of keeping it.
    EXPECT_EQ(to_pretty_json(*plain).value().find(key), std::string::npos) << "an unknown key is not written back";
  }

  // Values within the rules are kept, and null is no value at all.
  auto valid = read_journal_document("[" + operation_json_with("bundleMode", "0") + "," +
                                     operation_json_with("bundleMode", "511") + "," +
                                     operation_json_with("bundleMode", "null") + "," +
                                     operation_json_with("bundleInode", "18446744073709551615") + "]");
  // Four entries in one file, each checking one boundary of what counts as valid.
  ASSERT_TRUE(valid.has_value()) << valid.error().to_string();
  // 0 is the lowest accepted mode.
  EXPECT_EQ(valid->entries[0].bundle_mode, 0u);
  // 511 is octal 0777, the highest accepted mode; 512 is in the refused list above.
  EXPECT_EQ(valid->entries[1].bundle_mode, 0777u);
  // An explicit null gives an empty field and is not reported as set aside.
  EXPECT_EQ(valid->entries[2].bundle_mode, std::nullopt);
  // The largest 64-bit unsigned value is accepted for the inode; one more, in the refused list
  // above, is not.
  EXPECT_EQ(valid->entries[3].bundle_inode, 18446744073709551615u);
  EXPECT_TRUE(valid->set_aside.empty());

  // Broken JSON, a key given twice and a damaged required key still fail the whole file.
  for (const std::string& refused : {operation_json_with("bundleMode", "[1,"),
                                     operation_json_with("bundleMode", "01"),
                                     operation_json_with("bundleMode", "365,\"bundleMode\":365"),
                                     operation_json_with("remoteVersion", "2")}) {
    // The leniency applies only to values that parse as JSON. Truncated JSON, a number with a
    // leading zero, a repeated key (even an added one), and a wrong type for a required key still
    // fail the whole file.
    SCOPED_TRACE(refused);
    // Both readers must refuse the whole file.
    EXPECT_FALSE(read_journal_document("[" + first + "," + refused + "]").has_value());
    EXPECT_FALSE(parse_pending_operations("[" + first + "," + refused + "]").has_value());
  }
}

// Each enumerator has a camelCase JSON text, used by both `to_string` and the JSON reader;
// `debug_name` gives the PascalCase name of the enumerator instead.
TEST(StateSchemaJournal, EveryActionAndPhaseText) {
  const std::vector<std::pair<InstallAction, std::string>> actions{
      {InstallAction::Install, "install"},
      {InstallAction::Update, "update"},
      {InstallAction::Repair, "repair"},
      {InstallAction::MigrateInstaller, "migrateInstaller"},
      {InstallAction::Reinstall, "reinstall"},
      {InstallAction::AlreadyCurrent, "alreadyCurrent"},
      {InstallAction::DowngradeRequired, "downgradeRequired"},
  };
  const std::vector<std::pair<PendingInstallPhase, std::string>> phases{
      {PendingInstallPhase::Resolving, "resolving"},
      {PendingInstallPhase::DownloadedAndVerified, "downloadedAndVerified"},
      {PendingInstallPhase::Staged, "staged"},
      {PendingInstallPhase::InstallerStarted, "installerStarted"},
      {PendingInstallPhase::InstallerExited, "installerExited"},
      {PendingInstallPhase::AwaitingDetection, "awaitingDetection"},
      {PendingInstallPhase::Persisting, "persisting"},
  };
  for (const auto& [action, text] : actions) {
    // The writer's text and the reader's accepted text are the same string, so each pair is
    // checked in both directions.
    EXPECT_EQ(to_string(action), text);
    // The enumeration is read on its own as a JSON string literal, hence the added quotes.
    auto read = sjson::parse<InstallAction>("\"" + text + "\"");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, action);
  }
  for (const auto& [phase, text] : phases) {
    EXPECT_EQ(to_string(phase), text);
    auto read = sjson::parse<PendingInstallPhase>("\"" + text + "\"");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, phase);
  }
  // Debug names differ from the JSON texts only in case style, as these two multi-word values
  // show.
  EXPECT_EQ(debug_name(InstallAction::MigrateInstaller), "MigrateInstaller");
  EXPECT_EQ(debug_name(PendingInstallPhase::AwaitingDetection), "AwaitingDetection");
}

// One table row: a test name, a document, and the exact error text expected.
struct Case {
  std::string name;
  std::string document;
  // The error is compared as text, so position and wording are part of what each case fixes.
  std::string error;  // empty: accepted
};

class StateSchemaJournalDocuments : public ::testing::TestWithParam<Case> {};

// Maps success to an empty string, so one comparison covers both accepted and refused documents.
TEST_P(StateSchemaJournalDocuments, AcceptsOrRefuses) {
  auto operations = parse_pending_operations(GetParam().document);
  EXPECT_EQ(operations.has_value() ? std::string() : operations.error().to_string(), GetParam().error)
      << GetParam().document;
}

// Errors report the first failure with a line and column. Enumeration texts are case-sensitive
// (`Install` is refused). A null where text is required is refused. An entry may also be given as
// a JSON array of its eight required values in declared order, without keys.
INSTANTIATE_TEST_SUITE_P(
    OperationsJson, StateSchemaJournalDocuments,
    ::testing::Values(
        Case{"Empty", "[]", ""},
        Case{"NotAList", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
        Case{"EmptyFile", "", "EOF while parsing a value at line 1 column 0"},
        Case{"Accepted", "[" + operation_json(kId, "install", "staged") + "]", ""},
        Case{"PersistingIsAccepted", "[" + operation_json(kId, "reinstall", "persisting") + "]", ""},
        Case{"UnknownPhase", "[" + operation_json(kId, "install", "done") + "]",
             "unknown variant `done`, expected one of `resolving`, `downloadedAndVerified`, "
             "`staged`, `installerStarted`, `installerExited`, `awaitingDetection`, `persisting` "
             "at line 1 column 233"},
        Case{"ActionWithCapital", "[" + operation_json(kId, "Install", "staged") + "]",
             "unknown variant `Install`, expected one of `install`, `update`, `repair`, "
             "`migrateInstaller`, `reinstall`, `alreadyCurrent`, `downgradeRequired` at line 1 "
             "column 90"},
        Case{"BadOperationId", "[" + operation_json("not-a-uuid", "install", "staged") + "]",
             "UUID parsing failed: invalid UUID text `not-a-uuid` at line 1 column 28"},
        Case{"MissingPhase",
             R"([{"operationId":"0f8c2a4e5b1d4c3e9a7f1234567890ab","appId":"a","action":"install","remoteVersion":"1","installerKind":"msi","artifactUrl":"u","startedAt":"t"}])",
             "missing field `phase` at line 1 column 158"},
        Case{"NullText",
             R"([{"operationId":"0f8c2a4e5b1d4c3e9a7f1234567890ab","appId":null}])",
             "invalid type: null, expected a string at line 1 column 63"},
        Case{"AsArrayOfValues",
             R"([["0f8c2a4e5b1d4c3e9a7f1234567890ab","a","update","1","deb","u","t","installerExited"]])",
             ""}));

// A default-built operation shows the defaults: action `Install`, installer kind `Unknown`, empty
// texts, and `None` for every optional. Strings are quoted, while the id and the enumerations are
// not.
TEST(StateSchemaJournal, DebugRendering) {
  PendingInstallOperation operation;
  operation.operation_id = *Uuid::parse(kId);
  operation.app_id = "lumaro";
  operation.phase = PendingInstallPhase::Staged;
  // Fields appear in declared order, including the six added optionals after `phase`.
  EXPECT_EQ(debug_string(operation),
            "PendingInstallOperation { operation_id: 0f8c2a4e-5b1d-4c3e-9a7f-1234567890ab, app_id: "
            "\"lumaro\", action: Install, remote_version: \"\", installer_kind: Unknown, "
            "artifact_url: \"\", started_at: \"\", phase: Staged, target_path: None, staging_path: None, "
            "aside_path: None, bundle_mode: None, bundle_device: None, bundle_inode: None }");
}

}  // namespace
