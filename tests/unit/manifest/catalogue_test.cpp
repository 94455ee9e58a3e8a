// The compiled-in catalogue, the catalogue error and the once-only cache cell.
#include <array>
#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <expected>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "catalogue_test_support.hpp"
#include "manifest/manifest.hpp"

namespace {

using namespace tervalune_solmere_hub;
using manifest::AppEntry;
using manifest::AppManifest;
using manifest::MigrationStrategy;

// Each alphabet character adds 6 bits to buffer. Whenever 8 or more bits are pending, the top 8 of
// them become one byte. Input stops at the first '=', leftover bits under 8 are dropped, and any
// other character throws. For example, "TWE=" gives T=19 and W=22, so buffer is 1238 with 12 bits
// and the byte is 1238>>4=77 ('M'). E=4 then makes 10 bits, giving byte 97 ('a'), and the result
// is "Ma".
std::string decode_base64(std::string_view text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) throw std::invalid_argument("not base64");
    // At most 14 low bits of buffer are ever read. Unsigned wrap-around on long input therefore
    // leaves the output unchanged.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// A parse failure throws, so any test that uses the catalogue fails at once instead of checking
// the expected value itself.
AppManifest local_catalogue() {
  auto loaded = manifest::load_manifest_local();
  if (!loaded.has_value()) throw std::runtime_error("compiled-in catalogue does not parse");
  return *loaded;
}

struct ExpectedEntry {
  const char* id;
  const char* display_name;
  const char* description;
  bool early_access;
  const char* detection_name;
  const char* platform_name;
};

// The entries are listed in catalogue order. The last two fields are the macOS detection name and
// the name used for both Windows and Linux detection.
constexpr std::array<ExpectedEntry, 3> kExpected{{
    {"quennet", "Quennet", "Manage, update, and monitor Tervalune cameras.", false, "Tervalune Quennet",
     "tervalune-quennet"},
    {"brassel", "Brassel",
     "The camera control experience you love from the camera, available to your entire network.", true,
     "Tervalune Brassel", "tervalune-brassel"},
    {"lumaro", "Lumaro", "Use microphones to enhance your automated production.", false, "Tervalune Lumaro",
     "tervalune-lumaro"},
}};

TEST(CatalogueLocal, HoldsTheThreeApplicationsInOrder) {
  const AppManifest catalogue = local_catalogue();
  ASSERT_EQ(catalogue.apps.size(), kExpected.size());
  // The expected updater URL follows the host compiled into the build settings rather than a fixed
  // host.
  const std::string host = build_settings::kUpdateHost;
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    const AppEntry& entry = catalogue.apps[i];
    const ExpectedEntry& expected = kExpected[i];
    SCOPED_TRACE(expected.id);
    EXPECT_EQ(entry.id, expected.id);
    EXPECT_EQ(entry.display_name, expected.display_name);
    EXPECT_EQ(entry.description, expected.description);
    EXPECT_EQ(entry.early_access, expected.early_access);
    EXPECT_FALSE(entry.coming_soon);
    EXPECT_EQ(entry.icon, std::string("/icons/") + expected.id + ".svg");
    EXPECT_EQ(entry.updater_latest_json_url,
              "https://" + host + "/software/" + expected.id + "/updater/latest.json");

    ASSERT_TRUE(entry.detection.has_value());
    EXPECT_EQ(entry.detection->windows, expected.platform_name);
    EXPECT_EQ(entry.detection->linux, expected.platform_name);
    EXPECT_EQ(entry.detection->macos, expected.detection_name);
    EXPECT_FALSE(entry.detection->windows_identity.has_value());
    EXPECT_FALSE(entry.detection->macos_identity.has_value());

    // Each platform's installation config must equal a default config whose only change is the
    // defer-until-update migration strategy.
    manifest::AppPlatformInstallationConfig defer_only;
    defer_only.migration_strategy = MigrationStrategy::DeferUntilUpdate;
    ASSERT_TRUE(entry.installation.has_value());
    EXPECT_EQ(entry.installation->windows, defer_only);
    EXPECT_EQ(entry.installation->macos, defer_only);
    EXPECT_EQ(entry.installation->linux, defer_only);
    EXPECT_FALSE(entry.uninstall.has_value());
  }
}

