#include "http/url.hpp"

#include <curl/curl.h>

#include "curl_handles.hpp"

namespace http {
namespace {

// One part of a parsed URL; empty when the URL has none.
std::string part_of(CURLU* url, CURLUPart part) {
  const detail::CurlText text = detail::url_part(url, part);
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text, Schemes schemes) {
  detail::CurlUrl parsed(curl_url());
  if (!parsed) return std::unexpected(std::string("out of memory"));
  const std::string owned(text);
  // Whether a URL of any scheme may be fetched is otherwise the caller's decision.
  const unsigned int flags = schemes == Schemes::Any ? CURLU_NON_SUPPORT_SCHEME : 0;
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), flags);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  Url url;
  url.text_ = part_of(parsed.get(), CURLUPART_URL);
  url.scheme_ = part_of(parsed.get(), CURLUPART_SCHEME);
  url.host_ = part_of(parsed.get(), CURLUPART_HOST);
  url.path_ = part_of(parsed.get(), CURLUPART_PATH);
  return url;
}

std::string Url::last_path_segment() const {
  const auto slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

}  // namespace http
