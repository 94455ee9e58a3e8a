// The shared HTTPS client against real loopback servers: answers, refused URLs and redirects,
// certificate checks, the body cap, the time limits, and the piece-by-piece receiver.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "files.hpp"
#include "http/client.hpp"
#include "loopback_servers.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::binary_body;
using test_support::TlsTestServer;

// A 20-second limit and a 64 MiB cap (67,108,864 bytes), far above any body or delay in these
// tests, so neither limit decides their outcome.
constexpr http::RequestLimits kGenerous{.timeout = 20s, .max_body_bytes = 64u * 1024u * 1024u};

// A plain-HTTP server whose one page "/c" counts the requests that reach it, to show that
// nothing was ever asked of it.
struct CountingPlainServer {
  // The page is registered before start() so that it can be served from the first request on.
  CountingPlainServer() {
    server.server().Get("/c", [this](const httplib::Request&, httplib::Response& res) {
      // Atomic because the server's threads increment it while the test reads it.
      requests.fetch_add(1);
      res.set_content("plain", "text/plain");
    });
    server.start();
  }
  std::atomic<int> requests{0};  // before the server, which counts into it until it stops
  test_support::PlainTestServer server;
};

// What a receiver saw.
struct Seen {
  // Pieces and progress are appended together, so the same index in both refers to the same call
  // of the receiver.
  std::vector<std::string> pieces;
  std::vector<http::Progress> progress;

  // Joins the pieces in the order they arrived, for comparison with the whole body.
  std::string joined() const {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
  }
};

// A receiver that keeps every piece and cancels once `cancel_after` pieces have arrived.
http::BodyReceiver keep_into(Seen& seen, std::optional<std::size_t> cancel_after = std::nullopt) {
  // Seen is captured by reference, so it has to outlive the request.
  return [&seen, cancel_after](std::string_view piece, const http::Progress& progress) {
    seen.pieces.emplace_back(piece);
    seen.progress.push_back(progress);
    // With cancel_after 2, the second piece returns Cancel, because the count is checked after the
    // piece is stored.
    if (cancel_after && seen.pieces.size() >= *cancel_after) return http::Flow::Cancel;
    return http::Flow::Continue;
  };
}

// How the server sends a body: with Content-Length, or chunked without announcing a length.
enum class Framing { Announced, Chunked };

// Registers `path` on the server, sending `body` with a length header or in pieces of at most
// `chunk` bytes.
void serve_body(httplib::SSLServer& server, const std::string& path, const std::string& body, Framing framing,
                std::size_t chunk = 16 * 1024) {
  if (framing == Framing::Announced) {
    // set_content sends a Content-Length header, so the client knows the total before the body
    // arrives.
    server.Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    return;
  }
  // With a content provider the response is chunked and announces no length.
  server.Get(path, [body, chunk](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [body, chunk](std::size_t offset, httplib::DataSink& sink) {
                                       // The offset counts the bytes sent so far; once it reaches
                                       // the end of the body, the response is finished.
                                       if (offset >= body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       // A 5001-byte body with 1000-byte chunks is sent as five
                                       // 1000-byte pieces and then one byte.
                                       const std::size_t length = std::min(chunk, body.size() - offset);
                                       // A failed write returns false, which stops the provider.
                                       return sink.write(body.data() + offset, length);
                                     });
  });
}

class HttpClient : public ::testing::Test {
 protected:
  // Serves `path` with a fixed answer and counts the requests.
  void serve(const std::string& path, int status, std::string body) {
    // The status and body are captured by value, so the handler does not depend on the caller's
    // variables.
    server_.server().Get(path, [this, status, body](const httplib::Request&, httplib::Response& res) {
      requests_.fetch_add(1);
      res.status = status;
      res.set_content(body, "text/plain");
    });
  }

  // A loopback HTTPS server; pages are registered on it before start().
  TlsTestServer server_;
  // Counts only the requests that reach pages set up with serve().
  std::atomic<int> requests_{0};
};

// ---- answers ----

TEST_F(HttpClient, GetReturnsTheWholeBodyByteForByte) {
  // 300 KiB (307,200 bytes) of binary data, so the bytes have to survive unchanged.
  const std::string body = binary_body(300 * 1024);
  serve_body(server_.server(), "/blob", body, Framing::Announced);
  server_.start();

  auto fetched = http::get(server_.url("/blob"), kGenerous);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_TRUE(*fetched == body);  // not EXPECT_EQ: a failure would print 300 KiB
  // The same size as the body, with no extra bytes at the end.
  EXPECT_EQ(fetched->size(), body.size());
}

