// The release check against a real loopback HTTPS server: the endpoint's placeholders as the
// server sees them, the platform entry taken, the version rule, every kind of unusable
// document, endpoint refusal, time limits, redirects and the order of several endpoints.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "framework/updater.hpp"
#include "loopback_servers.hpp"

namespace {

using namespace std::chrono_literals;
using framework::updater::CheckerBuilder;
using framework::updater::Error;
using framework::updater::Platform;
using framework::updater::PublicationDate;
using framework::updater::Release;
using framework::updater::Settings;
using framework::updater::TimeLimits;
using test_support::TlsTestServer;

// A platform with no bundle type. The platform-entry test expects the check to look up only
// "linux-x86_64" for it, and the placeholder test expects {{bundle_type}} to be filled as
// "unknown".
const Platform kLinux{"linux", "x86_64", std::nullopt};
// With bundle type "app", the platform-entry test expects "linux-x86_64-app" to be tried first and
// "linux-x86_64" only when that key is absent.
const Platform kLinuxApp{"linux", "x86_64", "app"};
constexpr const char* kCurrentVersion = "1.2.3";

// The parse result is dereferenced without a check, so kCurrentVersion must stay valid semver
// text. The version-rule and comparator cases compare against this exact text.
semver::Version current_version() { return *semver::parse(kCurrentVersion); }

// Builds the document by plain concatenation, with no JSON escaping, so version must not contain
// quotes or backslashes. extra is placed just before "platforms", so it must be whole members
// ending in a comma. For example, document("2.0.0", "{}") gives
// {"version":"2.0.0","platforms":{}}.
std::string document(const std::string& version, const std::string& platforms, const std::string& extra = "") {
  return R"({"version":")" + version + R"(",)" + extra + R"("platforms":)" + platforms + "}";
}

// Produces a single "key":{"url":...,"signature":...} member with no surrounding braces, so
// callers join entries with commas and wrap them in {} themselves.
std::string entry(const std::string& key, const std::string& url, const std::string& signature = "c2ln") {
  return "\"" + key + R"(":{"url":")" + url + R"(","signature":")" + signature + "\"}";
}

// The entry that kLinux resolves to, used wherever a test needs a document the check accepts.
const std::string kLinuxEntry = "{" + entry("linux-x86_64", "https://downloads.example/a.tar.gz") + "}";

// A loopback HTTPS server whose pages are set by the test; each request is recorded with its
// path, query parameters and headers.
class ReleaseServer {
 public:
  // One recorded request. It is captured before the page lookup, so requests that end in 404 are
  // recorded too.
  struct Seen {
    std::string path;
    httplib::Params params;
    httplib::Headers headers;
  };

  // A single catch-all GET route serves every path from pages_. Because of this, pages can be
  // added or changed after start(), and the same server can serve one path per case in a loop.
  ReleaseServer() {
    server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on server threads while the test thread reads seen_ and writes pages_, so
      // every access takes mutex_.
      std::lock_guard lock(mutex_);
      seen_.push_back({req.path, req.params, req.headers});
      const auto page = pages_.find(req.path);
      // An unregistered path answers 404 with no body. The placeholder test relies on this: its
      // check fails, but the request is still recorded.
      if (page == pages_.end()) {
        res.status = 404;
        return;
      }
      res.status = page->second.first;
      // An empty body sets no content, so a page registered with 204 and no body really has no
      // content.
      if (!page->second.second.empty()) res.set_content(page->second.second, "application/json");
    });
    server_.start();
  }

  // Registering the same path again replaces its status and body.
  void page(const std::string& path, int status, std::string body = "") {
    std::lock_guard lock(mutex_);
    pages_[path] = {status, std::move(body)};
  }
  // Returns a copy taken under the lock, so callers can iterate it while the server keeps
  // recording.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  TlsTestServer& tls() { return server_; }

