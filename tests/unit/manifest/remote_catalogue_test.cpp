// The remote catalogue override against a real loopback HTTPS server, and the fallback to
// the compiled-in catalogue on every kind of failure.
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "catalogue_test_support.hpp"
#include "manifest/manifest.hpp"

namespace {

using namespace tervalune_solmere_hub;
using catalogue_test::lines_containing;
using catalogue_test::take_log_lines;
using manifest::AppManifest;

// A single complete entry whose id matches no compiled-in id, so a result of exactly
// {"remote-one"} shows the remote catalogue was used. The same body is served with a 503 to show
// that the status is judged before the body.
constexpr const char* kOneEntry =
    R"({"apps":[{"id":"remote-one","display_name":"Remote One","description":"d","coming_soon":false,"early_access":true}]})";
// Two entries with no local ids among them. The expected result is exactly r1, r2, which shows the
// remote catalogue replaces the local one and is not merged with it. The body is also well over 64
// bytes, which the size-limit test relies on.
constexpr const char* kTwoEntries =
    R"({"apps":[{"id":"r1","display_name":"R1","description":"d","coming_soon":false,"early_access":false},)"
    R"({"id":"r2","display_name":"R2","description":"d","coming_soon":true,"early_access":false}]})";

// Reduces a catalogue to its ids in order, so whole results compare in one EXPECT_EQ and a wrong
// order shows up as a failure.
std::vector<std::string> ids_of(const AppManifest& catalogue) {
  std::vector<std::string> ids;
  for (const auto& entry : catalogue.apps) ids.push_back(entry.id);
  return ids;
}

// The compiled-in catalogue in its order. Every fallback case expects exactly this list, and the
// fallback log lines expect app_count=3 to match its size.
const std::vector<std::string> kLocalIds{"quennet", "brassel", "lumaro"};

class CatalogueRemote : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, so the server and the request count start anew.
  void SetUp() override {
    catalogue_test::ensure_log_capture();
    // Drains lines logged before this test, so that lines[0] in later checks is this test's first
    // event.
    take_log_lines();
  }

  // Serves `path` with a fixed answer and counts the requests.
  void serve(const std::string& path, int status, std::string body, std::string content_type = "application/json") {
    // status, body and content_type are captured by value, so the handler outlives the arguments
    // of serve; this is captured only to reach requests_.
    server_.server().Get(path, [this, status, body, content_type](const httplib::Request&, httplib::Response& res) {
      // Counted before the status is set, so error answers count too. Tests that expect 0 use this
      // to show that no request reached the handler.
      requests_.fetch_add(1);
      res.status = status;
      res.set_content(body, content_type);
    });
  }

  // Routes must be registered, through serve or server().Get, before start(); every test does it
  // in that order.
  catalogue_test::TlsTestServer server_;
  // Atomic because handlers run on the server's threads while the test thread reads the count.
  std::atomic<int> requests_{0};
};

// ---- answers of the server ----