// Each key is 152 base64 characters. Decoded, it must be exactly two newline-terminated lines: a
// comment line starting "untrusted comment: " and a base64 key line. The set check at the end
// requires all three keys to differ.
TEST(CatalogueLocal, PublicKeysAreDistinctMinisignKeyFiles) {
  const AppManifest catalogue = local_catalogue();
  std::set<std::string> keys;
  for (const AppEntry& entry : catalogue.apps) {
    SCOPED_TRACE(entry.id);
    ASSERT_TRUE(entry.updater_pubkey.has_value());
    EXPECT_EQ(entry.updater_pubkey->size(), 152u);
    keys.insert(*entry.updater_pubkey);

    const std::string file = decode_base64(*entry.updater_pubkey);
    const auto first_break = file.find('\n');
    ASSERT_NE(first_break, std::string::npos);
    EXPECT_EQ(file.rfind("untrusted comment: ", 0), 0u) << file;
    ASSERT_EQ(file.back(), '\n');
    // This takes the text between the first newline and the final one. For example, the file
    // "c\nK\n" has size 4 and first_break 1, so substr(2, 1) is "K".
    const std::string key_line = file.substr(first_break + 1, file.size() - first_break - 2);
    EXPECT_EQ(key_line.find('\n'), std::string::npos);
    const std::string key = decode_base64(key_line);
    ASSERT_EQ(key.size(), 42u);  // "Ed", key id (8), Ed25519 public key (32)
    EXPECT_EQ(key.substr(0, 2), "Ed");
  }
  EXPECT_EQ(keys.size(), 3u);
}

// take_log_lines strips the timestamp, leaving a leading space, the level, then the span name
// before the message. Exactly one line must be logged.
TEST(CatalogueLocal, LoadLogsTheEntryCount) {
  catalogue_test::ensure_log_capture();
  catalogue_test::take_log_lines();
  (void)local_catalogue();
  const auto lines = catalogue_test::take_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " INFO load_manifest_local: Loaded local manifest app_count=3");
}

// The display text puts the argument after a colon and keeps leading spaces. The debug text wraps
// it in a kind name and quotes.
TEST(CatalogueErrorText, DisplayAndDebugTexts) {
  struct Case {
    manifest::Error error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {manifest::Error::app_not_found("lumaro"), "app not found: lumaro", "AppNotFound(\"lumaro\")"},
      {manifest::Error::app_not_found(" Lumaro"), "app not found:  Lumaro", "AppNotFound(\" Lumaro\")"},
      {manifest::Error::manifest_parse("missing field `id`"), "failed to parse manifest: missing field `id`",
       "ManifestParse(\"missing field `id`\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

// Builds entries with only id and display_name set, both equal to the id, which is enough to tell
// cached catalogues apart.
AppManifest catalogue_of(std::initializer_list<const char*> ids) {
  AppManifest catalogue;
  for (const char* id : ids) {
    AppEntry entry;
    entry.id = id;
    entry.display_name = id;
    catalogue.apps.push_back(entry);
  }
  return catalogue;
}

// A latch releases all eight readers together against an empty cell. Only one loader may run, and
// every reader must get the same shared catalogue.
TEST(CatalogueCacheCell, ConcurrentFirstReadersShareOneLoad) {
  manifest::ManifestCache cache;
  EXPECT_FALSE(cache.is_filled());
  constexpr int kReaders = 8;
  std::atomic<int> loads{0};
  std::latch start(kReaders);
  std::vector<std::shared_ptr<const AppManifest>> seen(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot of seen, so the vector needs no lock.
      seen[static_cast<std::size_t>(i)] = cache.get_or_init([&] {
        loads.fetch_add(1);
        return catalogue_of({"a", "b"});
      });
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_TRUE(cache.is_filled());
  for (const auto& value : seen) {
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value.get(), seen[0].get());
  }
  EXPECT_EQ(seen[0]->apps.size(), 2u);
}

// Once the cell is filled, a later loader is never called. The throwing loader proves it, since
// calling it would fail the test.
TEST(CatalogueCacheCell, LaterReadersNeverRunTheirLoader) {
  manifest::ManifestCache cache;
  const auto first = cache.get_or_init([] { return catalogue_of({"first"}); });
  const auto second = cache.get_or_init([]() -> AppManifest { throw std::logic_error("must not run"); });
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(second->apps.at(0).id, "first");
}

// The loader's exception reaches the caller and the cell stays empty. The next get_or_init runs
// its own loader and fills the cell.
TEST(CatalogueCacheCell, ThrowingLoaderLeavesTheCellEmpty) {
  manifest::ManifestCache cache;
  EXPECT_THROW(cache.get_or_init([]() -> AppManifest { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(cache.is_filled());
  const auto value = cache.get_or_init([] { return catalogue_of({"x"}); });
  EXPECT_TRUE(cache.is_filled());
  EXPECT_EQ(value->apps.at(0).id, "x");
}

}  // namespace