 private:
  mutable std::mutex mutex_;
  // Maps a path to its status and body.
  std::map<std::string, std::pair<int, std::string>> pages_;
  std::vector<Seen> seen_;
  TlsTestServer server_;  // last: stops before the members its handler uses go
};

// The key text and an empty header list are fixed here. The whole limit is set to 10s because a
// builder left as made has no whole limit (0ms), so a check against a server that never answers
// would otherwise wait without bound.
CheckerBuilder builder_for(std::vector<std::string> endpoints, const Platform& platform = kLinux) {
  CheckerBuilder builder(Settings{std::move(endpoints), "a2V5", {}}, current_version(), platform);
  builder.set_time_limits({.whole = 10s});
  return builder;
}

// build() consumes the builder. A build failure, such as an unusable endpoint or an empty list, is
// returned in the same expected as a check failure. An empty inner optional means the check
// succeeded but no release counts.
std::expected<std::optional<Release>, Error> check(CheckerBuilder builder) {
  auto checker = std::move(builder).build();
  if (!checker) return std::unexpected(checker.error());
  return checker->check();
}

// ---- settings ----

TEST(UpdaterSettings, AreReadFromTheApplicationConfiguration) {
  // The settings are read from plugins["updater"]. The "windows" member is not asserted on, and
  // endpoints are kept verbatim, with {{target}} left unfilled at read time.
  framework::Config config;
  config.plugins["updater"] = nlohmann::json::parse(R"({
      "endpoints": ["https://a.example/latest.json", "https://b.example/{{target}}.json"],
      "pubkey": "a2V5", "headers": {"X-Channel": "beta"}, "windows": {"installMode": "passive"}})");
  const auto settings = Settings::from_config(config);
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  EXPECT_EQ(settings->endpoints,
            (std::vector<std::string>{"https://a.example/latest.json", "https://b.example/{{target}}.json"}));
  EXPECT_EQ(settings->pubkey, "a2V5");
  // The "headers" object becomes a list of name/value pairs.
  EXPECT_EQ(settings->headers, (std::vector<framework::updater::Header>{{"X-Channel", "beta"}}));
}

TEST(UpdaterSettings, UnusableSettingsAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no "updater" entry at all
    std::string message;
  };
  // Every message shares the same prefix, so a caller can tell a settings failure from its text as
  // well as its kind.
  const Case cases[] = {
      {"absent", std::nullopt, "the \"updater\" settings cannot be used: the application has none"},
      {"not an object", R"([1])", "the \"updater\" settings cannot be used: they are not an object"},
      {"endpoints not an array", R"({"endpoints":"https://a.example"})",
       "the \"updater\" settings cannot be used: \"endpoints\" is not an array"},
      {"endpoint not text", R"({"endpoints":[1]})", "the \"updater\" settings cannot be used: an endpoint is not a string"},
      {"pubkey not text", R"({"pubkey":false})", "the \"updater\" settings cannot be used: \"pubkey\" is not a string"},
      {"header not text", R"({"headers":{"X":1}})",
       "the \"updater\" settings cannot be used: header \"X\" is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    framework::Config config;
    // With no settings string, the plugins map has no "updater" key at all, which is a different
    // case from an entry that has the wrong shape.
    if (c.settings) config.plugins["updater"] = nlohmann::json::parse(*c.settings);
    const auto settings = Settings::from_config(config);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind, Error::Kind::Settings);
    EXPECT_EQ(settings.error().message, c.message);
  }
}

TEST(UpdaterPlatform, OfTheBuildIsThisSystemWithoutABundleType) {
  // The test only asserts os "linux", so it passes only when built for Linux. The bundle type is
  // always empty for a build.
  const Platform platform = Platform::of_build();
  EXPECT_EQ(platform.os, "linux");
  EXPECT_FALSE(platform.arch.empty());
  EXPECT_EQ(platform.bundle_type, std::nullopt);
}

// ---- endpoints ----

