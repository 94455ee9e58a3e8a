// A private X server for tests of the real window: one per test, so that windows of
// different tests (which share a title) are never confused.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "process.hpp"

namespace test_support {

class Xvfb {
 public:
  // Starts Xvfb on a display number it picks itself and returns once a client has connected
  // to it. Fails within seconds, with Xvfb's own error output, when the server exits or
  // does not come up.
  static std::expected<std::unique_ptr<Xvfb>, std::string> start();

  // Ends the server so that it takes its socket out of /tmp again.
  ~Xvfb();

  const std::string& display() const { return display_; }

 private:
  Xvfb() = default;

  TempDir dir_;  // Xvfb's error output
  std::unique_ptr<Process> server_;
  std::string display_;
};

}  // namespace test_support
