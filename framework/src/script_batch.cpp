#include "script_batch.hpp"

#include <string_view>

namespace framework::detail {
namespace {

// The line break before the closing brace keeps a trailing line comment inside the block.
constexpr std::string_view kOpen = "try{";
constexpr std::string_view kClose = "\n}catch(e){console.error(e)}\n";

std::size_t wrapped_size(const std::string& script) { return kOpen.size() + script.size() + kClose.size(); }

}  // namespace

bool ScriptBatch::add(std::string script) {
  bool was_empty = scripts_.empty();
  scripts_.push_back(std::move(script));
  return was_empty;
}

std::optional<std::string> ScriptBatch::take() {
  if (scripts_.empty()) return std::nullopt;
  std::string joined;
  do {
    const std::string& next = scripts_.front();
    if (!joined.empty() && joined.size() + wrapped_size(next) > max_bytes_) break;
    joined.append(kOpen).append(next).append(kClose);
    scripts_.pop_front();
  } while (!scripts_.empty());
  return joined;
}

}  // namespace framework::detail
