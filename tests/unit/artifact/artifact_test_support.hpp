// Shared pieces of the artifact tests: URLs, byte buffers and error texts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "archive_fixtures.hpp"
#include "operations/artifact/artifact.hpp"

namespace artifact_test {

using test_support::Bytes;
using test_support::bytes_of;

inline http::Url url(const std::string& text) {
  auto parsed = http::Url::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

// The error's display text, or a marker when there was no error.
template <typename T>
std::string failure_of(const std::expected<T, tervalune_solmere_hub::operations::error::Error>& result) {
  return result ? std::string("<no error>") : result.error().to_string();
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace artifact_test