TEST_F(HttpClient, StreamedGetReportsTheStatusAndByteCount) {
  // A success status other than 200, with a 7-byte body.
  serve("/c", 203, "seven b");
  server_.start();
  Seen seen;
  auto completed = http::get_streamed(server_.url("/c"), kGenerous, keep_into(seen));
  ASSERT_TRUE(completed.has_value()) << completed.error().message;
  EXPECT_EQ(completed->status, 203);
  // body_bytes counts what the receiver was given.
  EXPECT_EQ(completed->body_bytes, 7u);
  EXPECT_EQ(seen.joined(), "seven b");
}

TEST_F(HttpClient, EmptyBodyIsASuccessWithoutPieces) {
  // An empty 200 answer.
  serve("/empty", 200, "");
  server_.start();
  Seen seen;
  auto completed = http::get_streamed(server_.url("/empty"), kGenerous, keep_into(seen));
  ASSERT_TRUE(completed.has_value()) << completed.error().message;
  EXPECT_EQ(completed->body_bytes, 0u);
  // An empty body never calls the receiver.
  EXPECT_TRUE(seen.pieces.empty());
}

// `side` is "client" for 4xx and "server" for 5xx; it is part of the expected message.
struct StatusCase {
  int status;
  std::string body;
  const char* side;
};

class HttpClientErrorStatus : public HttpClient, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpClientErrorStatus, IsAnErrorAndTheReceiverSeesNoneOfItsBody) {
  const StatusCase& c = GetParam();
  serve("/c", c.status, c.body);
  server_.start();
  const std::string url = server_.url("/c");

  Seen seen;
  // Even an error answer's body, up to 100 KiB, must not reach the receiver.
  auto result = http::get_streamed(url, kGenerous, keep_into(seen));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, http::Error::Kind::HttpStatus);
  EXPECT_EQ(result.error().status, c.status);
  EXPECT_EQ(result.error().message,
            "HTTP status " + std::string(c.side) + " error (" + std::to_string(c.status) + ") for url (" + url + ")");
  EXPECT_TRUE(seen.pieces.empty());
  // Exactly one request: the client does not retry after an error status.
  EXPECT_EQ(requests_.load(), 1);
}

// The cases cover both ends of each range (400 and 499, 500 and 599); the test names come out as
// status_404 and the like.
INSTANTIATE_TEST_SUITE_P(Http, HttpClientErrorStatus,
                         ::testing::Values(StatusCase{400, "bad", "client"}, StatusCase{404, "missing", "client"},
                                           StatusCase{499, "", "client"}, StatusCase{500, "oops", "server"},
                                           StatusCase{503, std::string(100 * 1024, 'e'), "server"},
                                           StatusCase{599, "", "server"}),
                         [](const auto& info) { return "status_" + std::to_string(info.param.status); });

// ---- URLs and redirects ----

TEST_F(HttpClient, UnusableUrlsAreRefusedWithoutARequest) {
  // Only there to supply a plain-http URL, and to count any request that slips through.
  CountingPlainServer plain;
  serve("/c", 200, "secure");
  server_.start();

  struct Case {
    std::string url;
    std::string message_start;
  };
  const Case cases[] = {
      {"not a url", "builder error: invalid URL (not a url): "},
      {"https://", "builder error: invalid URL (https://): "},
      {"/relative/path.json", "builder error: invalid URL (/relative/path.json): "},
      {plain.server.url("/c"),
       "builder error: URL scheme is not allowed (" + plain.server.url("/c") + "): only https is fetched"},
      {"ftp://localhost/c.json",
       "builder error: URL scheme is not allowed (ftp://localhost/c.json): only https is fetched"},
      {"file:///etc/hostname", "builder error: URL names no host (file:///etc/hostname)"},
  };
  // Each case is checked against the start of the message, because the rest of the text may vary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = http::get(c.url, kGenerous);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, http::Error::Kind::InvalidUrl);
    // rfind with position 0 returns 0 only when the message starts with message_start.
    EXPECT_EQ(result.error().message.rfind(c.message_start, 0), 0u) << result.error().message;
  }
  // No URL led to a request on either server.
  EXPECT_EQ(plain.requests.load(), 0);
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(HttpClient, SchemeIsMatchedWithoutRegardToCase) {
  serve("/c", 200, "secure");
  server_.start();
  // The URL is built by hand so that the scheme is upper case.
  auto result = http::get("HTTPS://localhost:" + std::to_string(server_.port()) + "/c", kGenerous);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, "secure");
}