TEST(UpdaterEndpoints, OnlyHttpsUrlsAreAccepted) {
  // The good endpoint is served so that the final check proves the builder still works after every
  // refused call.
  ReleaseServer server;
  server.page("/good.json", 200, document("2.0.0", kLinuxEntry));
  const std::string good = server.url("/good.json");

  // Covers other schemes, text that is not a URL, https with no host, a relative path and the
  // empty string.
  const std::string refused[] = {
      "http://localhost/latest.json", "file:///etc/hostname", "ftp://localhost/latest.json",
      "not a url",                    "https://",             "/relative/latest.json",
      "",
  };
  auto builder = builder_for({good});
  for (const auto& endpoint : refused) {
    SCOPED_TRACE(endpoint);
    // The usable endpoint comes first, so the whole list is refused when any one entry is
    // unusable; the usable part is not kept.
    const auto set = builder.set_endpoints({good, endpoint});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind, Error::Kind::InvalidEndpoint);
    // rfind(prefix, 0) == 0 is a starts-with test. Only the prefix is fixed because the reason
    // after the colon differs from case to case.
    EXPECT_EQ(set.error().message.rfind("the endpoint " + endpoint + " cannot be used: ", 0), 0u)
        << set.error().message;
  }
  // A refused list changes nothing: the checker still asks the endpoint it had.
  const auto found = check(std::move(builder));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  // One request in total: the refused lists never reached the server, and the check asked only the
  // endpoint given to builder_for.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(UpdaterEndpoints, PlainHttpIsRefusedWithAClearText) {
  auto builder = builder_for({"https://localhost/x.json"});
  const auto set = builder.set_endpoints({"http://localhost/latest.json"});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message,
            "the endpoint http://localhost/latest.json cannot be used: its scheme is http, and only https is allowed");
}

TEST(UpdaterEndpoints, BuildRefusesUnusableSettingsEndpointsAndAnEmptyList) {
  // The constructor does not check endpoints, so an http endpoint given through Settings gets past
  // builder_for and is refused only at build(), with the same kind as set_endpoints. An empty list
  // is a Settings error instead.
  const auto plain = std::move(builder_for({"http://localhost/latest.json"})).build();
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, Error::Kind::InvalidEndpoint);

  const auto none = std::move(builder_for({})).build();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, Error::Kind::Settings);
  EXPECT_EQ(none.error().message, "the \"updater\" settings cannot be used: there is no endpoint");
}

// Each placeholder is written both as {{name}} and in its percent-encoded form %7B%7Bname%7D%7D,
// in the path and in the query. Both forms are expected to be replaced, so the server sees no
// braces at all.
TEST(UpdaterEndpoints, PlaceholdersAreFilledRawAndPercentEncoded) {
  struct Case {
    const char* name;
    Platform platform;
    std::string bundle_type;
  };
  const Case cases[] = {{"unknown bundle type", kLinux, "unknown"}, {"known bundle type", kLinuxApp, "app"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server;
    const std::string endpoint =
        server.url("/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/latest.json") +
        "?v=%7B%7Bcurrent_version%7D%7D&t=%7B%7Btarget%7D%7D&a={{arch}}&b={{bundle_type}}&eb=%7B%7Bbundle_type%7D%7D";
    const auto result = check(builder_for({endpoint}, c.platform));
    // No page is registered for this path, so the 404 makes the check fail; the test looks only at
    // what was requested.
    ASSERT_FALSE(result.has_value());  // the page does not exist: only the request matters here

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    // target becomes the os, giving "linux"; arch becomes "x86_64"; current_version becomes
    // "1.2.3".
    EXPECT_EQ(seen[0].path, "/linux/x86_64/1.2.3/latest.json");
    const std::multimap<std::string, std::string> expected{
        {"v", "1.2.3"}, {"t", "linux"}, {"a", "x86_64"}, {"b", c.bundle_type}, {"eb", c.bundle_type}};
    // Compared as multimaps so that the order of query parameters does not matter, while a
    // duplicated parameter would still show up as a difference.
    const std::multimap<std::string, std::string> received(seen[0].params.begin(), seen[0].params.end());
    EXPECT_EQ(received, expected);
  }
}

TEST(UpdaterEndpoints, SettingsHeadersAreSentWithTheCheck) {
  ReleaseServer server;
  // A 204 lets the check succeed with no release, so only the request headers are under test.
  server.page("/latest.json", 204);
  CheckerBuilder builder(Settings{{server.url("/latest.json")}, "a2V5", {{"X-Channel", "beta"}}}, current_version(),
                         kLinux);
  const auto result = check(std::move(builder));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("X-Channel")->second, "beta");
}

