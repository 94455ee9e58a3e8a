// A small HTTPS client on libcurl, shared by everything the hub fetches: the remote catalogue
// now, release documents, artifacts and the hub's own updates later.
//
// Every request is an HTTPS GET: plain http (also as a redirect target) is refused, the
// peer's certificate and host name are verified (against SSL_CERT_FILE / SSL_CERT_DIR when
// they are set), the request runs under time limits (on the whole, on the connection, and a
// floor under its speed), and the body is capped. The
// body either arrives piece by piece at a receiver, which sees the running byte count and may
// cancel, or is collected in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace http {

// A request header: name and value, sent as they are.
using Header = std::pair<std::string, std::string>;

// The slowest a transfer may go: it fails once fewer than `bytes_per_second` have arrived per
// second, on average, for `period` on end. A single byte now and then does not keep such a
// transfer alive. Either part zero: no floor.
struct SpeedFloor {
  std::uint32_t bytes_per_second = 0;
  std::chrono::seconds period{0};

  friend bool operator==(const SpeedFloor&, const SpeedFloor&) = default;
};

struct RequestLimits {
  // For the whole request: name lookup, connection, TLS, redirects and the body. Zero: no
  // limit.
  std::chrono::milliseconds timeout{30'000};
  // For making the connection: name lookup, TCP and TLS. Zero: libcurl's own (300 seconds).
  std::chrono::milliseconds connect_timeout{0};
  // From the request's sending on, however long it has run as a whole: the wait for the
  // response counts too, the making of the connection does not (connect_timeout bounds that).
  // The error is a TimedOut one, with libcurl's text.
  SpeedFloor speed_floor{};
  // A body above this is refused: before any of it is received when the response announces
  // its length, else as soon as the received bytes go past it.
  std::uint64_t max_body_bytes = 32u * 1024u * 1024u;
};

struct Error {
  enum class Kind : std::uint8_t {
    InvalidUrl,    // does not parse, names no host, or is not https
    InvalidHeader, // a request header name is empty or either part holds a line break
    Transport,     // connection, TLS or transfer failure
    TimedOut,      // a time limit ran out
    HttpStatus,    // the final response has a status from 400 to 599
    BodyTooLarge,  // the body is above max_body_bytes
    Cancelled,     // the receiver asked to stop
  };
  Kind kind = Kind::Transport;
  long status = 0;      // the response status of an HttpStatus error, else 0
  std::string message;  // the whole human-readable text
  std::string reason;   // the reason phrase of an HttpStatus error's status line, if it had one

  friend bool operator==(const Error&, const Error&) = default;
};

// How far the body has come.
struct Progress {
  std::uint64_t received = 0;          // bytes received so far, this piece included
  std::optional<std::uint64_t> total;  // the announced length (Content-Length), when known
};

enum class Flow : std::uint8_t { Continue, Cancel };

// Receives each piece of the body (bytes, not text) in order, as soon as it arrives. Returning
// Flow::Cancel stops the transfer; it then ends with a Cancelled error. An exception it throws
// also stops the transfer and then reaches the caller.
using BodyReceiver = std::function<Flow(std::string_view piece, const Progress& progress)>;

struct Completed {
  long status = 0;               // the final response status
  std::uint64_t body_bytes = 0;  // bytes handed to the receiver
  std::string reason;            // the reason phrase of its status line; empty when it had none
};

// GETs `url` and streams the body of the final response to `receiver`. The receiver sees no
// byte of an error response (400-599) nor of a body known in advance to be above the cap.
// `headers` are sent with every request of the transfer, in place of libcurl's own of the same
// name. Runs on the calling thread; so does the receiver.
std::expected<Completed, Error> get_streamed(std::string_view url, const RequestLimits& limits,
                                             const BodyReceiver& receiver, std::span<const Header> headers = {});

// GETs `url` and returns the whole body of the final response.
std::expected<std::string, Error> get(std::string_view url, const RequestLimits& limits,
                                      std::span<const Header> headers = {});

}  // namespace http