TEST_F(HttpClient, RedirectsToHttpsAreFollowed) {
  // A relative redirect whose body must not reach the caller.
  server_.server().Get("/first", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/second");
    res.set_content("this page has moved", "text/plain");  // must not reach the caller
  });
  server_.server().Get("/second", [this](const httplib::Request&, httplib::Response& res) {
    // The second hop is an absolute URL with status 307.
    res.set_redirect(server_.url("/final"), 307);  // absolute this time
  });
  serve("/final", 200, "arrived");
  server_.start();

  auto result = http::get(server_.url("/first"), kGenerous);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(*result, "arrived");
  // Only /final counts requests, so 1 means the chain reached it exactly once.
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(HttpClient, RedirectToPlainHttpIsRefused) {
  CountingPlainServer plain;
  // Redirects to the plain server's http URL.
  server_.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.server.url("/c"));
  });
  server_.start();
  const std::string url = server_.url("/moved");

  Seen seen;
  auto result = http::get_streamed(url, kGenerous, keep_into(seen));
  ASSERT_FALSE(result.has_value());
  // A refused redirect is reported as a Transport error, not InvalidUrl.
  EXPECT_EQ(result.error().kind, http::Error::Kind::Transport);
  EXPECT_EQ(result.error().message.rfind("error sending request for url (" + url + "): ", 0), 0u)
      << result.error().message;
  EXPECT_TRUE(seen.pieces.empty());
  // The plain server was never asked.
  EXPECT_EQ(plain.requests.load(), 0);
}

// ---- certificates ----

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  // Remembers any previous value so that the destructor can restore it.
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts back the previous value, or removes the variable if there was none.
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> previous_;
};

TEST_F(HttpClient, CertificatesThatDoNotProveTheServerAreRefused) {
  struct Case {
    const char* name;
    const char* subject_alt_name;
    bool trusted;  // when trusted, only the host name check can refuse it
  };
  // The first certificate names localhost but comes from an untrusted issuer; the second is
  // trusted but names only other.example.
  const Case cases[] = {
      {"untrusted issuer", "DNS:localhost,IP:127.0.0.1", false},
      {"another host's name", "DNS:other.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempFolder folder;
    const auto certificate = test_support::make_certificate(folder.path(), c.subject_alt_name);
    std::optional<ScopedEnvironment> trust;
    // SSL_CERT_FILE makes the certificate itself trusted, so the issuer check passes and only the
    // host name can refuse it.
    if (c.trusted) trust.emplace("SSL_CERT_FILE", certificate.certificate.string());
    // The server presents the certificate made for this case.
    TlsTestServer impostor(certificate);
    std::atomic<int> impostor_requests{0};
    impostor.server().Get("/c", [&](const httplib::Request&, httplib::Response& res) {
      impostor_requests.fetch_add(1);
      res.set_content("forged", "text/plain");
    });
    impostor.start();

    auto result = http::get(impostor.url("/c"), kGenerous);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, http::Error::Kind::Transport);
    EXPECT_EQ(result.error().message.rfind("error sending request for url (" + impostor.url("/c") + "): ", 0), 0u);
    // The connection is refused before any request reaches the impostor.
    EXPECT_EQ(impostor_requests.load(), 0);
  }
}

// ---- the body cap ----

struct CapCase {
  const char* name;
  Framing framing;
  std::size_t body_size;
  std::uint64_t cap;
  bool accepted;
};

class HttpClientBodyCap : public HttpClient, public ::testing::WithParamInterface<CapCase> {};