// ---- the document ----

TEST(UpdaterCheck, NoContentMeansNoRelease) {
  ReleaseServer server;
  // 204 is a valid answer meaning no release, not an error.
  server.page("/latest.json", 204);
  const auto result = check(builder_for({server.url("/latest.json")}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(result->has_value());
}

TEST(UpdaterCheck, ReleaseCarriesTheDocumentAndTheCheckersSettings) {
  ReleaseServer server;
  server.page("/latest.json", 200,
              document("2.0.0-beta.1", kLinuxEntry,
                       R"("notes":"Faster \u00e9 start","pub_date":"2024-02-29T23:59:58.123456789+05:30",)"));
  CheckerBuilder builder(Settings{{server.url("/latest.json")}, "a2V5", {{"X-Channel", "beta"}}}, current_version(),
                         kLinux);
  // Every limit field is set to a non-default value so the test can show that all of them are
  // copied into the release.
  builder.set_time_limits({.whole = 7s, .connect = 2s, .floor = {.bytes_per_second = 512, .period = 3s}});
  const auto result = check(std::move(builder));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(result->has_value());
  const Release& release = **result;
  EXPECT_EQ(release.version, "2.0.0-beta.1");
  EXPECT_EQ(release.notes, "Faster \u00e9 start");
  // The offset is in seconds: +05:30 is 5*3600 + 30*60 = 19800. The fraction is in nanoseconds.
  EXPECT_EQ(release.pub_date, (PublicationDate{2024, 2, 29, 23, 59, 58, 123456789, 19800}));
  EXPECT_EQ(release.platform_key, "linux-x86_64");
  EXPECT_EQ(release.download_url, "https://downloads.example/a.tar.gz");
  EXPECT_EQ(release.signature, "c2ln");
  // pubkey, headers and limits come from the checker's settings and builder, not from the
  // document.
  EXPECT_EQ(release.pubkey, "a2V5");
  EXPECT_EQ(release.headers, (std::vector<framework::updater::Header>{{"X-Channel", "beta"}}));
  EXPECT_EQ(release.limits, (TimeLimits{.whole = 7s, .connect = 2s, .floor = {.bytes_per_second = 512, .period = 3s}}));
}

// A build's artifact of tens of megabytes takes minutes on a slow link: unless told otherwise,
// only a connection that does not come up and a transfer below 1 KB a second for half a minute
// fail its download.
TEST(UpdaterCheck, ACheckerLeftAsMadeLimitsTheDownloadsConnectionAndSpeedButNotItsWhole) {
  ReleaseServer server;
  server.page("/latest.json", 200, document("2.0.0", kLinuxEntry));
  // The builder is made directly rather than through builder_for, so no time limits are set and
  // the defaults are what the release carries.
  const auto result = check(CheckerBuilder(Settings{{server.url("/latest.json")}, "a2V5", {}}, current_version(), kLinux));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->limits,
            (TimeLimits{.whole = 0ms, .connect = 30s, .floor = {.bytes_per_second = 1024, .period = 30s}}));
}

TEST(UpdaterCheck, PublicationDatesKeepTheirFractionAndOffset) {
  struct Case {
    std::string text;
    PublicationDate date;
  };
  // Lower-case t and z are accepted, and a fraction of .5 scales to 500000000 ns. The offset
  // -00:30 is -1800 s and +23:59 is 23*3600 + 59*60 = 86340 s, the largest offset accepted.
  const Case cases[] = {
      {"2020-06-01T12:00:00Z", {2020, 6, 1, 12, 0, 0, 0, 0}},
      {"2020-06-01t12:00:00.5z", {2020, 6, 1, 12, 0, 0, 500000000, 0}},
      {"1999-12-31T23:59:59.000000001-00:30", {1999, 12, 31, 23, 59, 59, 1, -1800}},
      {"2000-02-29T00:00:00+23:59", {2000, 2, 29, 0, 0, 0, 0, 86340}},
  };
  // One server is shared, with a distinct path per case, so each check reads only its own page.
  ReleaseServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    const std::string path = "/date" + std::to_string(i);
    server.page(path, 200, document("2.0.0", kLinuxEntry, R"("pub_date":")" + cases[i].text + "\","));
    const auto result = check(builder_for({server.url(path)}));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->pub_date, cases[i].date);
  }
}

