// Debug renderings of records for log fields: "TypeName { field: value, ... }", texts in
// quotes, optional values as None or Some(...), lists in brackets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sjson/text.hpp"

namespace sjson::debug {

inline std::string text(std::string_view value) { return debug_quoted(value); }
inline std::string boolean(bool value) { return value ? "true" : "false"; }

template <class T, class Render>
std::string option(const std::optional<T>& value, Render&& render) {
  if (!value) return "None";
  return "Some(" + render(*value) + ")";
}

template <class T, class Render>
std::string list(const std::vector<T>& values, Render&& render) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(values[i]);
  }
  return out + "]";
}

// Builds "Name { a: 1, b: 2 }", or "Name" when there are no fields.
class Struct {
 public:
  explicit Struct(std::string_view name) : out_(name) {}

  Struct& field(std::string_view name, const std::string& rendered) {
    out_ += count_++ == 0 ? " { " : ", ";
    out_ += name;
    out_ += ": ";
    out_ += rendered;
    return *this;
  }

  std::string finish() const { return count_ == 0 ? out_ : out_ + " }"; }

 private:
  std::string out_;
  std::size_t count_ = 0;
};

}  // namespace sjson::debug
