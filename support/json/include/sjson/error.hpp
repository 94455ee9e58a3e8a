// Error and result values of the strict JSON reader and of the writers.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace sjson {

// The first problem met while reading (or writing) a document. `line` is 1-based; `column`
// counts the bytes of that line up to the problem. Writer errors carry no position (line 0).
struct Error {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<description> at line <line> column <column>", or the bare description without a position.
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// A value or the error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace sjson
