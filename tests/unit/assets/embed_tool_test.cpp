/*
 * Tests the asset-embedding tool from its parts to the finished program: finding script elements
 * in a page, turning scripts into CSP hash sources, writing bytes and namespaces as C++ source
 * text, and decoding the 32x32 default window icon. The last group runs the built tool through the
 * shell on the fixture page folder and icon. It checks that equal input gives equal output, and
 * that each bad argument gives a message, an exit code and no output file.
 */
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "assets_test_support.hpp"
#include "generate.hpp"
#include "icon.hpp"
#include "script_hashes.hpp"
#include "source_writer.hpp"

namespace {

namespace fs = std::filesystem;
using assets_test::bytes_of;
using assets_test::read_text;
using assets_test::TempDir;
using assets_test::write_file;
using namespace embed::tool;

class EmbedScriptHash : public ::testing::Test {
 protected:
  // libsodium must be set up before hashing; sodium_init gives 1 rather than 0 when it is already
  // set up, and a negative value only on failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

// ---- Script elements of index.html ----------------------------------------------------------

struct ScriptCase {
  const char* name;
  std::string html;
  // Listed in page order; src is std::nullopt for an inline script, whose text is compared
  // exactly, whitespace included.
  std::vector<ScriptElement> expected;
};

class EmbedScriptElements : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(EmbedScriptElements, ReadsSourceAndInlineText) {
  const auto found = find_script_elements(GetParam().html);
  ASSERT_EQ(found.size(), GetParam().expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].src, GetParam().expected[i].src) << i;
    EXPECT_EQ(found[i].text, GetParam().expected[i].text) << i;
  }
}

