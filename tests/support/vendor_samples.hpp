// Sample applications on the vendor stand-in: a real bundle written to a work folder and
// published as an application's release, and the releases that go wrong: another kind of
// installer, a signature that does not belong to the artifact.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "sample_bundle.hpp"
#include "vendor_standin/vendor.hpp"

namespace test_support {

// Release `version` of application `id` made of `bundle` (named as the application), written
// to `work`; its Info.plist says `version` too unless `plist_version` says otherwise. A test
// may change the release before it publishes it.
inline vendor_standin::AppRelease sample_release(const std::filesystem::path& work, const std::string& id,
                                                 SampleBundle bundle, const std::string& version,
                                                 const std::optional<std::string>& plist_version = std::nullopt) {
  bundle.version = plist_version.value_or(version);
  const std::filesystem::path built = write_sample_bundle(work / id / version, bundle);
  return {.id = id,
          .display_name = bundle.name,
          .bundle_name = bundle.name,
          .version = version,
          .artifact = vendor_standin::BundleFolder{built},
          .bundle_id = bundle.bundle_id};
}

// Publishes `release`; fails the running test when the vendor refuses.
inline vendor_standin::Published publish_release(vendor_standin::Vendor& vendor, const vendor_standin::AppRelease& release) {
  auto published = vendor.publish_app(release);
  EXPECT_TRUE(published) << (published ? "" : published.error());
  return published ? *published : vendor_standin::Published{};
}

// Publishes `bundle` as release `version` of application `id` (see sample_release).
inline vendor_standin::Published publish_sample(vendor_standin::Vendor& vendor, const std::filesystem::path& work,
                                                const std::string& id, SampleBundle bundle, const std::string& version,
                                                const std::optional<std::string>& plist_version = std::nullopt) {
  return publish_release(vendor, sample_release(work, id, std::move(bundle), version, plist_version));
}

// Release `version` of application `id` (display and bundle name `name`) as a Windows
// Installer package, "<name>.msi": the first bytes of a compound file and some filler, enough
// for the hub to take it for one. What a vendor serves that moved the application to another
// kind of installer.
inline vendor_standin::AppRelease windows_installer_release(const std::string& id, const std::string& name,
                                                            const std::string& version) {
  const std::string package = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(64, 'm');
  return {.id = id,
          .display_name = name,
          .bundle_name = name,
          .version = version,
          .artifact = vendor_standin::RawBytes{package},
          .artifact_name = name + ".msi"};
}

// Serves the release document of `published` with `signature_file` in place of the signature
// of its artifact.
inline void serve_with_signature(vendor_standin::Vendor& vendor, const vendor_standin::Published& published,
                                 const std::string& signature_file) {
  std::string document = published.release_document;
  const std::string own = vendor_standin::base64(published.signature_file);
  const auto at = document.find(own);
  ASSERT_NE(at, std::string::npos) << document;
  document.replace(at, own.size(), vendor_standin::base64(signature_file));
  vendor.set_response(published.release_path, {.body = document, .content_type = "application/json"});
}

}  // namespace test_support