// The lookup expects "os-arch-bundle" first, then "os-arch". With no bundle type only "os-arch" is
// tried, so a bundle-only entry is never chosen; the "bundle entry only" case shows this.
TEST(UpdaterCheck, PlatformEntryIsTheMostSpecificThatExists) {
  struct Case {
    const char* name;
    Platform platform;
    std::string platforms;
    std::optional<std::string> key;  // none: no entry for this platform
  };
  const std::string both = "{" + entry("linux-x86_64-app", "https://d.example/app") + "," +
                           entry("linux-x86_64", "https://d.example/linux-x86_64") + "}";
  const std::string plain_only = "{" + entry("linux-x86_64", "https://d.example/linux-x86_64") + "," +
                                 entry("darwin-x86_64", "https://d.example/darwin-x86_64") + "}";
  const std::string app_only = "{" + entry("linux-x86_64-app", "https://d.example/app") + "}";
  const std::string others = "{" + entry("darwin-x86_64", "https://d.example/darwin") + "," +
                             entry("linux-aarch64", "https://d.example/arm") + "}";
  const Case cases[] = {
      {"bundle type known, both entries", kLinuxApp, both, "linux-x86_64-app"},
      {"bundle type known, plain entry only", kLinuxApp, plain_only, "linux-x86_64"},
      {"bundle type unknown, both entries", kLinux, both, "linux-x86_64"},
      {"bundle type unknown, bundle entry only", kLinux, app_only, std::nullopt},
      {"other platforms only", kLinux, others, std::nullopt},
      {"no platforms", kLinux, "{}", std::nullopt},
  };
  ReleaseServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/p" + std::to_string(i);
    server.page(path, 200, document("2.0.0", c.platforms));
    const auto result = check(builder_for({server.url(path)}, c.platform));
    if (!c.key) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, Error::Kind::TargetNotFound);
      // The message lists the keys tried in the order they were tried, joined by "or".
      const std::string looked_for = c.platform.bundle_type ? "linux-x86_64-app or linux-x86_64" : "linux-x86_64";
      EXPECT_EQ(result.error().message, "the release document from " + server.url(path) +
                                            " has no entry for this platform (" + looked_for + ")");
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->platform_key, *c.key);
    // The download URLs are built so that "linux-x86_64-app" maps to ".../app" and any other key
    // maps to ".../<key>", which shows the URL was taken from the chosen entry.
    EXPECT_EQ((*result)->download_url, "https://d.example/" + std::string(c.key == "linux-x86_64-app" ? "app" : *c.key));
  }
}

