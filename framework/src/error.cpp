/*
 * Renders an error and its chain of causes as one multi-line report.
 */
#include "framework/error.hpp"

#include <fmt/format.h>

namespace framework {

std::string Error::report() const {
  std::string out = "Error: " + message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    " + causes.front();
    return out;
  }
  // Two or more causes are numbered from 0, the index right-aligned in five columns, so the first
  // prints as "    0: " and then its text.
  for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n{:>5}: {}", i, causes[i]);
  return out;
}

}  // namespace framework
