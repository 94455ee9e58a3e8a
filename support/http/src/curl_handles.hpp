// libcurl's handles and the texts it hands out, owned; shared by the URL parser and the
// client, which fetches the very URL handle it checked.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace http::detail {

// Releases a libcurl object with the function libcurl provides for it.
template <auto release>
struct CurlRelease {
  template <class T>
  void operator()(T* object) const noexcept {
    release(object);
  }
};

using CurlHandle = std::unique_ptr<CURL, CurlRelease<curl_easy_cleanup>>;
using CurlUrl = std::unique_ptr<CURLU, CurlRelease<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CurlRelease<curl_free>>;
using CurlList = std::unique_ptr<curl_slist, CurlRelease<curl_slist_free_all>>;

// One part of a parsed URL; null when the URL has none.
inline CurlText url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return CurlText(nullptr);
  return CurlText(text);
}

}  // namespace http::detail