struct AnswerCase {
  // Also used as the generated test name, so each name must be unique and made only of letters,
  // digits and underscores.
  const char* name;
  int status;
  std::string body;
  std::vector<std::string> expected_ids;  // the resulting catalogue
  const char* error_part;                 // in the fallback WARN line; null when the remote is taken
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class CatalogueRemoteAnswers : public CatalogueRemote, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CatalogueRemoteAnswers, TakeTheRemoteCatalogueOrFallBack) {
  const AnswerCase& c = GetParam();
  // The route is registered before start, and every case serves the same path with its own status
  // and body.
  serve("/catalogue.json", c.status, c.body);
  server_.start();
  const std::string url = server_.url("/catalogue.json");

  // The 10-second timeout only has to be longer than any loopback answer; the other options keep
  // their defaults.
  const AppManifest catalogue = manifest::load_manifest_uncached(url, {.timeout = std::chrono::seconds(10)});
  EXPECT_EQ(ids_of(catalogue), c.expected_ids);
  // Exactly one request in every case, including 404 and 503, so a failure is not retried.
  EXPECT_EQ(requests_.load(), 1);

  const auto lines = take_log_lines();
  // Both branches share the first two INFO lines, and the second comes from inside the
  // fetch_remote_manifest span that carries the url field.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], " INFO Attempting to load manifest from remote source url=" + url);
  EXPECT_EQ(lines[1], " INFO fetch_remote_manifest{url=" + url + "}: Fetching remote manifest url=" + url);
  // A null error_part marks success: exactly three lines, the last carrying the count. For
  // example, two_entries_no_merge gives app_count=2, and empty_catalogue gives app_count=0 and is
  // accepted rather than treated as a failure.
  if (c.error_part == nullptr) {
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], " INFO fetch_remote_manifest{url=" + url + "}: Fetched remote manifest app_count=" +
                            std::to_string(c.expected_ids.size()));
    return;
  }
  // On failure there are five lines: the span's ERROR, the fallback WARN, and the local load that
  // reports 3 apps.
  ASSERT_EQ(lines.size(), 5u);
  // Status failures such as 404 share the same "failed to parse manifest: " prefix as body
  // failures, so one prefix fits every failing case.
  const std::string error_event_prefix = "ERROR fetch_remote_manifest{url=" + url + "}: error=failed to parse manifest: ";
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(lines[2].rfind(error_event_prefix, 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(c.error_part), std::string::npos) << lines[2];
  const std::string warn_prefix =
      " WARN Failed to load remote manifest, falling back to local copy url=" + url + " error=failed to parse manifest: ";
  EXPECT_EQ(lines[3].rfind(warn_prefix, 0), 0u) << lines[3];
  // The same error_part must appear in both the ERROR and the WARN line, so the warning carries
  // the fetch error text onward.
  EXPECT_NE(lines[3].find(c.error_part), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], " INFO load_manifest_local: Loaded local manifest app_count=3");
}

// A 503 with a valid body still falls back. A missing coming_soon field, or one entry with a
// string in place of a bool, rejects the whole catalogue rather than dropping one entry. Trailing
// text after valid JSON, a byte that is not valid UTF-8, and an empty body all fail decoding.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, CatalogueRemoteAnswers,
    ::testing::Values(
        AnswerCase{"not_found", 404, "missing", kLocalIds, "HTTP status client error (404)"},
        AnswerCase{"server_error", 503, kOneEntry, kLocalIds, "HTTP status server error (503)"},
        AnswerCase{"empty_catalogue", 200, R"({"apps": []})", {}, nullptr},
        AnswerCase{"one_entry", 200, kOneEntry, {"remote-one"}, nullptr},
        AnswerCase{"two_entries_no_merge", 200, kTwoEntries, {"r1", "r2"}, nullptr},
        AnswerCase{"entry_without_coming_soon", 200,
                   R"({"apps":[{"id":"x","display_name":"X","description":"d","early_access":false}]})", kLocalIds,
                   "coming_soon"},
        AnswerCase{"one_good_one_bad_entry", 200,
                   R"({"apps":[{"id":"x","display_name":"X","description":"d","coming_soon":false,"early_access":false},)"
                   R"({"id":"y","display_name":"Y","description":"d","coming_soon":"false","early_access":false}]})",
                   kLocalIds, "error decoding response body"},
        AnswerCase{"not_json", 200, "<html>maintenance</html>", kLocalIds, "error decoding response body"},
        AnswerCase{"trailing_characters", 200, std::string(R"({"apps": []})") + " x", kLocalIds,
                   "error decoding response body"},
        AnswerCase{"invalid_utf8_text", 200,
                   std::string(R"({"apps":[{"id":"a)") + "\xff" +
                       R"(","display_name":"A","description":"d","coming_soon":false,"early_access":false}]})",
                   kLocalIds, "error decoding response body"},
        AnswerCase{"empty_body", 200, "", kLocalIds, "error decoding response body"}),
    [](const auto& info) { return std::string(info.param.name); });

// The body is served as text/plain and still parsed, with default options, so the Content-Type
// header plays no part in whether the body is accepted.
TEST_F(CatalogueRemote, ContentTypePlaysNoPart) {
  serve("/c", 200, kOneEntry, "text/plain");
  server_.start();
  EXPECT_EQ(ids_of(manifest::load_manifest_uncached(server_.url("/c"))), std::vector<std::string>{"remote-one"});
}

