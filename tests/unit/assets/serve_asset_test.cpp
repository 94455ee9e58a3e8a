/*
 * Tests framework::serve_asset and framework::mime_type_for against two asset sources. One is the
 * page asset table built from the embedded fixture table, whose served bytes are compared with the
 * matching files under FIXTURE_DIST. The other is an in-memory map that records each path it is
 * asked for. A process-wide log capture is drained before each serve call and read again after it,
 * so each case can check whether exactly one debug line about falling back to index.html was
 * written. Parameterized cases cover request spelling, page and folder resolution, the fallback
 * and the extension-to-MIME mapping.
 */
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets_test_support.hpp"
#include "context/page_assets.hpp"
#include "framework/assets.hpp"
#include "trace/trace.hpp"

namespace assets_fixture {
// Only declared here; fixture_table wraps the table it returns in a PageAssetTable.
const embed::EmbeddedTable& embedded_table();
}

namespace {

namespace fs = std::filesystem;
using tervalune_solmere_hub::context::PageAssetTable;

// Lines written by the logger, captured once for the whole test program.
class CapturedLog {
 public:
  // The function-local static installs the receiver once, on first use, and keeps it for the rest
  // of the program, so tests drain it with take() rather than creating a new capture.
  static CapturedLog& instance() {
    static CapturedLog log;
    return log;
  }
  // Hands back every captured line and leaves the buffer empty in one locked step, so a line
  // logged meanwhile lands in this batch or the next, never in neither.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  CapturedLog() {
    // The Debug filter is needed because the fallback message is logged at DEBUG level. Capturing
    // this is valid because the instance is a static that lives until program exit.
    trace::install_receiver(trace::Filter::at(trace::Level::Debug), trace::FormatOptions{false},
                            [this](std::string_view line) {
                              // The receiver may run on another thread than take(), so both sides
                              // lock the same mutex.
                              std::lock_guard lock(mutex_);
                              lines_.emplace_back(line);
                            });
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Built once on first use and shared by every parameterized case.
const PageAssetTable& fixture_table() {
  static const PageAssetTable table(assets_fixture::embedded_table());
  return table;
}

// Drops the leading '/' so operator/ appends a relative part instead of replacing the base with an
// absolute path. For example, "/assets/app.js" becomes FIXTURE_DIST/assets/app.js. The path must
// not be empty.
std::vector<std::uint8_t> fixture_file(const std::string& path) {
  return assets_test::read_bytes(fs::path(FIXTURE_DIST) / path.substr(1));
}

// One request: the text asked for, the stored path that must answer it, its MIME type, and whether
// that answer is the index fallback, which logs one line.
struct ServeCase {
  const char* request;
  const char* served_path;
  const char* mime;
  bool falls_back;
};

class ServeAsset : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeAsset, AnswersFromTheTable) {
  const ServeCase& c = GetParam();
  // Discards lines left by earlier tests so that only this request's output is counted below.
  CapturedLog::instance().take();
  const auto served = framework::serve_asset(fixture_table(), c.request);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path, c.served_path);
  EXPECT_EQ(served->mime_type, c.mime);
  EXPECT_EQ(served->bytes, fixture_file(c.served_path));

  const auto lines = CapturedLog::instance().take();
  if (c.falls_back) {
    ASSERT_EQ(lines.size(), 1u);
    // Built from the raw request. For "/img/missing.png" this is "Asset `/img/missing.png` not
    // found; fallback to index.html". It is searched for with find because the logged line also
    // carries the level and other formatting.
    const std::string expected = std::string("Asset `") + c.request + "` not found; fallback to index.html";
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
  } else {
    EXPECT_TRUE(lines.empty());
  }
}

// The empty request, "/" and names without a leading slash resolve like their slashed forms, and
// an extensionless name resolves to a .html page or a folder index. "//foo" is not collapsed to
// "/foo" and falls back.
INSTANTIATE_TEST_SUITE_P(
    Requests, ServeAsset,
    ::testing::Values(ServeCase{"", "/index.html", "text/html", false},
                      ServeCase{"/", "/index.html", "text/html", false},
                      ServeCase{"/index.html", "/index.html", "text/html", false},
                      ServeCase{"index.html", "/index.html", "text/html", false},
                      ServeCase{"/foo", "/foo.html", "text/html", false},
                      ServeCase{"foo", "/foo.html", "text/html", false},
                      ServeCase{"/foo.html", "/foo.html", "text/html", false},
                      ServeCase{"/docs", "/docs/index.html", "text/html", false},
                      ServeCase{"/docs/", "/docs/index.html", "text/html", false},
                      ServeCase{"/assets/app.js", "/assets/app.js", "text/javascript", false},
                      ServeCase{"/assets/style.css", "/assets/style.css", "text/css", false},
                      ServeCase{"/img/dot.png", "/img/dot.png", "image/png", false},
                      ServeCase{"/empty.txt", "/empty.txt", "text/plain", false},
                      ServeCase{"/assets/missing.js", "/index.html", "text/html", true},
                      ServeCase{"/img/missing.png", "/index.html", "text/html", true},
                      ServeCase{"/catalogue/quennet", "/index.html", "text/html", true},
                      ServeCase{"//foo", "/index.html", "text/html", true}),
    [](const auto& info) { return assets_test::name_of(info.index, info.param.request); });

