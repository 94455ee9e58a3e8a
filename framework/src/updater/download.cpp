// Downloading a release's artifact into memory, then checking its signature.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <http/client.hpp>

#include "internal.hpp"

namespace framework::updater {
namespace {

constexpr std::string_view kArtifactMediaType = "application/octet-stream";

bool names_equal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The release's headers, with Accept: application/octet-stream unless one of them sets Accept.
std::vector<Header> request_headers(const std::vector<Header>& configured) {
  std::vector<Header> headers = configured;
  const bool has_accept = std::ranges::any_of(configured, [](const Header& h) { return names_equal(h.first, "Accept"); });
  if (!has_accept) headers.emplace_back("Accept", kArtifactMediaType);
  return headers;
}

// For a status line without a reason phrase (HTTP/2 and later have none).
std::string_view standard_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Error status_failure(long status, std::string_view reason) {
  if (reason.empty()) reason = standard_reason(status);
  const std::string status_text = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
  return Error{Error::Kind::Download, fmt::format("Download request failed with status: `{}`", status_text)};
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Below this the room comes from the heap, whose neighbours the hint would touch too; above it
// the allocator maps the room for itself.
constexpr std::size_t kHugePageRoomBytes = 64u << 20;

// Filling hundreds of megabytes of fresh memory costs one page fault per 4 KiB page, and on a
// virtual machine each of those is slow: for a large artifact the copying into the body took
// longer than receiving it. With huge pages the same room faults in 2 MiB at a time. The
// kernel may ignore the hint; nothing depends on it but speed.
void prefer_huge_pages(std::vector<std::uint8_t>& body) {
  if (body.capacity() < kHugePageRoomBytes) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + body.capacity()) & ~(page - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A body at least this large is hashed on a thread of its own.
constexpr std::size_t kHashAlongsideBytes = 1u << 20;

// Feeds the signature check from a second thread that follows the body as it fills, so that
// on a fast link the digest of a large artifact does not slow the receiving thread down. It
// reads only bytes below the published length, inside room reserved up front that does not
// move while it follows; before the body would outgrow that room, stop() hands the hashing
// back to the receiving thread.
class HashAlongside {
 public:
  explicit HashAlongside(detail::SignatureCheck& check) : check_(check) {}
  HashAlongside(const HashAlongside&) = delete;
  HashAlongside& operator=(const HashAlongside&) = delete;
  ~HashAlongside() { stop(); }

  void follow(const std::uint8_t* room) {
    room_ = room;
    worker_ = std::thread([this] { hash_until_stopped(); });
  }
  bool following() const { return worker_.joinable(); }

  // The first `length` bytes of the room are in place.
  void publish(std::size_t length) {
    {
      const std::lock_guard lock(mutex_);
      published_ = length;
    }
    wake_.notify_one();
  }

  // Returns once every published byte is hashed and the thread has ended.
  void stop() {
    if (!worker_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

 private:
  void hash_until_stopped() {
    std::size_t hashed = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return published_ > hashed || stopping_; });
      const std::size_t upto = published_;
      if (upto == hashed) return;  // stopping, and nothing left
      lock.unlock();
      check_.add({room_ + hashed, upto - hashed});
      hashed = upto;
      lock.lock();
    }
  }

  detail::SignatureCheck& check_;
  const std::uint8_t* room_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t published_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> download(const Release& release, const PieceCallback& on_piece,
                                                         const FinishedCallback& on_finished) {
  std::vector<std::uint8_t> body;
  detail::SignatureCheck signature_check(release.pubkey, release.signature);
  HashAlongside hash_alongside(signature_check);
  const http::BodyReceiver keep = [&](std::string_view piece, const http::Progress& progress) {
    if (body.empty() && progress.total) {
      body.reserve(static_cast<std::size_t>(*progress.total));
      prefer_huge_pages(body);
      if (body.capacity() >= kHashAlongsideBytes) hash_alongside.follow(body.data());
    }
    if (on_piece) on_piece(piece.size(), progress.total);
    // Growing past the reserved room moves the body: the follower must be done with it first.
    if (body.size() + piece.size() > body.capacity()) hash_alongside.stop();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
    body.insert(body.end(), bytes, bytes + piece.size());
    if (hash_alongside.following()) {
      hash_alongside.publish(body.size());
    } else {
      signature_check.add({bytes, piece.size()});
    }
    return http::Flow::Continue;
  };
  const http::RequestLimits limits = detail::request_limits(release.limits, kMaxArtifactBytes);
  const std::vector<Header> headers = request_headers(release.headers);

  auto completed = http::get_streamed(release.download_url, limits, keep, headers);
  hash_alongside.stop();
  if (!completed) {
    const http::Error& error = completed.error();
    if (error.kind == http::Error::Kind::HttpStatus) return std::unexpected(status_failure(error.status, error.reason));
    return std::unexpected(Error{Error::Kind::Download, error.message});
  }
  if (!is_success(completed->status)) return std::unexpected(status_failure(completed->status, completed->reason));

  if (on_finished) on_finished();
  if (auto verified = signature_check.finish(body); !verified) {
    return std::unexpected(std::move(verified).error());
  }
  return body;
}

}  // namespace framework::updater
