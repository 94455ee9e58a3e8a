#include <utility>

#include "internal.hpp"
#include "trace/trace.hpp"

namespace trace {
namespace {
thread_local SpanRef t_current_span;
}  // namespace

namespace detail {
const SpanRef& thread_current_span() noexcept { return t_current_span; }
}  // namespace detail

SpanRef current_span() noexcept { return t_current_span; }

SpanData::SpanData(Level level, std::string_view target, std::string_view name, std::vector<Field> fields,
                   SpanRef parent)
    : level_(level), target_(target), name_(name), parent_(std::move(parent)), fields_(std::move(fields)) {}

std::vector<Field> SpanData::fields() const {
  std::lock_guard lock(fields_mutex_);
  return fields_;
}

void SpanData::record(Field field) {
  std::lock_guard lock(fields_mutex_);
  for (auto& existing : fields_) {
    if (existing.name == field.name) {
      existing.value = std::move(field.value);
      return;
    }
  }
  fields_.push_back(std::move(field));
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  if (!enabled(level, target)) return;
  data_ = std::make_shared<SpanData>(level, target, name, std::move(fields), t_current_span);
  t_current_span = data_;
}

Span::Span(Span&& other) noexcept : data_(std::move(other.data_)) {}

Span::~Span() {
  // Only the thread on which this span is the innermost one steps back out of it; anywhere
  // else (closed out of order, or on a thread it was never entered on) the context stays.
  if (data_ != nullptr && t_current_span == data_) t_current_span = data_->parent();
}

void Span::record(Field field) {
  if (data_ != nullptr) data_->record(std::move(field));
}

ContextGuard::ContextGuard(SpanRef context) noexcept : previous_(std::exchange(t_current_span, std::move(context))) {}

ContextGuard::~ContextGuard() { t_current_span = std::move(previous_); }

TaskContextGuard::TaskContextGuard(SpanRef& task_context) noexcept
    : task_context_(task_context), previous_(std::exchange(t_current_span, task_context)) {}

TaskContextGuard::~TaskContextGuard() {
  task_context_ = std::exchange(t_current_span, std::move(previous_));
}

}  // namespace trace