// The default rule counts a release only when it is strictly newer in semver order. A pre-release
// of the current version sorts below it, and text that is not a version does not count but is not
// an error either. A custom comparator replaces the rule entirely and is called even for
// unparseable versions.
TEST(UpdaterCheck, VersionRuleDecidesWhetherTheReleaseCounts) {
  struct Case {
    const char* name;
    std::string remote;
    bool custom_always_true;
    bool counts;
  };
  const Case cases[] = {
      {"newer", "1.2.4", false, true},
      {"newer minor", "1.10.0", false, true},
      {"equal", "1.2.3", false, false},
      {"older", "1.2.2", false, false},
      {"pre-release of the current", "1.2.3-rc.1", false, false},
      {"not a version", "latest", false, false},
      {"older, custom rule", "0.9.0", true, true},
      {"not a version, custom rule", "nightly", true, true},
  };
  ReleaseServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/v" + std::to_string(i);
    server.page(path, 200, document(c.remote, kLinuxEntry));
    auto builder = builder_for({server.url(path)});
    // A fresh list for each case. It is captured by reference, so it must outlive the check, which
    // runs within this same iteration.
    std::vector<std::pair<std::string, std::string>> calls;
    if (c.custom_always_true) {
      builder.set_version_comparator([&calls](const semver::Version& current, const Release& remote) {
        calls.emplace_back(current.to_string(), remote.version);
        return true;
      });
    }
    const auto result = check(std::move(builder));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(result->has_value(), c.counts);
    if (c.counts) {
      EXPECT_EQ((*result)->version, c.remote);
    }
    if (c.custom_always_true) {
      // Exactly one call per check, receiving the current version and the remote version text.
      EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{kCurrentVersion, c.remote}}));
    }
  }
}

