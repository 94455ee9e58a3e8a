// Pieces shared between the library's own translation units.
#pragma once

#include <mutex>
#include <vector>

#include "trace/trace.hpp"

namespace trace {

// Lets the formatter read a span's fields under its lock without copying them.
struct SpanFieldsAccess {
  template <class Visit>
  static void visit(const SpanData& span, Visit&& visit_fields) {
    std::lock_guard lock(span.fields_mutex_);
    visit_fields(span.fields_);
  }
};

namespace detail {
// The calling thread's current span, without taking a reference.
const SpanRef& thread_current_span() noexcept;
}  // namespace detail

}  // namespace trace