// The redirect points back to the same HTTPS server. The /moved handler does not count, so only
// the final result shows that the redirect was followed.
TEST_F(CatalogueRemote, RedirectsToHttpsAreFollowed) {
  server_.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/real.json");
  });
  serve("/real.json", 200, kOneEntry);
  server_.start();
  EXPECT_EQ(ids_of(manifest::load_manifest_uncached(server_.url("/moved"))), std::vector<std::string>{"remote-one"});
}

TEST_F(CatalogueRemote, OverrideIsTrimmedBeforeUse) {
  serve("/c", 200, kOneEntry);
  server_.start();
  const std::string url = server_.url("/c");
  // ASCII and non-ASCII whitespace on either side must all be stripped before the URL is used.
  const std::string overrides[] = {" " + url + "\n", "\t" + url + "  ", "\u3000" + url + "\u00a0"};
  for (const auto& value : overrides) {
    EXPECT_EQ(ids_of(manifest::load_manifest_uncached(value)), std::vector<std::string>{"remote-one"});
    const auto lines = take_log_lines();
    ASSERT_FALSE(lines.empty());
    // The logged URL is the trimmed one, so the trimming happens before the first log line.
    EXPECT_EQ(lines[0], " INFO Attempting to load manifest from remote source url=" + url);
  }
  // Three overrides give three requests, because each uncached load fetches again.
  EXPECT_EQ(requests_.load(), 3);
}

TEST_F(CatalogueRemote, BlankOrMissingOverrideUsesTheLocalCatalogue) {
  struct Case {
    // nullopt stands for no override at all, which is kept apart from an empty string.
    std::optional<std::string> value;
    std::vector<std::string> lines;
  };
  // An absent override goes straight to the local load, while any value that trims to empty first
  // logs the DEBUG line. This covers "", plain spaces and mixed ASCII and non-ASCII whitespace.
  const Case cases[] = {
      {std::nullopt, {" INFO load_manifest_local: Loaded local manifest app_count=3"}},
      {"", {"DEBUG Manifest URL override is empty after trimming",
            " INFO load_manifest_local: Loaded local manifest app_count=3"}},
      {"   ", {"DEBUG Manifest URL override is empty after trimming",
               " INFO load_manifest_local: Loaded local manifest app_count=3"}},
      {"\n\t\u2003", {"DEBUG Manifest URL override is empty after trimming",
                      " INFO load_manifest_local: Loaded local manifest app_count=3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(manifest::load_manifest_uncached(c.value)), kLocalIds);
    // take_log_lines drains as it reads, so each case sees only its own lines.
    EXPECT_EQ(take_log_lines(), c.lines);
  }
}

TEST_F(CatalogueRemote, UnusableUrlsFallBackWithoutARequest) {
  serve("/c", 200, kOneEntry);
  server_.start();
  struct Case {
    std::string url;
    const char* error_part;
  };
  // The http case targets the live server's port and is still refused, which shows the scheme is
  // checked before any connection. A file URL is refused for naming no host, while ftp with a host
  // gets the https message.
  const Case cases[] = {
      {"not a url", "invalid URL"},
      {"https://", "invalid URL"},
      {"/relative/path.json", "invalid URL"},
      {"http://localhost:" + std::to_string(server_.port()) + "/c", "only https is fetched"},
      {"file:///etc/hostname", "names no host"},
      {"ftp://localhost/c.json", "only https is fetched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ids_of(manifest::load_manifest_uncached(c.url)), kLocalIds);
    // Exactly one fallback warning per URL, and it names the reason.
    const auto warnings = lines_containing(take_log_lines(), "falling back to local copy");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.error_part), std::string::npos) << warnings[0];
  }
  // None of the six URLs reached the server.
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(CatalogueRemote, ServerThatNeverAnswersTimesOut) {
  catalogue_test::SilentServer silent;
  // A 300 ms timeout keeps the test short. The failure text embeds the requested URL in
  // parentheses.
  const AppManifest catalogue =
      manifest::load_manifest_uncached(silent.url("/c"), {.timeout = std::chrono::milliseconds(300)});
  EXPECT_EQ(ids_of(catalogue), kLocalIds);
  const auto warnings = lines_containing(take_log_lines(), "falling back to local copy");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("error sending request for url (" + silent.url("/c") + ")"), std::string::npos)
      << warnings[0];
}

TEST_F(CatalogueRemote, BodyAboveTheLimitIsRefused) {
  serve("/big", 200, kTwoEntries);
  server_.start();
  // A 64-byte limit against kTwoEntries, which is well over 64 bytes. The warning names the limit.
  const AppManifest catalogue = manifest::load_manifest_uncached(server_.url("/big"), {.max_body_bytes = 64});
  EXPECT_EQ(ids_of(catalogue), kLocalIds);
  const auto warnings = lines_containing(take_log_lines(), "falling back to local copy");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("exceeds 64 bytes"), std::string::npos) << warnings[0];
}

