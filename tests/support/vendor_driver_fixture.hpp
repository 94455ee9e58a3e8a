// The fixture of the window tests against the vendor stand-in: a private X server and home
// folder, a running vendor whose environment the hub is started with, and a work folder for
// the sample applications it publishes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "files.hpp"
#include "vendor_samples.hpp"
#include "vendor_standin/vendor.hpp"

namespace test_support {

class VendorDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    auto vendor = vendor_standin::Vendor::start();
    ASSERT_TRUE(vendor) << vendor.error();
    vendor_ = std::move(*vendor);
  }

  // Publishes release `version` of Quennet with a real bundle artifact.
  vendor_standin::Published publish(const std::string& version) {
    return publish_sample(*vendor_, artifacts_.path(), "quennet", {.name = "Quennet"}, version);
  }

  std::unique_ptr<vendor_standin::Vendor> vendor_;
  TempFolder artifacts_;
};

}  // namespace test_support
