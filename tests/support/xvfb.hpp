// A private X server for tests of the real window.
#pragma once

#include <memory>
#include <string>

#include "process.hpp"

namespace test_support {

class Xvfb {
 public:
  Xvfb();  // starts Xvfb on a free display number and waits until it accepts clients
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Process> server_;
  std::string display_;
};

}  // namespace test_support
