// Artifact downloads from a real loopback HTTPS server: pieces and announced totals, the
// request's headers, the exact status text, the time limit, and the signature check of the
// whole body with keys and signatures made by minisign.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "files.hpp"
#include "framework/updater.hpp"
#include "loopback_servers.hpp"
#include "minisign_keys.hpp"

namespace {

using namespace std::chrono_literals;
using framework::updater::Error;
using framework::updater::Release;
using test_support::binary_body;
using updater_test::MinisignKey;
using updater_test::SignatureForm;

// Announced sends a Content-Length, so the total is known. Chunked uses chunked transfer with no
// length, so every total reported is empty.
enum class Framing { Announced, Chunked };

// What the callbacks saw, in order: "piece" entries, then "finished".
struct Seen {
  std::vector<std::string> events;
  std::vector<std::size_t> piece_sizes;
  std::vector<std::optional<std::uint64_t>> totals;

  // The callbacks capture this, so the Seen must outlive the download call.
  framework::updater::PieceCallback on_piece() {
    return [this](std::size_t size, std::optional<std::uint64_t> total) {
      events.emplace_back("piece");
      piece_sizes.push_back(size);
      totals.push_back(total);
    };
  }
  framework::updater::FinishedCallback on_finished() {
    return [this] { events.emplace_back("finished"); };
  }
  // The sum of all piece sizes, which the tests compare with the number of bytes served.
  std::uint64_t bytes() const {
    std::uint64_t sum = 0;
    for (auto size : piece_sizes) sum += size;
    return sum;
  }
};

class UpdaterDownload : public ::testing::Test {
 protected:
  // One key is shared by every test in the suite. It is created before the first test and deleted
  // after the last.
  static void SetUpTestSuite() { key_ = new MinisignKey(); }
  static void TearDownTestSuite() { delete key_; }

  // Routes must be registered before server_.start(), and each test does so. The handler
  // overwrites headers_, keeping only the latest request's headers. In chunked mode each call
  // writes up to chunk bytes from offset: a 716817-byte body at 8000 bytes per call takes 90
  // writes, the last one 4817 bytes, and then done().
  void serve(const std::string& path, const std::string& body, Framing framing, std::size_t chunk = 8000) {
    server_.server().Get(path, [this, body, framing, chunk](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        headers_ = req.headers;
      }
      if (framing == Framing::Announced) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      res.set_chunked_content_provider("application/octet-stream",
                                       [body, chunk](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= body.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(body.data() + offset, std::min(chunk, body.size() - offset));
                                       });
    });
  }

  // Signs the given body, which may differ from the bytes actually served, so a test can make the
  // signature and the bytes disagree. The whole limit is 20s.
  Release release_of(const std::string& path, const std::string& body) const {
    Release release;
    release.version = "2.0.0";
    release.platform_key = "linux-x86_64";
    release.download_url = server_.url(path);
    release.signature = key_->sign(body);
    release.pubkey = key_->pubkey();
    release.limits = {.whole = 20s};
    return release;
  }

  // The headers of the most recent request only.
  httplib::Headers request_headers() {
    std::lock_guard lock(mutex_);
    return headers_;
  }

  static MinisignKey* key_;
  std::mutex mutex_;
  httplib::Headers headers_;
  test_support::TlsTestServer server_;  // last: stops before what its handlers use goes
};
MinisignKey* UpdaterDownload::key_ = nullptr;

class UpdaterDownloadFraming : public UpdaterDownload, public ::testing::WithParamInterface<Framing> {};

TEST_P(UpdaterDownloadFraming, EveryPieceIsReportedWithTheAnnouncedTotalThenTheSignatureIsChecked) {
  const Framing framing = GetParam();
  // 700 KiB + 17 bytes is large enough to arrive in more than one piece under either framing.
  const std::string body = binary_body(700 * 1024 + 17);
  serve("/artifact", body, framing);
  server_.start();

  Seen seen;
  const auto downloaded = framework::updater::download(release_of("/artifact", body), seen.on_piece(), seen.on_finished());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
  EXPECT_TRUE(std::string(downloaded->begin(), downloaded->end()) == body);

  ASSERT_GT(seen.piece_sizes.size(), 1u);
  EXPECT_EQ(seen.bytes(), body.size());
  // finished comes last and exactly once, after every piece.
  ASSERT_EQ(seen.events.back(), "finished");
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "finished"), 1);
  const std::optional<std::uint64_t> expected_total =
      framing == Framing::Announced ? std::optional<std::uint64_t>(body.size()) : std::nullopt;
  for (const auto& total : seen.totals) EXPECT_EQ(total, expected_total);
}

// The names produced are content_length and chunked.
INSTANTIATE_TEST_SUITE_P(Updater, UpdaterDownloadFraming, ::testing::Values(Framing::Announced, Framing::Chunked),
                         [](const auto& info) {
                           return std::string(info.param == Framing::Announced ? "content_length" : "chunked");
                         });

