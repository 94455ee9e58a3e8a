// Sample applications on the vendor stand-in: a real bundle written to a work folder and
// published as an application's release.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sample_bundle.hpp"
#include "vendor_standin/vendor.hpp"

namespace test_support {

// Publishes `bundle` (named as the application) as release `version` of application `id`; its
// Info.plist says `version` too unless `plist_version` says otherwise. Fails the running test
// when the vendor refuses.
inline vendor_standin::Published publish_sample(vendor_standin::Vendor& vendor, const std::filesystem::path& work,
                                                const std::string& id, SampleBundle bundle, const std::string& version,
                                                const std::optional<std::string>& plist_version = std::nullopt) {
  bundle.version = plist_version.value_or(version);
  const std::filesystem::path built = write_sample_bundle(work / id / version, bundle);
  auto published = vendor.publish_app({.id = id,
                                       .display_name = bundle.name,
                                       .bundle_name = bundle.name,
                                       .version = version,
                                       .artifact = vendor_standin::BundleFolder{built},
                                       .bundle_id = bundle.bundle_id});
  EXPECT_TRUE(published) << (published ? "" : published.error());
  return published ? *published : vendor_standin::Published{};
}

}  // namespace test_support
