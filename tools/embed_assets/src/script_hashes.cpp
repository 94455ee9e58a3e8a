/*
 * Scans index.html for script elements with a small hand-written tokenizer and turns each one into
 * a CSP hash source. find_script_elements jumps from '<' to '<', skips comments, reads a script
 * start tag's attributes for src, and takes the raw text up to the next "</script".
 * script_hashes_of_index hashes inline text directly, or resolves src to a file under the page
 * folder and hashes its bytes. It fails on the first script that does not resolve.
 */
#include "script_hashes.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <sodium.h>

#include "dist_files.hpp"

namespace embed::tool {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  // Callers pass an at no greater than text.size(), so the subtraction cannot wrap. The prefix
  // must already be lowercase, since only the text is lowered.
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

std::size_t find_ignoring_case(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (starts_with_ignoring_case(text, at, needle)) return at;
  }
  return std::string_view::npos;
}

bool opens_script_tag(std::string_view html, std::size_t at) {
  constexpr std::string_view tag = "<script";
  if (!starts_with_ignoring_case(html, at, tag)) return false;
  const std::size_t next = at + tag.size();
  // The tag name must end here, so "<scripts>" or "<script-x>" do not count. Text that ends right
  // after "<script" does count.
  return next == html.size() || is_space(html[next]) || html[next] == '>' || html[next] == '/';
}

struct StartTag {
  std::optional<std::string> src;
  std::size_t end;  // just past '>' (or the end of the text)
};

// Reads the attributes of a start tag from `at` (just after the tag name).
StartTag read_start_tag(std::string_view html, std::size_t at) {
  StartTag tag{std::nullopt, html.size()};
  std::size_t i = at;
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    std::string name;
    // A name runs up to a space, '=', '>' or '/', and is lowered so that "SRC" matches.
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') {
      name.push_back(lower(html[i++]));
    }
    while (i < html.size() && is_space(html[i])) ++i;
    std::string value;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      // A quoted value keeps everything up to the matching quote, including spaces and '>'. An
      // unquoted value stops at a space or '>'. An unterminated quote runs to the end of the text.
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        const char quote = html[i++];
        while (i < html.size() && html[i] != quote) value.push_back(html[i++]);
        if (i < html.size()) ++i;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') value.push_back(html[i++]);
      }
    }
    // Only the first src counts. An attribute without '=' gets an empty value, so a bare "src"
    // gives an empty src.
    if (name == "src" && !tag.src) tag.src = value;
  }
  return tag;
}

// The page file a script's `src` names, relative to the page folder; nothing for a
// reference outside the folder.
std::optional<std::filesystem::path> page_relative(std::string_view src) {
  // Cuts at whichever of '?' or '#' comes first; npos is the largest size_t, so a missing one
  // never wins. "./app.js?v=2#x" becomes "./app.js".
  src = src.substr(0, std::min(src.find('?'), src.find('#')));
  if (src.find("://") != std::string_view::npos || src.starts_with("//") || src.starts_with("data:")) {
    return std::nullopt;
  }
  while (src.starts_with("./")) src.remove_prefix(2);
  while (src.starts_with("/")) src.remove_prefix(1);
  // After the leading "./" and "/" are stripped, "/x", "./x" and "x" are all "x". lexically_normal
  // then folds "a/../b" to "b"; a result that still starts with ".." leads outside the folder, and
  // an empty one names no file.
  const std::filesystem::path relative = std::filesystem::path(src).lexically_normal();
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace

std::vector<ScriptElement> find_script_elements(std::string_view html) {
  std::vector<ScriptElement> scripts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    // A comment is skipped whole, so a script inside it is not counted. An unclosed comment ends
    // the scan.
    if (html.substr(pos).starts_with("<!--")) {
      const std::size_t close = html.find("-->", pos + 4);
      if (close == std::string_view::npos) break;
      pos = close + 3;
      continue;
    }
    if (!opens_script_tag(html, pos)) {
      ++pos;
      continue;
    }
    // 7 is the length of "<script".
    const StartTag tag = read_start_tag(html, pos + 7);
    const std::size_t close = find_ignoring_case(html, tag.end, "</script");
    // Without an end tag, the inline text runs to the end of the document.
    const std::size_t text_end = close == std::string_view::npos ? html.size() : close;
    scripts.push_back(ScriptElement{tag.src, std::string(html.substr(tag.end, text_end - tag.end))});
    if (close == std::string_view::npos) break;
    // 8 is the length of "</script", and scanning resumes there; the end tag's closing '>' is then
    // passed over as ordinary text.
    pos = close + 8;
  }
  return scripts;
}

std::string sha256_source(std::span<const std::uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // The 32-byte digest encodes to 44 padded base64 characters, and the macro sizes the buffer with
  // room for the terminating NUL.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

Outcome<std::vector<std::string>> script_hashes_of_index(const std::filesystem::path& dist_root,
                                                         std::string_view index_html) {
  std::vector<std::string> sources;
  // Sources keep document order with one per element, so two identical scripts give the same
  // source twice.
  for (const ScriptElement& script : find_script_elements(index_html)) {
    if (!script.src) {
      const auto* text = reinterpret_cast<const std::uint8_t*>(script.text.data());
      sources.push_back(sha256_source({text, script.text.size()}));
      continue;
    }
    const auto relative = page_relative(*script.src);
    if (!relative) {
      return std::unexpected(Failure{"index.html loads script `" + *script.src + "` from outside the page folder"});
    }
    const std::filesystem::path file = dist_root / *relative;
    std::error_code error;
    // Checking is_regular_file first makes a directory or a missing path fail. Any failure,
    // including a read error, gets the same message below.
    auto bytes = std::filesystem::is_regular_file(file, error) ? read_file_bytes(file)
                                                               : Outcome<std::vector<unsigned char>>(std::unexpected(Failure{"not a file"}));
    if (!bytes) {
      return std::unexpected(Failure{"index.html loads script `" + *script.src + "`, which is not in the page folder"});
    }
    sources.push_back(sha256_source(bytes.value()));
  }
  return sources;
}

}  // namespace embed::tool