// Each case serves a body with its framing and checks it against the cap.
TEST_P(HttpClientBodyCap, BodiesUpToTheCapPassAndLargerOnesAreRefused) {
  const CapCase& c = GetParam();
  const std::string body = binary_body(c.body_size);
  // Chunked cases send 1000-byte pieces, so a refusal can come partway through the body.
  serve_body(server_.server(), "/b", body, c.framing, 1000);
  server_.start();

  Seen seen;
  // Only the cap comes from the case; the time limit stays generous.
  auto result = http::get_streamed(server_.url("/b"), {.timeout = 20s, .max_body_bytes = c.cap}, keep_into(seen));
  if (c.accepted) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(seen.joined() == body);
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, http::Error::Kind::BodyTooLarge);
  EXPECT_EQ(result.error().message,
            "error decoding response body: the body exceeds " + std::to_string(c.cap) + " bytes");
  // With Content-Length over the cap, the refusal comes before any piece is handed on.
  if (c.framing == Framing::Announced) {
    EXPECT_TRUE(seen.pieces.empty()) << "a body announced above the cap must not reach the receiver";
  } else {
    // With chunked bodies, pieces are handed on until the cap is passed; what arrived is at most
    // the cap and is a prefix of the body.
    EXPECT_LE(seen.joined().size(), c.cap);
    EXPECT_TRUE(body.starts_with(seen.joined()));
  }
}

// 5000 bytes under a 5000-byte cap pass, and 5001 fail; in chunked_far_over the 4500-byte cap
// falls inside the fifth 1000-byte piece.
INSTANTIATE_TEST_SUITE_P(Http, HttpClientBodyCap,
                         ::testing::Values(CapCase{"announced_at_cap", Framing::Announced, 5000, 5000, true},
                                           CapCase{"announced_one_over", Framing::Announced, 5001, 5000, false},
                                           CapCase{"announced_far_over", Framing::Announced, 200000, 150000, false},
                                           CapCase{"chunked_at_cap", Framing::Chunked, 5000, 5000, true},
                                           CapCase{"chunked_one_over", Framing::Chunked, 5001, 5000, false},
                                           CapCase{"chunked_far_over", Framing::Chunked, 200000, 4500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the time limit ----

TEST_F(HttpClient, ServerThatStallsMidBodyRunsIntoTheTimeLimit) {
  // The server sends "first" and then holds the response open until release_stalled().
  server_.serve_stalling("/stall", "text/plain", "first");
  server_.start();
  const std::string url = server_.url("/stall");

  Seen seen;
  // A 400 ms limit on the whole request.
  auto result = http::get_streamed(url, {.timeout = 400ms, .max_body_bytes = 1024}, keep_into(seen));
  // Lets the stalled handler finish once the client has given up.
  server_.release_stalled();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, http::Error::Kind::TimedOut);
  EXPECT_EQ(result.error().message.rfind("error sending request for url (" + url + "): ", 0), 0u)
      << result.error().message;
  // The piece sent before the stall still reached the receiver.
  EXPECT_EQ(seen.joined(), "first");
}

TEST(HttpClientSilentServer, ConnectionThatIsNeverAnsweredRunsIntoTheTimeLimit) {
  test_support::trusted_test_certificate();
  test_support::SilentServer silent;
  // A 300 ms limit on the whole request, against a server that never answers.
  auto result = http::get(silent.url("/c"), {.timeout = 300ms, .max_body_bytes = 1024});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, http::Error::Kind::TimedOut);
  EXPECT_EQ(result.error().message.rfind("error sending request for url (" + silent.url("/c") + "): ", 0), 0u)
      << result.error().message;
}

// ---- the limits on the connection and the floor under the speed ----

// A slow but steady link: pieces of 100 bytes, one every 200 ms (500 bytes a second), so twenty
// pieces take at least 3.8 s with never more than a fifth of a second without a byte. Bytes
// that keep coming do not hold a transfer open below its floor, however short the gaps.
TEST(HttpClientSlowLink, ABodyThatKeepsArrivingPassesAFloorBelowItsSpeedOnlyAndNoShorterLimitOnTheWhole) {
  auto vendor = vendor_standin::Vendor::start();
  ASSERT_TRUE(vendor.has_value()) << vendor.error();
  const std::string body = binary_body(2000);
  (*vendor)->set_response("/drip", {.body = body, .delivery = vendor_standin::Drip{.piece_bytes = 100, .interval = 200ms}});
  struct Case {
    const char* name;
    http::RequestLimits limits;
    std::optional<std::string> failure;  // the end of the error's text; nothing: it completes
  };
  // The drip sends 500 bytes a second. A 100-byte floor over 2 s passes; a 5000-byte floor over 1
  // s fails; a 2 s limit on the whole fails against at least 3.8 s. The empty failure text matches
  // any ending.
  const Case cases[] = {
      {"a floor a fifth of the drip's speed",
       {.timeout = 0ms, .speed_floor = {.bytes_per_second = 100, .period = 2s}, .max_body_bytes = 1u << 20},
       std::nullopt},
      {"a floor ten times the drip's speed",
       {.timeout = 0ms, .speed_floor = {.bytes_per_second = 5000, .period = 1s}, .max_body_bytes = 1u << 20},
       "Operation too slow. Less than 5000 bytes/sec transferred the last 1 seconds"},
      {"a limit on the whole shorter than the drip", {.timeout = 2s, .max_body_bytes = 1u << 20}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    const std::string url = (*vendor)->url("/drip");
    auto result = http::get_streamed(url, c.limits, keep_into(seen));
    // A successful case needs the whole body, in at least 20 pieces (2000 bytes in 100-byte
    // pieces).
    if (!c.failure) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_TRUE(seen.joined() == body);
      EXPECT_GE(seen.pieces.size(), 20u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, http::Error::Kind::TimedOut) << result.error().message;
      EXPECT_TRUE(result.error().message.starts_with("error sending request for url (" + url + "): "))
          << result.error().message;
      // ends_with("") is always true, so the third case checks only the kind and the start of the
      // message.
      EXPECT_TRUE(result.error().message.ends_with(*c.failure)) << result.error().message;
      // A failed case stopped before the whole body arrived.
      EXPECT_LT(seen.joined().size(), body.size());
    }
  }
}

TEST_F(HttpClient, ABodyThatStopsArrivingFailsAtTheFloorWithNoLimitOnTheWhole) {
  server_.serve_stalling("/stall", "text/plain", "first");
  server_.start();
  const std::string url = server_.url("/stall");

  Seen seen;
  // No limit on the whole (0), only a floor of 100 bytes a second measured over 1 s.
  auto result = http::get_streamed(
      url, {.timeout = 0ms, .speed_floor = {.bytes_per_second = 100, .period = 1s}, .max_body_bytes = 1024},
      keep_into(seen));
  // Frees the server's handler after the client has given up.
  server_.release_stalled();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, http::Error::Kind::TimedOut);
  // The whole message is checked, including the speed and period from the floor.
  EXPECT_EQ(result.error().message, "error sending request for url (" + url +
                                        "): Operation too slow. Less than 100 bytes/sec transferred the last 1 seconds");
  EXPECT_EQ(seen.joined(), "first");
}