TEST(UpdaterCheck, UnusableDocumentsAreErrors) {
  struct Case {
    const char* name;
    std::string body;
    Error::Kind kind;
    std::string why;  // the text after "the release document from <url> is not valid: "
  };
  const std::string good_platforms = kLinuxEntry;
  // An empty why checks only the common prefix, because those messages come from the JSON parser
  // or are not fixed by the test. Among the date cases, 2023 is not a leap year, hour 24 and
  // offset hour 24 are refused, and more than nine fraction digits is refused. A relative artifact
  // URL is refused as well.
  const Case cases[] = {
      {"not JSON", "<html>moved</html>", Error::Kind::ReleaseDocument, "expected value at line 1 column 1"},
      {"empty", "", Error::Kind::ReleaseDocument, "EOF while parsing a value at line 1 column 0"},
      {"trailing text", document("2.0.0", good_platforms) + " x", Error::Kind::ReleaseDocument, ""},
      {"no platforms", R"({"version":"2.0.0"})", Error::Kind::ReleaseDocument, ""},
      {"no version", R"({"platforms":)" + good_platforms + "}", Error::Kind::ReleaseDocument, ""},
      {"version not text", R"({"version":2,"platforms":)" + good_platforms + "}", Error::Kind::ReleaseDocument, ""},
      {"platforms not an object", document("2.0.0", "[]"), Error::Kind::ReleaseDocument,
       "\"platforms\" is not an object"},
      {"entry not an object", document("2.0.0", R"({"linux-x86_64":"https://d.example/a"})"),
       Error::Kind::ReleaseDocument, "platform \"linux-x86_64\" is not an object"},
      {"entry without url", document("2.0.0", R"({"linux-x86_64":{"signature":"c2ln"}})"),
       Error::Kind::ReleaseDocument, "platform \"linux-x86_64\" has no \"url\""},
      {"entry without signature", document("2.0.0", R"({"linux-x86_64":{"url":"https://d.example/a"}})"),
       Error::Kind::ReleaseDocument, "platform \"linux-x86_64\" has no \"signature\""},
      {"signature not text", document("2.0.0", R"({"linux-x86_64":{"url":"https://d.example/a","signature":7}})"),
       Error::Kind::ReleaseDocument, "\"signature\" of platform \"linux-x86_64\" is not a string"},
      {"artifact over plain http", document("2.0.0", "{" + entry("linux-x86_64", "http://d.example/a") + "}"),
       Error::Kind::ReleaseDocument,
       "the artifact URL of platform \"linux-x86_64\" is refused (http://d.example/a): its scheme is http, and only "
       "https is allowed"},
      {"artifact from a file", document("2.0.0", "{" + entry("linux-x86_64", "file:///tmp/a") + "}"),
       Error::Kind::ReleaseDocument,
       "the artifact URL of platform \"linux-x86_64\" is refused (file:///tmp/a): its scheme is file, and only "
       "https is allowed"},
      {"artifact URL relative", document("2.0.0", "{" + entry("linux-x86_64", "/a.tar.gz") + "}"),
       Error::Kind::ReleaseDocument, ""},
      {"notes not text", document("2.0.0", good_platforms, R"("notes":["a"],)"), Error::Kind::ReleaseDocument, ""},
      {"malformed pub_date", document("2.0.0", good_platforms, R"("pub_date":"2024-01-01 10:00:00Z",)"),
       Error::Kind::ReleaseDocument, "\"pub_date\" is not an RFC 3339 date-time (2024-01-01 10:00:00Z)"},
      {"pub_date on no such day", document("2.0.0", good_platforms, R"("pub_date":"2023-02-29T10:00:00Z",)"),
       Error::Kind::ReleaseDocument, "\"pub_date\" is not an RFC 3339 date-time (2023-02-29T10:00:00Z)"},
      {"pub_date hour 24", document("2.0.0", good_platforms, R"("pub_date":"2023-02-28T24:00:00Z",)"),
       Error::Kind::ReleaseDocument, ""},
      {"pub_date without offset", document("2.0.0", good_platforms, R"("pub_date":"2023-02-28T10:00:00",)"),
       Error::Kind::ReleaseDocument, ""},
      {"pub_date empty fraction", document("2.0.0", good_platforms, R"("pub_date":"2023-02-28T10:00:00.Z",)"),
       Error::Kind::ReleaseDocument, ""},
      {"pub_date ten fraction digits",
       document("2.0.0", good_platforms, R"("pub_date":"2023-02-28T10:00:00.0123456789Z",)"),
       Error::Kind::ReleaseDocument, ""},
      {"pub_date offset hour 24", document("2.0.0", good_platforms, R"("pub_date":"2023-02-28T10:00:00+24:00",)"),
       Error::Kind::ReleaseDocument, ""},
      {"pub_date month 13", document("2.0.0", good_platforms, R"("pub_date":"2023-13-01T10:00:00Z",)"),
       Error::Kind::ReleaseDocument, ""},
  };
  ReleaseServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/d" + std::to_string(i);
    server.page(path, 200, c.body);
    const auto result = check(builder_for({server.url(path)}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    const std::string prefix = "the release document from " + server.url(path) + " is not valid: ";
    // The prefix names the endpoint URL, so a failing document can be traced to where it came
    // from.
    EXPECT_EQ(result.error().message.rfind(prefix, 0), 0u) << result.error().message;
    if (!c.why.empty()) {
      EXPECT_EQ(result.error().message, prefix + c.why);
    }
  }
}

// The padding is kMaxReleaseDocumentBytes spaces added after a valid document. Trailing whitespace
// is valid JSON, so the size is the only reason left to refuse it, and the body is one document's
// length over the cap.
TEST(UpdaterCheck, DocumentAboveTheCapIsRefused) {
  ReleaseServer server;
  const std::string padding(framework::updater::kMaxReleaseDocumentBytes, ' ');
  server.page("/huge.json", 200, document("2.0.0", kLinuxEntry) + padding);
  const auto result = check(builder_for({server.url("/huge.json")}));
  ASSERT_FALSE(result.has_value());
  // The cap is reported as a Network error, not a ReleaseDocument error. The message names
  // 1048576, so the test expects the cap to be that number of bytes.
  EXPECT_EQ(result.error().kind, Error::Kind::Network);
  EXPECT_EQ(result.error().message,
            "the release document from " + server.url("/huge.json") + " is larger than 1048576 bytes");
}

TEST(UpdaterCheck, ErrorStatusIsANetworkErrorNamingTheUrlAndStatus) {
  ReleaseServer server;
  server.page("/broken.json", 503, "down");
  const auto result = check(builder_for({server.url("/broken.json")}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Network);
  // An error status is reported with both its code and the URL, and no attempt is made to parse
  // the body.
  EXPECT_EQ(result.error().message, "could not fetch the release document: HTTP status server error (503) for url (" +
                                        server.url("/broken.json") + ")");
}

// ---- transport ----

TEST(UpdaterCheck, ServerThatNeverAnswersRunsIntoTheTimeLimit) {
  test_support::trusted_test_certificate();
  test_support::SilentServer silent;
  auto builder = builder_for({silent.url("/latest.json")});
  // The shorter whole limit keeps the test near 300ms. The error is a transport error ("error
  // sending request"), not a status message.
  builder.set_time_limits({.whole = 300ms});
  const auto result = check(std::move(builder));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Network);
  EXPECT_EQ(result.error().message.rfind(
                "could not fetch the release document: error sending request for url (" + silent.url("/latest.json"), 0),
            0u)
      << result.error().message;
}

TEST(UpdaterCheck, RedirectToPlainHttpIsRefused) {
  test_support::PlainTestServer plain;
  // Atomic because the plain server's handler runs on its own thread.
  std::atomic<int> plain_requests{0};
  plain.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    plain_requests.fetch_add(1);
    res.set_content(document("2.0.0", kLinuxEntry), "application/json");
  });
  plain.start();
  ReleaseServer server;
  server.tls().server().Get("/moved.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/latest.json"));
  });
  const auto result = check(builder_for({server.url("/moved.json")}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Network);
  // The redirect target was never requested, so the http URL is refused before it is followed.
  EXPECT_EQ(plain_requests.load(), 0);
}