// Covers quoting styles and tag case, a closing tag inside an attribute value, scripts inside HTML
// comments, tag names that merely contain "script", and a script left open to the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Html, EmbedScriptElements,
    ::testing::Values(
        ScriptCase{"ViteModuleScript",
                   R"(<head><script type="module" crossorigin src="./assets/index-DjKdB5Tf.js"></script></head>)",
                   {{"./assets/index-DjKdB5Tf.js", ""}}},
        ScriptCase{"InlineTextKeptExactly", "<script>\n  let a = 1;\n</script>", {{std::nullopt, "\n  let a = 1;\n"}}},
        ScriptCase{"UpperCaseTagsAndSingleQuotes", "<SCRIPT SRC='a.js'></SCRIPT>", {{"a.js", ""}}},
        ScriptCase{"UnquotedSource", "<script src=a.js defer></script>", {{"a.js", ""}}},
        ScriptCase{"ClosingTagInsideAttributeValue", R"(<script data-x="</script>">x()</script>)",
                   {{std::nullopt, "x()"}}},
        ScriptCase{"CommentedOutScriptIgnored", "<!-- <script>old()</script> --><script>now()</script>",
                   {{std::nullopt, "now()"}}},
        ScriptCase{"SimilarTagNamesIgnored", "<scripts>no</scripts><noscript>no</noscript>", {}},
        ScriptCase{"TwoScriptsInOrder", "<script src=\"/a.js\"></script><script>b()</script>",
                   {{"/a.js", ""}, {std::nullopt, "b()"}}},
        ScriptCase{"UnclosedScriptRunsToTheEnd", "<script>tail()", {{std::nullopt, "tail()"}}},
        ScriptCase{"NoScripts", "<html><body><div id=\"root\"></div></body></html>", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmbedScriptHash, Sha256SourceHasTheCspForm) {
  // SHA-256("abc") from FIPS 180-2, in base64.
  const std::string source = sha256_source(bytes_of("abc"));
  EXPECT_EQ(source, "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The 53 characters are the 8 of the opening quote and "sha256-", the 44 of base64 for the
  // 32-byte digest, and the closing quote.
  EXPECT_EQ(source.size(), 53u);
}

TEST_F(EmbedScriptHash, ExternalScriptIsHashedFromThePageFile) {
  TempDir dist;
  write_file(dist.path() / "assets/app.js", "console.log(1);\n");
  const std::string expected = sha256_source(bytes_of("console.log(1);\n"));
  // With a "./" or "/" prefix, with neither, or with a query and fragment, each src must lead to
  // the same file and so give the same single hash.
  for (const std::string src : {"./assets/app.js", "/assets/app.js", "assets/app.js", "assets/app.js?v=2#x"}) {
    const auto hashes = script_hashes_of_index(dist.path(), "<script type=\"module\" src=\"" + src + "\"></script>");
    ASSERT_TRUE(hashes.has_value()) << src << ": " << hashes.error().message;
    EXPECT_EQ(hashes.value(), std::vector<std::string>{expected}) << src;
  }
}

TEST_F(EmbedScriptHash, InlineScriptIsHashedFromItsText) {
  TempDir dist;
  const auto hashes = script_hashes_of_index(dist.path(), "<script>\n  go();\n</script>");
  ASSERT_TRUE(hashes.has_value());
  EXPECT_EQ(hashes.value(), std::vector<std::string>{sha256_source(bytes_of("\n  go();\n"))});
}

// outside.js exists but lies above the page folder dist/page; it, remote and protocol-relative
// URLs, and files that are not there must all give an error instead of a hash list.
TEST_F(EmbedScriptHash, ScriptOutsideThePageFolderFails) {
  TempDir dist;
  write_file(dist.path() / "page/index.html", "");
  write_file(dist.path() / "outside.js", "x");
  for (const std::string src : {"../outside.js", "https://example.com/a.js", "//cdn/a.js", "missing.js", "assets"}) {
    const auto hashes = script_hashes_of_index(dist.path() / "page", "<script src=\"" + src + "\"></script>");
    EXPECT_FALSE(hashes.has_value()) << src;
  }
}

// ---- The generated source's literals --------------------------------------------------------

TEST(EmbedBytesLiteral, EscapesEverythingThatIsNotPlainText) {
  const std::vector<std::uint8_t> bytes{'a', '"', '\\', '?', '?', '=', 0, '7', 0x7f, 0xff, '\n'};
  EXPECT_EQ(bytes_literal(bytes, "", 1000), R"("a\"\\\?\?=\0007\177\377\012")");
}

TEST(EmbedBytesLiteral, BreaksLongDataIntoAdjacentLiterals) {
  const std::vector<std::uint8_t> bytes(25, 'x');
  // With a width of 10 the 25 bytes split into pieces of 10, 10 and 5, each on its own line behind
  // the indent; the compiler joins adjacent literals back together.
  EXPECT_EQ(bytes_literal(bytes, "  ", 10), "  \"xxxxxxxxxx\"\n  \"xxxxxxxxxx\"\n  \"xxxxx\"");
}

TEST(EmbedNamespaceName, AcceptsOnlyIdentifiersJoinedByScopes) {
  EXPECT_TRUE(is_namespace_name("assets_fixture"));
  EXPECT_TRUE(is_namespace_name("tervalune_solmere_hub::context::generated"));
  for (const char* bad : {"", "::a", "a::", "a:::b", "1abc", "a-b", "a b", "a::b;c"}) {
    EXPECT_FALSE(is_namespace_name(bad)) << bad;
  }
}

// ---- The default window icon ----------------------------------------------------------------

void save_png(const fs::path& file, int size, bool alpha) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, size, size);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows can be padded, so pixels are addressed through the rowstride rather than size times
  // channels.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      guchar* p = pixels + y * stride + x * channels;
      p[0] = static_cast<guchar>(x * 7);
      p[1] = static_cast<guchar>(y * 5);
      p[2] = 200;
      if (alpha) p[3] = static_cast<guchar>(100 + x);
    }
  }
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

TEST(EmbedIcon, MatchesTheCommittedPatternWithStraightAlpha) {
  // fixture_icon.png was written by ImageMagick from raw RGBA bytes following this formula.
  const auto icon = decode_icon(FIXTURE_ICON);
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) {
      const std::size_t at = (y * 32 + x) * 4;
      // Alpha stays between 64 and 255, so any premultiplying would change the colours; (31,31),
      // for example, must be 248, 248, 248 with alpha 64 + 310 % 192 = 182.
      const std::array<std::uint8_t, 4> expected{static_cast<std::uint8_t>(8 * x), static_cast<std::uint8_t>(8 * y),
                                                 static_cast<std::uint8_t>(4 * (x + y)),
                                                 static_cast<std::uint8_t>(64 + (7 * x + 3 * y) % 192)};
      for (std::size_t c = 0; c < 4; ++c) ASSERT_EQ(icon.value()[at + c], expected[c]) << x << "," << y << " c" << c;
    }
  }
}

