/*
 * Checks that origin_from_uri treats a URI as local only when it has the app scheme and the exact
 * host localhost, followed by nothing, a path, a query or a fragment. Look-alikes, other schemes
 * and the empty text are remote, and a remote origin keeps its URI in url. Each OriginCase runs
 * through one parameterized test, and a plain test passes a different scheme and host as extra
 * arguments.
 */
#include <framework/acl.hpp>
#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

namespace {

using framework::acl::origin_from_uri;

struct OriginCase {
  std::string_view uri;
  bool local;
};

std::ostream& operator<<(std::ostream& out, const OriginCase& c) {
  return out << '"' << c.uri << "\" -> " << (c.local ? "local" : "remote");
}

class AclOrigin : public testing::TestWithParam<OriginCase> {};

TEST_P(AclOrigin, LocalOnlyForThePageServedUnderTheAppScheme) {
  const auto& c = GetParam();
  const auto origin = origin_from_uri(c.uri);
  EXPECT_EQ(origin.is_local(), c.local);
  // A remote origin keeps the URI it came from, for remote URL patterns.
  if (!c.local) {
    EXPECT_EQ(origin.url, c.uri);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AclOrigin,
    testing::Values(
        OriginCase{"app://localhost/", true}, OriginCase{"app://localhost", true},
        OriginCase{"app://localhost/index.html?x=1#top", true},
        OriginCase{"app://localhost?x=1", true}, OriginCase{"app://localhost#top", true},
        OriginCase{"app://localhost/assets/index.js", true},
        // Look-alikes of the local origin.
        OriginCase{"app://localhost.evil.example/", false},
        OriginCase{"app://localhost:8080/", false}, OriginCase{"app://user@localhost/", false},
        OriginCase{"app://evil.example/localhost/", false},
        OriginCase{"app://LOCALHOST/", false}, OriginCase{"APP://localhost/", false},
        OriginCase{"appx://localhost/", false}, OriginCase{"app:/localhost/", false},
        OriginCase{"app:localhost", false}, OriginCase{"app://", false},
        // Ordinary web pages.
        OriginCase{"https://localhost/", false}, OriginCase{"http://localhost:1420/", false},
        OriginCase{"https://example.com/app://localhost/", false},
        OriginCase{"about:blank", false}, OriginCase{"", false}));

TEST(AclOriginScheme, SchemeAndHostAreConfigurable) {
  EXPECT_TRUE(origin_from_uri("hub://app/index.html", "hub", "app").is_local());
  EXPECT_FALSE(origin_from_uri("app://localhost/", "hub", "app").is_local());
}

}  // namespace
