#include "manifest/remote_fetch.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tervalune_solmere_hub::manifest::detail {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlText url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return CurlText(nullptr);
  return CurlText(text);
}

// Nothing when `url` is an absolute https URL with a host; else why it is not.
std::optional<std::string> check_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return "builder error: out of memory";
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return fmt::format("builder error: invalid URL ({}): {}", url, curl_url_strerror(rc));
  }
  const CurlText host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host || *host.get() == '\0') return fmt::format("builder error: URL names no host ({})", url);
  const CurlText scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  std::string scheme_text = scheme ? scheme.get() : "";
  std::transform(scheme_text.begin(), scheme_text.end(), scheme_text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme_text != "https") {
    return fmt::format("builder error: URL scheme is not allowed ({}): only https is fetched", url);
  }
  return std::nullopt;
}

struct BodySink {
  std::string bytes;
  std::size_t limit = 0;
  bool over_limit = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  if (sink->bytes.size() + length > sink->limit) {
    sink->over_limit = true;
    return 0;  // aborts the transfer
  }
  sink->bytes.append(data, length);
  return length;
}

void trust_configured_certificates(CURL* handle) {
  // The common convention for a private trust store; libcurl's own default bundle otherwise.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
  }
}

void configure_request(CURL* handle, const std::string& url, const RemoteFetchOptions& options, BodySink& sink,
                       char* error_buffer) {
  const long timeout_ms = std::max<long>(1, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  trust_configured_certificates(handle);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
}

std::string status_error(long status, const std::string& url) {
  const char* kind = status < 500 ? "client" : "server";
  return fmt::format("HTTP status {} error ({}) for url ({})", kind, status, url);
}

}  // namespace

std::variant<ResponseBody, std::string> https_get(std::string_view url_view, const RemoteFetchOptions& options) {
  const std::string url(url_view);
  if (auto invalid = check_url(url)) return std::move(*invalid);

  ensure_curl_initialised();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::string("error sending request: the HTTP client could not be created");

  BodySink sink;
  sink.limit = options.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  configure_request(handle.get(), url, options, sink, error_buffer);

  const CURLcode rc = curl_easy_perform(handle.get());
  if (sink.over_limit) {
    return fmt::format("error decoding response body: the body exceeds {} bytes", options.max_body_bytes);
  }
  if (rc != CURLE_OK) {
    const char* reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    return fmt::format("error sending request for url ({}): {}", url, reason);
  }
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) return status_error(status, url);
  return ResponseBody{std::move(sink.bytes)};
}

}  // namespace tervalune_solmere_hub::manifest::detail
