// Error and result values of the strict JSON reader and of the writers.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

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
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace sjson
