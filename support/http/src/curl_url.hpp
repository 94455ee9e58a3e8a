// libcurl's URL handle and the texts it hands out, owned; shared by the URL parser and the
// client, which fetches the very handle it checked.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace http::detail {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// One part of a parsed URL; null when the URL has none.
inline CurlText url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return CurlText(nullptr);
  return CurlText(text);
}

}  // namespace http::detail
