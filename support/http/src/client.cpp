#include "http/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "curl_handles.hpp"

namespace http {
namespace {

using detail::CurlHandle;
using detail::CurlList;
using detail::CurlText;
using detail::CurlUrl;
using detail::url_part;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error error_of(Error::Kind kind, std::string message) { return Error{kind, 0, std::move(message), {}}; }

// ---- the URL ----

// The parsed URL when it is absolute, names a host and is https; libcurl then fetches exactly
// what was checked.
std::expected<CurlUrl, Error> parse_https_url(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed) return std::unexpected(error_of(Error::Kind::InvalidUrl, "builder error: out of memory"));
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(error_of(Error::Kind::InvalidUrl,
                                    fmt::format("builder error: invalid URL ({}): {}", url, curl_url_strerror(rc))));
  }
  const CurlText host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host || *host.get() == '\0') {
    return std::unexpected(
        error_of(Error::Kind::InvalidUrl, fmt::format("builder error: URL names no host ({})", url)));
  }
  const CurlText scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || curl_strequal(scheme.get(), "https") == 0) {
    return std::unexpected(
        error_of(Error::Kind::InvalidUrl,
                 fmt::format("builder error: URL scheme is not allowed ({}): only https is fetched", url)));
  }
  return parsed;
}

// ---- the request headers ----

bool holds_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The header lines libcurl sends. A value may not hold a line break (it would start a header
// of its own), nor a name a colon; an empty value is written "Name;", libcurl's form for a
// header sent without a value ("Name:" would remove the header instead).
std::expected<CurlList, Error> header_lines(std::span<const Header> headers) {
  CurlList lines;
  for (const auto& [name, value] : headers) {
    if (name.empty() || holds_line_break(name) || holds_line_break(value) ||
        name.find_first_of(":; \t") != std::string::npos) {
      return std::unexpected(error_of(Error::Kind::InvalidHeader,
                                      fmt::format("builder error: request header `{}` cannot be sent", name)));
    }
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = curl_slist_append(lines.get(), line.c_str());
    if (extended == nullptr) {
      return std::unexpected(error_of(Error::Kind::InvalidHeader, "builder error: out of memory"));
    }
    static_cast<void>(lines.release());
    lines.reset(extended);
  }
  return lines;
}

// ---- the body ----

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  enum class Stop : std::uint8_t { None, ErrorStatus, TooLarge, Cancelled, ReceiverThrew };

  CURL* handle = nullptr;
  const BodyReceiver* receiver = nullptr;
  std::uint64_t max_body_bytes = 0;
  bool response_checked = false;
  Progress progress;
  Stop stop = Stop::None;
  std::exception_ptr thrown;
  std::string reason;  // of the latest status line
};

bool is_error_status(long status) { return status >= 400 && status <= 599; }

// Looks at the final response once its first body bytes arrive: an error status or a length
// announced above the cap stops the transfer before the receiver sees anything.
Transfer::Stop check_response(Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (is_error_status(status)) return Transfer::Stop::ErrorStatus;
  curl_off_t announced = -1;
  if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced >= 0) {
    transfer.progress.total = static_cast<std::uint64_t>(announced);
    if (*transfer.progress.total > transfer.max_body_bytes) return Transfer::Stop::TooLarge;
  }
  return Transfer::Stop::None;
}

Transfer::Stop hand_to_receiver(Transfer& transfer, std::string_view piece) {
  try {
    if ((*transfer.receiver)(piece, transfer.progress) == Flow::Cancel) return Transfer::Stop::Cancelled;
  } catch (...) {
    // An exception must not unwind through libcurl; it is thrown again once the transfer ends.
    transfer.thrown = std::current_exception();
    return Transfer::Stop::ReceiverThrew;
  }
  return Transfer::Stop::None;
}

// libcurl's write callback: a return value other than the piece's length aborts the transfer.
std::size_t receive_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length == 0) return 0;
  if (!transfer.response_checked) {
    transfer.response_checked = true;
    transfer.stop = check_response(transfer);
    if (transfer.stop != Transfer::Stop::None) return 0;
  }
  if (transfer.progress.received + length > transfer.max_body_bytes) {
    transfer.stop = Transfer::Stop::TooLarge;
    return 0;
  }
  transfer.progress.received += length;
  transfer.stop = hand_to_receiver(transfer, std::string_view(data, length));
  return transfer.stop == Transfer::Stop::None ? length : 0;
}

// The reason phrase of a status line ("HTTP/1.1 404 Not Found"): the text after the code.
// HTTP/2 and later status lines have none.
std::string reason_phrase(std::string_view status_line) {
  while (!status_line.empty() && (status_line.back() == '\n' || status_line.back() == '\r')) {
    status_line.remove_suffix(1);
  }
  const std::size_t code_start = status_line.find(' ');
  if (code_start == std::string_view::npos) return {};
  const std::size_t reason_start = status_line.find(' ', code_start + 1);
  if (reason_start == std::string_view::npos) return {};
  return std::string(status_line.substr(reason_start + 1));
}

