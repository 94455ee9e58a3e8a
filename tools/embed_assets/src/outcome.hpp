// A value or the reason there is none: how the embedder's steps report failure.
#pragma once

#include <expected>
#include <string>

namespace embed::tool {

struct Failure {
  std::string message;
};

template <class T>
using Outcome = std::expected<T, Failure>;

}  // namespace embed::tool