TEST(HttpClientSilentServer, AConnectionThatIsNeverAnsweredRunsIntoTheConnectLimit) {
  test_support::trusted_test_certificate();
  test_support::SilentServer silent;
  const std::string url = silent.url("/c");
  // No limit on the whole, only a 300 ms limit on connecting.
  auto result = http::get(url, {.timeout = 0ms, .connect_timeout = 300ms, .max_body_bytes = 1024});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, http::Error::Kind::TimedOut);
  EXPECT_TRUE(result.error().message.starts_with("error sending request for url (" + url + "): "))
      << result.error().message;
}

// ---- request headers and status lines ----

TEST_F(HttpClient, RequestHeadersAreSentInPlaceOfTheClientsOwn) {
  // Written on the server's thread and read on the test's thread, so both sides use the mutex.
  httplib::Headers received;
  std::mutex mutex;
  server_.server().Get("/h", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    received = req.headers;
    res.set_content("ok", "text/plain");
  });
  server_.start();
  // The header value contains a space and a colon, which must be sent unchanged.
  const std::vector<http::Header> headers{{"Accept", "application/octet-stream"}, {"X-Token", "a b:c"}};
  auto result = http::get(server_.url("/h"), kGenerous, headers);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  std::lock_guard lock(mutex);
  // Exactly one Accept header: the caller's value takes the place of the client's own, and is not
  // added next to it.
  EXPECT_EQ(received.count("Accept"), 1u);
  EXPECT_EQ(received.find("Accept")->second, "application/octet-stream");
  ASSERT_EQ(received.count("X-Token"), 1u);
  EXPECT_EQ(received.find("X-Token")->second, "a b:c");
}

