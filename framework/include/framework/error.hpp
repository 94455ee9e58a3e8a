// Error values of the framework: a display text and a chain of underlying causes.
#pragma once

#include <string>
#include <vector>

namespace framework {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  // "Error: <text>" followed, when there are causes, by an empty line, "Caused by:" and the
  // causes: indented by four spaces for one, numbered in five columns for several.
  std::string report() const;
};

// Why a job could not be run on the main thread.
struct MainThreadError {
  std::string message;  // "the main loop has ended", or the job's exception
};

}  // namespace framework
