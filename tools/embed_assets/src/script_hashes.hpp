// The content-security hash of the entry page's scripts.
//
// What is hashed, for each <script> element of index.html in document order (elements
// inside HTML comments do not count):
//   - an element with a `src` attribute: the bytes of the page file it names (relative to
//     the page folder; "./x", "/x" and "x" name the same file; a query or fragment is
//     ignored). The built page loads its code this way, as one module script;
//   - any other element: its inline text, exactly as written between the start tag and the
//     end tag (no trimming, no decoding), which is the text a browser hashes.
// Each gives one script source 'sha256-<base64 of the SHA-256 digest>', 53 characters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.hpp"

namespace embed::tool {

struct ScriptElement {
  std::optional<std::string> src;
  std::string text;
};

std::vector<ScriptElement> find_script_elements(std::string_view html);

// 'sha256-…' with the quotes. Call only after sodium_init().
std::string sha256_source(std::span<const std::uint8_t> bytes);

// One source per script element of `index_html`; fails when a `src` names no file of the
// page folder (or a file elsewhere), so that a broken page never builds.
Outcome<std::vector<std::string>> script_hashes_of_index(const std::filesystem::path& dist_root,
                                                         std::string_view index_html);

}  // namespace embed::tool