// ---- several endpoints ----

TEST(UpdaterCheck, EndpointsAreAskedInOrderUntilOneAnswers) {
  ReleaseServer server;
  server.page("/down.json", 500, "oops");
  server.page("/bad.json", 200, "not json");
  server.page("/good.json", 200, document("2.0.0", kLinuxEntry));
  server.page("/none.json", 204);

  {
    const auto result =
        check(builder_for({server.url("/down.json"), server.url("/bad.json"), server.url("/good.json"),
                           server.url("/none.json")}));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->version, "2.0.0");
  }
  {
    // A 204 also ends the search: no release is reported, and good.json is not asked.
    const auto result = check(builder_for({server.url("/none.json"), server.url("/good.json")}));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_FALSE(result->has_value());
  }
  std::vector<std::string> paths;
  for (const auto& seen : server.seen()) paths.push_back(seen.path);
  // The full path list shows that none.json was never asked in the first check and good.json was
  // never asked in the second.
  EXPECT_EQ(paths, (std::vector<std::string>{"/down.json", "/bad.json", "/good.json", "/none.json"}));
}

// When every endpoint fails, the error returned is the last endpoint's (the 500), not the earlier
// invalid-document error.
TEST(UpdaterCheck, WhenEveryEndpointFailsTheLastErrorIsReturned) {
  ReleaseServer server;
  server.page("/bad.json", 200, "not json");
  server.page("/down.json", 500, "oops");
  const auto result = check(builder_for({server.url("/bad.json"), server.url("/down.json")}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Error::Kind::Network);
  EXPECT_EQ(result.error().message, "could not fetch the release document: HTTP status server error (500) for url (" +
                                        server.url("/down.json") + ")");
}

}  // namespace