TEST_F(CatalogueRemote, UntrustedCertificateIsRefused) {
  catalogue_test::TempFolder folder;
  const auto stranger = catalogue_test::make_certificate(folder.path(), "DNS:localhost,IP:127.0.0.1");
  catalogue_test::TlsTestServer untrusted(stranger);
  // The handler increments the fixture's counter, so a count of 0 shows the TLS handshake failed
  // before any request was handled.
  untrusted.server().Get("/c", [this](const httplib::Request&, httplib::Response& res) {
    requests_.fetch_add(1);
    res.set_content(kOneEntry, "application/json");
  });
  untrusted.start();
  EXPECT_EQ(ids_of(manifest::load_manifest_uncached(untrusted.url("/c"))), kLocalIds);
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_EQ(lines_containing(take_log_lines(), "falling back to local copy").size(), 1u);
}

TEST_F(CatalogueRemote, CertificateForAnotherHostIsRefused) {
  catalogue_test::TempFolder folder;
  // Issued only for other.example, so a connection to localhost fails the host-name check.
  const auto other_host = catalogue_test::make_certificate(folder.path(), "DNS:other.example");
  // Trust it, so that only the host name check can refuse it.
  const std::string previous = std::getenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_FILE", other_host.certificate.c_str(), 1);
  catalogue_test::TlsTestServer mismatched(other_host);
  mismatched.server().Get("/c", [this](const httplib::Request&, httplib::Response& res) {
    requests_.fetch_add(1);
    res.set_content(kOneEntry, "application/json");
  });
  mismatched.start();
  // The load runs while SSL_CERT_FILE points at this certificate, and the previous value is
  // restored right after it.
  const AppManifest catalogue = manifest::load_manifest_uncached(mismatched.url("/c"));
  ::setenv("SSL_CERT_FILE", previous.c_str(), 1);
  EXPECT_EQ(ids_of(catalogue), kLocalIds);
  // No request is handled because the handshake is refused on the name.
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(CatalogueRemote, TwoFirstReadersOfOneCacheSendOneRequest) {
  // Count 1: the handler blocks until the main thread has created both reader threads, which holds
  // the first fetch open while the second reader starts.
  std::latch both_asked(1);
  server_.server().Get("/c", [&](const httplib::Request&, httplib::Response& res) {
    requests_.fetch_add(1);
    both_asked.wait();  // answer only once the second reader has been started
    res.set_content(kTwoEntries, "application/json");
  });
  server_.start();
  const std::string url = server_.url("/c");

  manifest::ManifestCache cache;
  std::shared_ptr<const AppManifest> first;
  std::shared_ptr<const AppManifest> second;
  const auto load = [&] { return manifest::load_manifest_uncached(url); };
  // Both threads call get_or_init on one cache with the same loader, and each stores the pointer
  // it gets.
  std::thread a([&] { first = cache.get_or_init(load); });
  std::thread b([&] { second = cache.get_or_init(load); });
  // Releases the held request once both threads exist.
  both_asked.count_down();
  a.join();
  b.join();

  // One request and one shared object for both readers: the second reader receives the first
  // reader's result instead of loading its own.
  EXPECT_EQ(requests_.load(), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"r1", "r2"}));
}

}  // namespace
