// Randomly damaged catalogue, install-state and journal documents are read or refused,
// never crash; whatever is accepted writes back to a document that reads the same.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "manifest/model.hpp"
#include "state/schema.hpp"

namespace {

namespace manifest = tervalune_solmere_hub::manifest;
namespace schema = tervalune_solmere_hub::state::schema;

const char* const kCatalogue = R"({"apps":[
  {"id":"quennet","display_name":"Quennet","description":"Cam\u00e9ras","updater_latest_json_url":"https://x/latest.json",
   "updater_pubkey":"a2V5","icon":"/icons/q.svg","coming_soon":false,"early_access":false,
   "detection":{"windows":"tervalune-quennet","macos":"Tervalune Quennet","macos_identity":{"bundle_id":"com.q"}},
   "installation":{"macos":{"migration_strategy":"defer_until_update","success_exit_codes":[0,-1],"detection_timeout_seconds":60}},
   "uninstall":{"macos":{"command":"rm","args":["-rf"]}}}]})";

// Install-state seed with one fully filled entry; its app_order also names an app that has no
// entry, and the seed check in the install-state test requires the reader to accept that.
const char* const kAppsJson = R"({
  "apps": [
    {
      "app_id": "lumaro",
      "install_path": "/Applications/Tervalune/Lumaro.app",
      "installed_version": "1.0.0",
      "schema_version": 2,
      "installer_kind": "macapp",
      "install_identity": {"type": "macApp", "bundle_id": "com.l", "path": "/Applications/Tervalune/Lumaro.app"},
      "artifact_url": null,
      "last_verified_at": "2024-06-11T10:00:00Z"
    }
  ],
  "app_order": ["lumaro", "quennet"]
})";

// Journal seed holding a single pending operation, with camelCase keys unlike the snake_case
// install state.
const char* const kOperationsJson = R"([{"operationId":"0f8c2a4e-5b1d-4c3e-9a7f-1234567890ab","appId":"lumaro","action":"update","remoteVersion":"1.2.3","installerKind":"macapp","artifactUrl":"https://x/L.tar.gz","startedAt":"2024-06-11T10:00:00Z","phase":"staged"}])";

// Returns an edited copy of text after one to three random edits: overwrite a byte with any of 256
// values, delete a byte, insert a character picked from the literal, or cut the text at the chosen
// position. For example, a cut at position 0 empties the text and ends the remaining edits.
std::string mutate(std::string text, std::mt19937& random) {
  const int changes = 1 + static_cast<int>(random() % 3);
  // The emptiness check is needed because the next line takes the position modulo the length,
  // which is undefined for zero.
  for (int i = 0; i < changes && !text.empty(); ++i) {
    const std::size_t at = random() % text.size();
    switch (random() % 4) {
      case 0: text[at] = static_cast<char>(random() % 256); break;
      case 1: text.erase(at, 1); break;
      // In the literal, \\n is a backslash followed by the letter n, not a newline.
      case 2: text.insert(at, 1, "{}[]\",:\\n0-"[random() % 12]); break;
      default: text.resize(at); break;
    }
  }
  return text;
}

constexpr int kRounds = 4000;

TEST(RecordsRobustness, DamagedCataloguesAreReadOrRefused) {
  // Each test has its own fixed seed, so every run replays the same 4000 documents and a failure's
  // printed text reappears.
  std::mt19937 random(7);
  // The undamaged seed must parse, or every round would only exercise refusal.
  ASSERT_TRUE(manifest::parse_app_manifest(kCatalogue).has_value());
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = mutate(kCatalogue, random);
    auto parsed = manifest::parse_app_manifest(text);
    if (!parsed.has_value()) {
      // A refusal must still carry a position, and lines count from 1.
      EXPECT_GE(parsed.error().line, 1u);
      continue;
    }
    // The reply form of the entries is itself a valid catalogue of the same entries.
    auto again = manifest::parse_app_manifest("{\"apps\":" + manifest::to_reply_json(parsed->apps) + "}");
    ASSERT_TRUE(again.has_value()) << text;
    // Equality covers every field, so anything the reply form loses or changes fails here.
    EXPECT_EQ(*again, *parsed) << text;
  }
}

TEST(RecordsRobustness, DamagedInstallStateIsReadOrRefused) {
  std::mt19937 random(11);
  ASSERT_TRUE(schema::parse_app_config(kAppsJson).has_value());
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = mutate(kAppsJson, random);
    auto parsed = schema::parse_app_config(text);
    if (!parsed.has_value()) {
      EXPECT_GE(parsed.error().line, 1u);
      continue;
    }
    auto written = schema::to_pretty_json(*parsed);
    // Whatever the reader accepts must also be writable; writing can fail, as non-UTF-8 paths do
    // in the schema tests.
    ASSERT_TRUE(written.has_value()) << text;
    auto again = schema::parse_app_config(*written);
    ASSERT_TRUE(again.has_value()) << *written;
    // An equal reread record shows pretty writing keeps everything the reader kept.
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(RecordsRobustness, DamagedJournalsAreReadOrRefused) {
  std::mt19937 random(13);
  ASSERT_TRUE(schema::parse_pending_operations(kOperationsJson).has_value());
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = mutate(kOperationsJson, random);
    auto parsed = schema::parse_pending_operations(text);
    // Refused journals are not checked for a position, unlike the other two readers.
    if (!parsed.has_value()) continue;
    auto again = schema::parse_pending_operations(schema::to_pretty_json(*parsed).value());
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(RecordsRobustness, DeepNestingInsideSkippedMembersIsRefused) {
  // The ignored member extra holds 100000 unclosed '[', so the reader must bound depth even while
  // skipping a member it does not keep.
  const std::string deep = R"({"apps":[],"extra":)" + std::string(100000, '[');
  auto catalogue = manifest::parse_app_manifest(deep);
  ASSERT_FALSE(catalogue.has_value());
  // The prefix is 19 characters, so column 146 is the 127th '['; with the outer brace that makes
  // 128 open levels.
  EXPECT_EQ(catalogue.error().to_string(), "recursion limit exceeded at line 1 column 146");
  auto state = schema::parse_app_config(deep);
  ASSERT_FALSE(state.has_value());
  // The install-state reader refuses the same text with an identical error, position included.
  EXPECT_EQ(state.error(), catalogue.error());
  auto identity = schema::parse_app_config(
      R"({"apps":[{"app_id":"a","install_path":"","install_identity":{"type":"macApp","x":)" +
      std::string(100000, '{'));
  ASSERT_FALSE(identity.has_value());
  // The 81-character prefix puts the unknown member's first '{' at column 82; the next '{' sits
  // where a key string is expected, so this syntax error at column 83 comes before any depth
  // limit.
  EXPECT_EQ(identity.error().to_string(), "key must be a string at line 1 column 83");
}

TEST(RecordsRobustness, TruncatedDocumentsAreRefused) {
  for (const std::string& document : {std::string(kCatalogue), std::string(kAppsJson),
                                     std::string(kOperationsJson)}) {
    // Every strict prefix, from the empty string to one character short, must be refused by all
    // three readers, whichever kind of document it was cut from.
    for (std::size_t length = 0; length < document.size(); ++length) {
      const std::string cut = document.substr(0, length);
      EXPECT_FALSE(manifest::parse_app_manifest(cut).has_value() || schema::parse_app_config(cut).has_value() ||
                   schema::parse_pending_operations(cut).has_value())
          << cut;
    }
  }
}

}  // namespace
