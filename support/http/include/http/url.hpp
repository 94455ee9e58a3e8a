// Absolute URLs parsed by libcurl's URL parser, the same parser the client fetches with, so
// what is checked here is exactly what would be requested.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class Url {
 public:
  // The schemes a URL may have: any, or only those libcurl itself can fetch (a URL of
  // another scheme then fails to parse).
  enum class Schemes : std::uint8_t { Any, Fetchable };

  // Parses an absolute URL. The error is the parser's own text.
  static std::expected<Url, std::string> parse(std::string_view text, Schemes schemes = Schemes::Any);

  // The URL as the parser writes it back (normalised: lower-case scheme and host, "/" as the
  // path of a URL that gave none).
  const std::string& text() const { return text_; }
  // Lower case, e.g. "https".
  const std::string& scheme() const { return scheme_; }
  // Empty when the URL names none.
  const std::string& host() const { return host_; }
  // The path in its URL form (percent escapes not decoded).
  const std::string& path() const { return path_; }

  // The path's last segment in its URL form: the text after its last "/", empty when the
  // path ends with "/".
  std::string last_path_segment() const;

 private:
  std::string text_, scheme_, host_, path_;
};

}  // namespace http