// A body of this size gets room of its own, which the download asks the kernel to back with
// huge pages: the bytes must come through that room unchanged.
TEST_F(UpdaterDownload, LargeAnnouncedBodyArrivesIntactAndVerified) {
  // 64 MiB + 4097 = 67112961 bytes.
  const std::string body = binary_body((64u << 20) + 4097);
  serve("/large", body, Framing::Announced);
  server_.start();
  Seen seen;
  const auto downloaded = framework::updater::download(release_of("/large", body), seen.on_piece(), seen.on_finished());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
  ASSERT_EQ(downloaded->size(), body.size());
  // The downloaded bytes are uint8_t while the body is char, so each char is converted before
  // comparing.
  EXPECT_TRUE(std::equal(downloaded->begin(), downloaded->end(), body.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  EXPECT_EQ(seen.bytes(), body.size());
}

// From a megabyte on, the digest is taken on a second thread that follows the body as it
// arrives: the verdict must still be the whole body's, in both signature forms.
TEST_F(UpdaterDownload, ABodyHashedAlongsideItsDownloadGetsTheWholeBodysVerdict) {
  // 3 MiB + 123 bytes is above the one-megabyte mark. Each variant flips a single bit, either 5
  // bytes from the end or at offset 7.
  const std::string signed_body = binary_body((3u << 20) + 123);
  std::string changed_late = signed_body;
  changed_late[changed_late.size() - 5] ^= 0x10;
  std::string changed_early = signed_body;
  changed_early[7] ^= 0x01;
  struct Case {
    const char* name;
    SignatureForm form;
    const std::string* served;
    bool verifies;
  };
  const Case cases[] = {
      {"prehashed, intact", SignatureForm::Prehashed, &signed_body, true},
      {"prehashed, a late byte changed", SignatureForm::Prehashed, &changed_late, false},
      {"prehashed, an early byte changed", SignatureForm::Prehashed, &changed_early, false},
      {"legacy, intact", SignatureForm::Legacy, &signed_body, true},
      {"legacy, a late byte changed", SignatureForm::Legacy, &changed_late, false},
  };
  // One route per case, all registered before the single start.
  for (std::size_t i = 0; i < std::size(cases); ++i) serve("/alongside/" + std::to_string(i), *cases[i].served, Framing::Announced);
  server_.start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The signature is always made over signed_body, whatever bytes the route serves.
    Release release = release_of("/alongside/" + std::to_string(i), signed_body);
    release.signature = key_->sign(signed_body, c.form);
    Seen seen;
    const auto downloaded = framework::updater::download(release, seen.on_piece(), seen.on_finished());
    // The pieces add up to the served size even when verification fails, so the whole body is read
    // before the verdict.
    EXPECT_EQ(seen.bytes(), c.served->size());
    if (c.verifies) {
      ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
      EXPECT_EQ(std::string(downloaded->begin(), downloaded->end()), signed_body);
    } else {
      ASSERT_FALSE(downloaded.has_value());
      EXPECT_EQ(downloaded.error().kind, Error::Kind::Signature) << downloaded.error().message;
    }
  }
}

TEST_F(UpdaterDownload, LegacySignatureIsAcceptedToo) {
  const std::string body = binary_body(5000);
  serve("/artifact", body, Framing::Announced);
  server_.start();
  Release release = release_of("/artifact", body);
  release.signature = key_->sign(body, SignatureForm::Legacy);
  // Null callbacks are accepted.
  const auto downloaded = framework::updater::download(release, nullptr, nullptr);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
  EXPECT_EQ(downloaded->size(), body.size());
}

// The default Accept header is application/octet-stream. A release header named "accept" in lower
// case replaces it rather than adding a second one. httplib's header lookup ignores case, so
// count("Accept") counts both spellings.
TEST_F(UpdaterDownload, AcceptAndTheReleaseHeadersAreSent) {
  const std::string body = binary_body(100);
  serve("/artifact", body, Framing::Announced);
  server_.start();
  struct Case {
    const char* name;
    std::vector<framework::updater::Header> headers;
    std::string accept;
  };
  const Case cases[] = {
      {"no headers", {}, "application/octet-stream"},
      {"other headers", {{"Authorization", "Bearer t0ken"}}, "application/octet-stream"},
      {"own Accept", {{"accept", "application/x-tar"}}, "application/x-tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release = release_of("/artifact", body);
    release.headers = c.headers;
    const auto downloaded = framework::updater::download(release, nullptr, nullptr);
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message;
    const auto headers = request_headers();
    EXPECT_EQ(headers.count("Accept"), 1u);
    EXPECT_EQ(headers.find("Accept")->second, c.accept);
    for (const auto& [name, value] : c.headers) {
      const auto found = headers.find(name);
      ASSERT_NE(found, headers.end()) << name;
      EXPECT_EQ(found->second, value);
    }
  }
}

TEST_F(UpdaterDownload, UnsuccessfulStatusFailsWithItsCodeAndReason) {
  struct Case {
    int status;
    std::string text;
  };
  // The message is the status code and its reason, enclosed in backticks.
  const Case cases[] = {
      {404, "Download request failed with status: `404 Not Found`"},
      {500, "Download request failed with status: `500 Internal Server Error`"},
      {403, "Download request failed with status: `403 Forbidden`"},
      {503, "Download request failed with status: `503 Service Unavailable`"},
      // Not in the download's own table of reasons: this one can only come from the status line.
      {425, "Download request failed with status: `425 Too Early`"},
  };
  for (const auto& c : cases) {
    server_.server().Get("/status" + std::to_string(c.status), [c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content("an error page", "text/html");
    });
  }
  server_.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Seen seen;
    // The body passed here is only signed. The status fails the download before any signature
    // check.
    Release release = release_of("/status" + std::to_string(c.status), "");
    const auto downloaded = framework::updater::download(release, seen.on_piece(), seen.on_finished());
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().kind, Error::Kind::Download);
    EXPECT_EQ(downloaded.error().message, c.text);
    // An error status triggers no piece and no finished callback.
    EXPECT_TRUE(seen.events.empty());
  }
}

