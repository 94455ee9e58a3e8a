/*
 * Checks the runtime asset table against the folders it was built from, once for a small fixture
 * folder and once for the hub's own built page. For each entry it compares the listing order and
 * data pointers with the embedded table, and the decompressed bytes with the file on disk. Lookups
 * of near-miss paths must find nothing. Further tests cover Brotli decoding of damaged data, a
 * hand-built table with a broken entry, the CSP script hash reported for any page, the exact set
 * and content of the hub's page files, and the default window icon.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>

#include "assets_test_support.hpp"
#include "build_settings.hpp"
#include "context/page_assets.hpp"
#include "embed/table.hpp"

namespace assets_fixture {
// Matches the function the embedding tool writes into the namespace it is given; both tables are
// linked into this test.
const embed::EmbeddedTable& embedded_table();
}
namespace tervalune_solmere_hub::context::generated {
const embed::EmbeddedTable& embedded_table();
}

namespace {

namespace fs = std::filesystem;
using assets_test::read_bytes;
using assets_test::read_text;
using tervalune_solmere_hub::context::brotli_decompress;
using tervalune_solmere_hub::context::PageAssetTable;

// Every file of a page folder by its table path ("/assets/a.js").
std::set<std::string> files_below(const fs::path& root) {
  // Only regular files count, named as table paths: relative to the root, with forward slashes and
  // a leading "/", so root/assets/a.js gives "/assets/a.js".
  std::set<std::string> paths;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) paths.insert("/" + item.path().lexically_relative(root).generic_string());
  }
  return paths;
}

// Gives the CSP form "'sha256-" plus standard padded base64 plus "'"; sodium_init may run on every
// call, since later calls only return 1.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

// Paths that differ from a table path in one small way and must therefore not be found.
std::vector<std::string> near_misses(const std::string& path) {
  // For "/a.js" these are "a.js", "/a.js/", "//a.js", "/a.j", "/a.js ", "/./a.js" and, below,
  // "/a.jS" with its last letter's case flipped; a path without letters gets no case variant.
  std::vector<std::string> misses{path.substr(1), path + "/", "/" + path, path.substr(0, path.size() - 1),
                                  path + " ", "/." + path};
  std::string other_case = path;
  const auto letter = std::find_if(other_case.rbegin(), other_case.rend(),
                                   [](unsigned char c) { return std::isalpha(c) != 0; });
  if (letter != other_case.rend()) {
    *letter = static_cast<char>(std::isupper(static_cast<unsigned char>(*letter))
                                    ? std::tolower(static_cast<unsigned char>(*letter))
                                    : std::toupper(static_cast<unsigned char>(*letter)));
    misses.push_back(other_case);
  }
  return misses;
}

void expect_table_matches_folder(const PageAssetTable& table, const embed::EmbeddedTable& data,
                                 const fs::path& root) {
  const std::set<std::string> on_disk = files_below(root);
  const auto listed = table.entries();
  // The table, the folder and the embedded data must agree in count before entries are compared by
  // index.
  ASSERT_EQ(listed.size(), on_disk.size());
  ASSERT_EQ(listed.size(), data.entries.size());
  std::set<std::string> listed_paths;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string path(listed[i].path);
    listed_paths.insert(path);
    // Table order, and the constant data themselves rather than copies.
    EXPECT_EQ(listed[i].path, data.entries[i].path);
    // Equal data pointers show that the table hands out views of the embedded bytes.
    EXPECT_EQ(listed[i].stored.data(), data.entries[i].stored.data()) << path;
    EXPECT_EQ(listed[i].stored.size(), data.entries[i].stored.size()) << path;

    const auto original = read_bytes(root / path.substr(1));
    EXPECT_EQ(brotli_decompress(listed[i].stored), original) << path;
    EXPECT_EQ(table.get(path), original) << path;
    for (const std::string& miss : near_misses(path)) {
      // A near miss can be a real file, as "/a.j" beside "/a.js", so only paths absent from the
      // folder must fail.
      if (on_disk.count(miss) == 0) {
        EXPECT_FALSE(table.get(miss).has_value()) << miss;
      }
    }
  }
  // Together with the equal counts, this rules out both duplicate entries and files missing from
  // the table.
  EXPECT_EQ(listed_paths, on_disk);
}

// ---- A small page folder, embedded at build time --------------------------------------------

TEST(PageAssetsFixture, HoldsEveryFileOfTheFolder) {
  expect_table_matches_folder(PageAssetTable(assets_fixture::embedded_table()), assets_fixture::embedded_table(),
                              FIXTURE_DIST);
}

TEST(PageAssetsFixture, EmptyFileIsFoundAndEmpty) {
  const PageAssetTable table(assets_fixture::embedded_table());
  const auto empty = table.get("/empty.txt");
  ASSERT_TRUE(empty.has_value());
  // A file of zero bytes is still found, unlike a missing one.
  EXPECT_TRUE(empty->empty());
}

TEST(PageAssetsFixture, InlineModuleScriptIsTheOneHash) {
  const PageAssetTable table(assets_fixture::embedded_table());
  const auto expected = sha256_source(assets_test::bytes_of("\n      document.title = \"fixture page\";\n    "));
  // Pages that are not in the folder are included, and each must still get the same single hash of
  // that inline script's text.
  for (const char* page : {"/index.html", "/foo.html", "/docs/index.html", "/not-a-page.html"}) {
    const auto hashes = table.csp_hashes(page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, framework::CspHash::Kind::Script);
    EXPECT_EQ(hashes[0].source, expected) << page;
  }
}

TEST(PageAssetsFixture, IconFollowsTheCommittedPattern) {
  const auto icon = assets_fixture::embedded_table().default_icon;
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) {
      const std::size_t at = (y * 32 + x) * 4;
      // Same formula as in the decoder test, here read from the embedded table itself.
      ASSERT_EQ(icon[at + 0], 8 * x);
      ASSERT_EQ(icon[at + 1], 8 * y);
      ASSERT_EQ(icon[at + 2], 4 * (x + y));
      ASSERT_EQ(icon[at + 3], 64 + (7 * x + 3 * y) % 192);
    }
  }
}

// ---- Decompression failures --------------------------------------------------------------------

TEST(PageAssetsBrotli, RefusesDamagedData) {
  const PageAssetTable table(assets_fixture::embedded_table());
  const auto stored = table.entries();
  const auto index = std::find_if(stored.begin(), stored.end(), [](const auto& e) { return e.path == "/index.html"; });
  ASSERT_NE(index, stored.end());
  const std::vector<std::uint8_t> good(index->stored.begin(), index->stored.end());
  ASSERT_TRUE(brotli_decompress(good).has_value());

  // One byte short, one zero byte too many, bytes that form no stream, and empty input must all
  // fail; the trailing case shows that extra data after a complete stream is refused.
  const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(truncated).has_value());
  EXPECT_FALSE(brotli_decompress(trailing).has_value());
  EXPECT_FALSE(brotli_decompress(garbage).has_value());
  EXPECT_FALSE(brotli_decompress({}).has_value());
}

TEST(PageAssetsLookup, DamagedEntryGivesNothing) {
  // A table whose single entry holds bytes that are not Brotli data.
  static constexpr std::uint8_t damaged[] = {0x1b, 0xff, 0x00, 0x13};
  // Seed 0, one displacement and a key count of 1 form the index, as index_of does in the perfect
  // hash tests; the remaining fields stay empty and the icon is all zero bytes.
  static constexpr embed::Entry entries[] = {{"/index.html", damaged}};
  static constexpr embed::Displacement displacements[] = {{0, 0}};
  static constexpr std::uint8_t icon[embed::icon_bytes] = {};
  static constexpr embed::EmbeddedTable data{entries, {0, displacements, 1}, {}, {}, {}, icon};
  const PageAssetTable table(data);
  EXPECT_FALSE(table.get("/index.html").has_value());
  EXPECT_EQ(table.entries().size(), 1u);
  EXPECT_TRUE(table.csp_hashes("/index.html").empty());
}

// ---- The page built into the hub --------------------------------------------------------------

TEST(PageAssetsHub, IndexHtmlIsTheBuiltPageByteForByte) {
  // The default-constructed table holds the hub's built page, the same data as
  // generated::embedded_table().
  const auto page = PageAssetTable().get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, read_bytes(fs::path(HUB_PAGE_DIST_DIR) / "index.html"));
}

TEST(PageAssetsHub, MissingPathsGiveNothing) {
  const PageAssetTable table;
  // Lookups are exact: empty text, the root, a path without the leading "/" and a wrong letter
  // case all miss.
  for (const char* path : {"/missing.js", "/assets/missing.png", "", "/", "index.html", "/INDEX.HTML"}) {
    EXPECT_FALSE(table.get(path).has_value()) << path;
  }
}

TEST(PageAssetsHub, HoldsEveryBuiltFileAndFindsNothingElse) {
  expect_table_matches_folder(PageAssetTable(), tervalune_solmere_hub::context::generated::embedded_table(),
                              HUB_PAGE_DIST_DIR);
}

TEST(PageAssetsHub, HoldsExactlyTheFourteenPageFiles) {
  // The script, style sheet and photographs carry the content hash of the page's build.
  const std::vector<std::regex> expected{
      std::regex("/index.html"),
      std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)"),
      std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)"),
      std::regex("/logo.png"),
      std::regex(R"(/assets/background1-[A-Za-z0-9_-]{8}\.jpg)"),
      std::regex(R"(/assets/background2-[A-Za-z0-9_-]{8}\.jpg)"),
      std::regex("/icons/quennet.svg"),
      std::regex("/icons/brassel.svg"),
      std::regex("/icons/lumaro.svg"),
      std::regex("/icons/quennet_nobg.svg"),
      std::regex("/icons/brassel_nobg.svg"),
      std::regex("/icons/lumaro_nobg.svg"),
      std::regex("/icons/tessina.png"),
      std::regex("/icons/vrk.png"),
  };
  const auto listed = PageAssetTable().entries();
  ASSERT_EQ(listed.size(), expected.size());
  // Each listed path must match some pattern and no pattern twice; with equal counts, every
  // pattern is matched exactly once.
  std::vector<bool> matched(expected.size(), false);
  for (const auto& entry : listed) {
    const std::string path(entry.path);
    const auto hit = std::find_if(expected.begin(), expected.end(),
                                  [&](const std::regex& pattern) { return std::regex_match(path, pattern); });
    ASSERT_NE(hit, expected.end()) << "unexpected page file " << path;
    EXPECT_FALSE(matched[hit - expected.begin()]) << "second file for the pattern of " << path;
    matched[hit - expected.begin()] = true;
  }
}

TEST(PageAssetsHub, PageImagesHaveTheirSizes) {
  // PNG width and height sit in the IHDR chunk, bytes 16 to 23, big-endian.
  const auto size_of = [](const std::vector<std::uint8_t>& png) {
    // Reads four bytes most significant first, so 00 00 01 F4 gives 500.
    const auto word = [&](std::size_t at) {
      return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
             std::uint32_t{png[at + 3]};
    };
    return std::pair{word(16), word(20)};
  };
  const PageAssetTable table;
  for (const auto& [path, side] : {std::pair{"/icons/tessina.png", 500u}, std::pair{"/icons/vrk.png", 1000u}}) {
    const auto png = table.get(path);
    ASSERT_TRUE(png.has_value()) << path;
    // Width and height end at byte 24, so shorter data cannot be read.
    ASSERT_GE(png->size(), 24u) << path;
    EXPECT_EQ(size_of(*png), std::pair(side, side)) << path;
  }
  for (const char* icon : {"/icons/quennet", "/icons/brassel", "/icons/lumaro"}) {
    // Each icon comes as two SVG files, and each must declare a 1024 by 1024 viewBox.
    for (const std::string suffix : {".svg", "_nobg.svg"}) {
      const auto svg = table.get(icon + suffix);
      ASSERT_TRUE(svg.has_value()) << icon << suffix;
      EXPECT_NE(std::string(svg->begin(), svg->end()).find(R"(viewBox="0 0 1024 1024")"), std::string::npos)
          << icon << suffix;
    }
  }
}

TEST(PageAssetsHub, PostsFeedbackToTheConfiguredAddress) {
  const std::string html = read_text(fs::path(HUB_PAGE_DIST_DIR) / "index.html");
  std::smatch match;
  // The capture keeps the "/" after the leading ".", so "./assets/x.js" becomes "/assets/x.js", a
  // table path; the URL is then searched for in double quotes, as a string literal in the script.
  ASSERT_TRUE(std::regex_search(html, match, std::regex(R"re(<script type="module"[^>]* src="\.(/[^"]+)")re")));
  const auto script = PageAssetTable().get(match[1].str());
  ASSERT_TRUE(script.has_value());
  const std::string quoted = std::string("\"") + tervalune_solmere_hub::build_settings::kFeedbackUrl + "\"";
  EXPECT_NE(std::string(script->begin(), script->end()).find(quoted), std::string::npos) << quoted;
}

TEST(PageAssetsHub, CarriesBinaryFiles) {
  const auto logo = PageAssetTable().get("/logo.png");
  ASSERT_TRUE(logo.has_value());
  ASSERT_GE(logo->size(), 8u);
  // The PNG signature holds a carriage return, a line feed and 0x1a, which a text-mode copy or a
  // line-ending change would alter.
  EXPECT_EQ(std::vector<std::uint8_t>(logo->begin(), logo->begin() + 8),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
}

TEST(PageAssetsHub, OneScriptHashOfTheModuleScriptForEveryPage) {
  // The built index.html loads its code as one module script; the hash is that of the file.
  const std::string html = read_text(fs::path(HUB_PAGE_DIST_DIR) / "index.html");
  std::smatch match;
  // This capture drops the "./", leaving a path relative to the page folder for reading the file
  // from disk.
  ASSERT_TRUE(std::regex_search(html, match, std::regex(R"(<script type="module"[^>]* src="\./([^"]+)\")")));
  const std::string expected = sha256_source(read_bytes(fs::path(HUB_PAGE_DIST_DIR) / match[1].str()));

  const PageAssetTable table;
  for (const char* page : {"/index.html", "/other.html", "/docs/index.html"}) {
    const auto hashes = table.csp_hashes(page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, framework::CspHash::Kind::Script);
    EXPECT_EQ(hashes[0].source.size(), 53u);
    EXPECT_EQ(hashes[0].source, expected) << page;
  }
}

// Uses libpng's simplified API to read the PNG as 8-bit straight RGBA with packed rows; a read
// failure or any size other than 32x32 gives an empty vector, which the size check in the test
// catches.
std::vector<std::uint8_t> decode_png_rgba(const char* file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, file) == 0) return {};
  image.format = PNG_FORMAT_RGBA;  // 8-bit, not premultiplied
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return {};
  if (image.width != 32 || image.height != 32) return {};
  return pixels;
}

TEST(PageAssetsHub, DefaultWindowIconIsThe32PixelIcon) {
  // 4096 bytes is 32 x 32 pixels of 4 bytes each, and a fixed extent makes this a compile-time
  // check.
  static_assert(decltype(tervalune_solmere_hub::context::default_window_icon())::extent == 4096);
  static_assert(tervalune_solmere_hub::context::default_window_icon_width == 32);
  static_assert(tervalune_solmere_hub::context::default_window_icon_height == 32);
  const auto expected = decode_png_rgba(HUB_ICON_PNG);
  ASSERT_EQ(expected.size(), 4096u);
  const auto icon = tervalune_solmere_hub::context::default_window_icon();
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), expected.begin()));
  // Referenced in place, not copied.
  EXPECT_EQ(icon.data(), tervalune_solmere_hub::context::generated::embedded_table().default_icon.data());
}

}  // namespace