TEST_F(HttpClient, HeadersThatWouldBreakTheRequestAreRefusedWithoutARequest) {
  serve("/c", 200, "ok");
  server_.start();
  // A line break in a value, a newline in a name, an empty name, and a colon in a name.
  const std::vector<http::Header> cases[] = {
      {{"X-Split", "a\r\nX-Injected: 1"}},
      {{"X-Split\n", "a"}},
      {{"", "no name"}},
      {{"X-Colon:", "a"}},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers[0].first);
    auto result = http::get(server_.url("/c"), kGenerous, headers);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, http::Error::Kind::InvalidHeader);
    // The name is quoted as given, even when it contains a newline.
    EXPECT_EQ(result.error().message, "builder error: request header `" + headers[0].first + "` cannot be sent");
  }
  // No refused header led to a request.
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(HttpClient, StatusLineReasonPhraseIsKept) {
  serve("/missing", 404, "gone");
  serve("/accepted", 202, "queued");
  server_.start();
  auto missing = http::get(server_.url("/missing"), kGenerous);
  ASSERT_FALSE(missing.has_value());
  // The reason phrase from the status line is kept on errors.
  EXPECT_EQ(missing.error().reason, "Not Found");
  Seen seen;
  auto accepted = http::get_streamed(server_.url("/accepted"), kGenerous, keep_into(seen));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  // The reason phrase is also kept on a streamed success.
  EXPECT_EQ(accepted->reason, "Accepted");
}

TEST_F(HttpClient, ZeroTimeLimitMeansNoLimit) {
  const std::string body = binary_body(200 * 1024);
  serve_body(server_.server(), "/blob", body, Framing::Chunked, 1000);
  server_.start();
  // A zero limit means the transfer has no time limit at all.
  auto result = http::get(server_.url("/blob"), {.timeout = std::chrono::milliseconds(0), .max_body_bytes = 1u << 20});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(*result == body);
}

// ---- the receiver ----

class HttpClientReceiver : public HttpClient, public ::testing::WithParamInterface<Framing> {};

TEST_P(HttpClientReceiver, SeesEveryPieceInOrderWithRunningCounts) {
  const Framing framing = GetParam();
  // 1 MiB plus 123 bytes (1,048,699) in 7000-byte pieces.
  const std::string body = binary_body(1024 * 1024 + 123);
  serve_body(server_.server(), "/big", body, framing, 7000);
  server_.start();

  Seen seen;
  auto completed = http::get_streamed(server_.url("/big"), kGenerous, keep_into(seen));
  ASSERT_TRUE(completed.has_value()) << completed.error().message;
  EXPECT_EQ(completed->body_bytes, body.size());
  ASSERT_GT(seen.pieces.size(), 1u);
  EXPECT_TRUE(seen.joined() == body);

  // After each piece, the reported count has to equal the sum of all pieces so far.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < seen.pieces.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(seen.pieces[i].empty());
    running += seen.pieces[i].size();
    EXPECT_EQ(seen.progress[i].received, running);
    if (framing == Framing::Announced) {
      // The total is known only when the body's length is announced.
      EXPECT_EQ(seen.progress[i].total, std::optional<std::uint64_t>(body.size()));
    } else {
      EXPECT_EQ(seen.progress[i].total, std::nullopt);
    }
  }
  // The pieces add up to the whole body.
  EXPECT_EQ(running, body.size());
}

TEST_P(HttpClientReceiver, CancellingStopsTheTransfer) {
  const std::string body = binary_body(4 * 1024 * 1024);
  serve_body(server_.server(), "/big", body, GetParam(), 7000);
  server_.start();
  const std::string url = server_.url("/big");

  Seen seen;
  // The receiver cancels on the second piece.
  auto result = http::get_streamed(url, kGenerous, keep_into(seen, 2));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, http::Error::Kind::Cancelled);
  EXPECT_EQ(result.error().message, "request for url (" + url + ") was cancelled by its receiver");
  EXPECT_EQ(seen.pieces.size(), 2u);  // nothing after the piece that cancelled
  // The transfer stopped before the 4 MiB body was complete.
  EXPECT_LT(seen.joined().size(), body.size());
}

TEST_P(HttpClientReceiver, ExceptionFromTheReceiverReachesTheCaller) {
  serve_body(server_.server(), "/big", binary_body(100 * 1024), GetParam(), 7000);
  server_.start();
  // A receiver that throws on its first piece.
  const http::BodyReceiver throwing = [](std::string_view, const http::Progress&) -> http::Flow {
    throw std::runtime_error("disk full");
  };
  // The result is discarded; the exception leaves get_streamed unchanged.
  EXPECT_THROW((void)http::get_streamed(server_.url("/big"), kGenerous, throwing), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Http, HttpClientReceiver, ::testing::Values(Framing::Announced, Framing::Chunked),
                         [](const auto& info) {
                           // Gives each framing a readable test name.
                           return std::string(info.param == Framing::Announced ? "announced" : "chunked");
                         });

}  // namespace