TEST(EmbedIcon, OpaqueImageGetsFullAlpha) {
  TempDir dir;
  save_png(dir.path() / "rgb.png", 32, false);
  const auto icon = decode_icon(dir.path() / "rgb.png");
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  // The source PNG has no alpha channel, so the decoder must fill in 255 while keeping the
  // colours.
  EXPECT_EQ(icon.value()[0 * 4 + 3], 255);
  EXPECT_EQ(icon.value()[(31 * 32 + 31) * 4 + 0], 31 * 7);
  EXPECT_EQ(icon.value()[(31 * 32 + 31) * 4 + 1], 31 * 5);
  EXPECT_EQ(icon.value()[(31 * 32 + 31) * 4 + 3], 255);
}

TEST(EmbedIcon, RefusesOtherSizesAndNonImages) {
  TempDir dir;
  save_png(dir.path() / "small.png", 16, true);
  write_file(dir.path() / "text.png", "not a png");
  EXPECT_FALSE(decode_icon(dir.path() / "small.png").has_value());
  EXPECT_FALSE(decode_icon(dir.path() / "text.png").has_value());
  EXPECT_FALSE(decode_icon(dir.path() / "missing.png").has_value());
}

// ---- The embedder as a program -----------------------------------------------------------------

struct ToolRun {
  int exit_code;
  std::string errors;
};

// Single quotes keep arguments with spaces whole; standard output is dropped and standard error
// goes to stderr.txt in the scratch folder, overwritten on each run and returned as text.
ToolRun run_tool(const TempDir& scratch, const std::vector<std::string>& args) {
  std::string command = "'" + std::string(EMBED_ASSETS_TOOL) + "'";
  for (const auto& arg : args) command += " '" + arg + "'";
  const fs::path errors = scratch.path() / "stderr.txt";
  command += " >/dev/null 2>'" + errors.string() + "'";
  const int status = std::system(command.c_str());
  // -1 when the tool did not exit normally, as when it is killed by a signal.
  return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(errors)};
}

TEST(EmbedAssetsTool, WritesTheSameSourceForTheSameInput) {
  TempDir out;
  const fs::path first = out.path() / "first.cpp";
  // This folder does not exist yet, so a zero exit shows the tool creates it.
  const fs::path second = out.path() / "nested/second.cpp";
  ASSERT_EQ(run_tool(out, {FIXTURE_DIST, FIXTURE_ICON, first.string(), "a::b"}).exit_code, 0);
  ASSERT_EQ(run_tool(out, {FIXTURE_DIST, FIXTURE_ICON, second.string(), "a::b"}).exit_code, 0);
  const std::string text = read_text(first);
  EXPECT_EQ(text, read_text(second));
  EXPECT_NE(text.find("namespace a::b {"), std::string::npos);
  EXPECT_NE(text.find("const embed::EmbeddedTable& embedded_table()"), std::string::npos);
  EXPECT_FALSE(fs::exists(out.path() / "first.cpp.tmp"));
}

TEST(EmbedAssetsTool, ReportsBadInputAndWritesNothing) {
  TempDir scratch;
  TempDir no_index;
  write_file(no_index.path() / "about.html", "<p>about</p>");
  TempDir bad_script;
  write_file(bad_script.path() / "index.html", "<script src=\"./assets/gone.js\"></script>");
  const std::string output = (scratch.path() / "out.cpp").string();
  const std::string missing = (scratch.path() / "missing").string();

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // The first case lacks the namespace argument and gets the usage text with exit code 2; every
  // other case gets exit code 1.
  const std::vector<Case> cases{
      {{FIXTURE_DIST, FIXTURE_ICON, output}, 2, "usage: embed_assets"},
      {{missing, FIXTURE_ICON, output, "ns"}, 1, "does not exist or is not a folder"},
      {{no_index.path().string(), FIXTURE_ICON, output, "ns"}, 1, "has no index.html"},
      {{bad_script.path().string(), FIXTURE_ICON, output, "ns"}, 1, "which is not in the page folder"},
      {{FIXTURE_DIST, FIXTURE_DIST "/img/dot.png", output, "ns"}, 1, "not 32x32"},
      {{FIXTURE_DIST, FIXTURE_ICON, output, "not a namespace"}, 1, "is not a C++ namespace name"},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_tool(scratch, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.message;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    // All cases share one output path, so a file left behind by any failed run would show up here.
    EXPECT_FALSE(fs::exists(output)) << c.message;
  }
}

}  // namespace