// An in-memory table for the cases the generated ones cannot show.
using Files = std::map<std::string, std::string>;

// Only get serves data; entries and csp_hashes return empty lists.
class MapAssets : public framework::Assets {
 public:
  explicit MapAssets(Files files) : files_(std::move(files)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    // Each lookup is recorded in call order, misses included, so a test can check which candidate
    // paths were tried and in what order.
    asked_.emplace_back(path);
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
  }
  std::vector<framework::AssetEntry> entries() const override { return {}; }
  std::vector<framework::CspHash> csp_hashes(std::string_view) const override { return {}; }
  // Mutable so the const get can append, and public so tests can read it directly.
  mutable std::vector<std::string> asked_;

 private:
  Files files_;
};

// Only the index exists, so "/guide" misses three candidates before the fallback succeeds.
TEST(ServeAssetRules, TriesTheCandidatesInOrder) {
  const MapAssets assets(Files{{"/index.html", "index"}});
  CapturedLog::instance().take();
  const auto served = framework::serve_asset(assets, "/guide");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(assets.asked_,
            (std::vector<std::string>{"/guide", "/guide.html", "/guide/index.html", "/index.html"}));
}

// When all three exist, the sibling .html page wins over the folder index.
TEST(ServeAssetRules, PageBeforeFolderIndex) {
  const MapAssets assets(Files{{"/index.html", "index"}, {"/guide.html", "page"}, {"/guide/index.html", "folder"}});
  const auto served = framework::serve_asset(assets, "/guide");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path, "/guide.html");
}

TEST(ServeAssetRules, NothingWhenIndexIsMissingToo) {
  const MapAssets assets(Files{{"/other.html", "other"}});
  CapturedLog::instance().take();
  EXPECT_FALSE(framework::serve_asset(assets, "/missing.js").has_value());
  // The empty request and "/" name /index.html directly, so their miss is not a fallback and
  // writes no log line.
  EXPECT_FALSE(framework::serve_asset(assets, "").has_value());
  EXPECT_FALSE(framework::serve_asset(assets, "/").has_value());
  EXPECT_EQ(CapturedLog::instance().take().size(), 1u);  // only the fallback of the first request
}

// A path and the MIME type its extension must map to.
struct MimeCase {
  const char* path;
  const char* mime;
};

class ServeAssetMime : public ::testing::TestWithParam<MimeCase> {};

// The mapping depends only on the path text, so no asset table is needed.
TEST_P(ServeAssetMime, FollowsTheExtension) { EXPECT_EQ(framework::mime_type_for(GetParam().path), GetParam().mime); }

// The extension is matched without regard to case (INDEX.HTM, photo.JPEG), and only the last one
// counts (archive.tar.unknown). A dot inside a folder name is not an extension (/dir.d/file), and
// the empty path gets application/octet-stream.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServeAssetMime,
    ::testing::Values(MimeCase{"/index.html", "text/html"}, MimeCase{"/INDEX.HTM", "text/html"},
                      MimeCase{"/assets/index-DySgeKnR.js", "text/javascript"},
                      MimeCase{"/assets/worker.mjs", "text/javascript"},
                      MimeCase{"/assets/index-C2g45eBG.css", "text/css"},
                      MimeCase{"/assets/background1-DSa_vyh7.jpg", "image/jpeg"},
                      MimeCase{"/photo.JPEG", "image/jpeg"}, MimeCase{"/icons/lumaro.svg", "image/svg+xml"},
                      MimeCase{"/icons/vrk.png", "image/png"}, MimeCase{"/favicon.ico", "image/vnd.microsoft.icon"},
                      MimeCase{"/a.webp", "image/webp"}, MimeCase{"/f.woff2", "font/woff2"},
                      MimeCase{"/data.json", "application/json"}, MimeCase{"/m.wasm", "application/wasm"},
                      MimeCase{"/notes.txt", "text/plain"}, MimeCase{"/no-extension", "application/octet-stream"},
                      MimeCase{"/dir.d/file", "application/octet-stream"},
                      MimeCase{"/archive.tar.unknown", "application/octet-stream"},
                      MimeCase{"", "application/octet-stream"}),
    [](const auto& info) { return assets_test::name_of(info.index, info.param.path); });

}  // namespace