TEST_F(UpdaterDownload, SlowDownloadRunsIntoTheReleaseTimeLimit) {
  // The route sends "first" and then holds the response. The test expects exactly one piece before
  // the stall.
  server_.serve_stalling("/slow", "application/octet-stream", "first");
  server_.start();
  Release release = release_of("/slow", "first and more");
  release.limits = {.whole = 400ms};
  Seen seen;
  const auto downloaded = framework::updater::download(release, seen.on_piece(), seen.on_finished());
  // Called after download returns, so the held server thread can finish before the server stops.
  server_.release_stalled();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().kind, Error::Kind::Download);
  EXPECT_EQ(downloaded.error().message.rfind("error sending request for url (" + release.download_url + "): ", 0), 0u)
      << downloaded.error().message;
  EXPECT_EQ(seen.events, std::vector<std::string>{"piece"});
}

TEST_F(UpdaterDownload, ADownloadThatStopsMovingFailsAtTheReleasesSpeedFloor) {
  server_.serve_stalling("/stalls", "application/octet-stream", "first");
  server_.start();
  Release release = release_of("/stalls", "first and more");
  // A whole limit of 0ms sets no whole limit, leaving the speed floor of 100 bytes a second over 1
  // second as the only limit that can end the stall.
  release.limits = {.whole = 0ms, .floor = {.bytes_per_second = 100, .period = 1s}};
  Seen seen;
  const auto downloaded = framework::updater::download(release, seen.on_piece(), seen.on_finished());
  server_.release_stalled();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().kind, Error::Kind::Download);
  EXPECT_EQ(downloaded.error().message,
            "error sending request for url (" + release.download_url +
                "): Operation too slow. Less than 100 bytes/sec transferred the last 1 seconds");
  EXPECT_EQ(seen.events, std::vector<std::string>{"piece"});
}

// Every kind of mismatch, whether other bytes, another key, or key or signature text that cannot
// be decoded, is a Signature error. It is raised only after all bytes arrived and finished fired.
TEST_F(UpdaterDownload, BytesThatDoNotVerifyAreASignatureFailureAfterTheDownloadFinished) {
  const std::string body = binary_body(20000);
  serve("/artifact", body, Framing::Announced);
  server_.start();
  struct Case {
    const char* name;
    std::string signature;
    std::string pubkey;
  };
  const MinisignKey other;
  std::string tampered = body;
  tampered[0] ^= 0x40;
  const Case cases[] = {
      {"signature of other bytes", key_->sign(tampered), key_->pubkey()},
      {"another key", other.sign(body), key_->pubkey()},
      {"undecodable key", key_->sign(body), "###"},
      {"undecodable signature", "###", key_->pubkey()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release = release_of("/artifact", body);
    release.signature = c.signature;
    release.pubkey = c.pubkey;
    Seen seen;
    const auto downloaded = framework::updater::download(release, seen.on_piece(), seen.on_finished());
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().kind, Error::Kind::Signature);
    ASSERT_FALSE(seen.events.empty());
    EXPECT_EQ(seen.events.back(), "finished");
    EXPECT_EQ(seen.bytes(), body.size());
  }
}

// The http artifact URL is refused without any request being sent, and the failure is a Download
// error, not a Network error.
TEST_F(UpdaterDownload, PlainHttpArtifactIsNotFetched) {
  test_support::PlainTestServer plain;
  std::atomic<int> requests{0};
  plain.server().Get("/artifact", [&](const httplib::Request&, httplib::Response& res) {
    requests.fetch_add(1);
    res.set_content("bytes", "application/octet-stream");
  });
  plain.start();
  Release release = release_of("/unused", "bytes");
  release.download_url = plain.url("/artifact");
  const auto downloaded = framework::updater::download(release, nullptr, nullptr);
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().kind, Error::Kind::Download);
  EXPECT_EQ(requests.load(), 0);
}

}  // namespace