// libcurl's header callback: one call per header line of every response, redirects and
// interim responses included; each response starts with its status line.
std::size_t receive_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) transfer.reason = reason_phrase(line);
  return line.size();
}

// ---- the request ----

void trust_configured_certificates(CURL* handle) {
  // The common convention for a private trust store; libcurl's own default bundle otherwise.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
  }
}

// libcurl's timeout: 0 is no limit; anything else at least a millisecond.
long timeout_option(std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) return 0;
  return std::max<long>(1, static_cast<long>(timeout.count()));
}

// libcurl's own speed check averages what arrived over the last seconds, so a byte now and
// then cannot hold a transfer open the way it would reset a timer of "time since the last
// byte". A limit on the whole request would fail a large body on a slow link however steadily
// it arrives; the floor fails only a transfer that has all but stopped.
void keep_above(CURL* handle, const SpeedFloor& floor) {
  if (floor.bytes_per_second == 0 || floor.period.count() <= 0) return;
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(floor.bytes_per_second));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(floor.period.count()));
}

void configure_request(CURL* handle, CURLU* url, const RequestLimits& limits, curl_slist* headers,
                       Transfer& transfer, char* error_buffer) {
  const long timeout_ms = timeout_option(limits.timeout);
  curl_easy_setopt(handle, CURLOPT_CURLU, url);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_option(limits.connect_timeout));
  keep_above(handle, limits.speed_floor);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  trust_configured_certificates(handle);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive_piece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, receive_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (headers != nullptr) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
}

Error status_error(long status, std::string reason, const std::string& url) {
  const char* side = status < 500 ? "client" : "server";
  return Error{Error::Kind::HttpStatus, status, fmt::format("HTTP status {} error ({}) for url ({})", side, status, url),
               std::move(reason)};
}

Error body_too_large(std::uint64_t max_body_bytes) {
  return error_of(Error::Kind::BodyTooLarge,
                  fmt::format("error decoding response body: the body exceeds {} bytes", max_body_bytes));
}

Error transport_error(CURLcode rc, const char* error_buffer, const std::string& url) {
  const char* reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
  const auto kind = rc == CURLE_OPERATION_TIMEDOUT ? Error::Kind::TimedOut : Error::Kind::Transport;
  return error_of(kind, fmt::format("error sending request for url ({}): {}", url, reason));
}

// The error of a transfer that one of the callbacks stopped, if one did.
std::optional<Error> stop_error(const Transfer& transfer, const std::string& url) {
  switch (transfer.stop) {
    case Transfer::Stop::None: return std::nullopt;
    case Transfer::Stop::ErrorStatus: {
      long status = 0;
      curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
      return status_error(status, transfer.reason, url);
    }
    case Transfer::Stop::TooLarge: return body_too_large(transfer.max_body_bytes);
    case Transfer::Stop::Cancelled:
    case Transfer::Stop::ReceiverThrew: break;
  }
  return error_of(Error::Kind::Cancelled, fmt::format("request for url ({}) was cancelled by its receiver", url));
}

}  // namespace

std::expected<Completed, Error> get_streamed(std::string_view url_view, const RequestLimits& limits,
                                             const BodyReceiver& receiver, std::span<const Header> headers) {
  const std::string url(url_view);
  auto parsed = parse_https_url(url);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto lines = header_lines(headers);
  if (!lines) return std::unexpected(std::move(lines).error());

  ensure_curl_initialised();
  CurlHandle handle(curl_easy_init());
  if (!handle) {
    return std::unexpected(
        error_of(Error::Kind::Transport, "error sending request: the HTTP client could not be created"));
  }

  Transfer transfer;
  transfer.handle = handle.get();
  transfer.receiver = &receiver;
  transfer.max_body_bytes = limits.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  configure_request(handle.get(), parsed->get(), limits, lines->get(), transfer, error_buffer);

  const CURLcode rc = curl_easy_perform(handle.get());
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  if (auto stopped = stop_error(transfer, url)) return std::unexpected(std::move(*stopped));
  if (rc != CURLE_OK) return std::unexpected(transport_error(rc, error_buffer, url));

  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (is_error_status(status)) return std::unexpected(status_error(status, transfer.reason, url));  // no body
  return Completed{status, transfer.progress.received, std::move(transfer.reason)};
}

std::expected<std::string, Error> get(std::string_view url, const RequestLimits& limits,
                                      std::span<const Header> headers) {
  std::string body;
  const BodyReceiver collect = [&body](std::string_view piece, const Progress& progress) {
    // The announced length is within the cap by now: one allocation for the whole body.
    if (body.empty() && progress.total) body.reserve(static_cast<std::size_t>(*progress.total));
    body.append(piece);
    return Flow::Continue;
  };
  auto completed = get_streamed(url, limits, collect, headers);
  if (!completed) return std::unexpected(std::move(completed).error());
  return body;
}

}  // namespace http
