// Scripts queued for one web view between two turns of the main loop, handed to the view
// in as few evaluations as possible. A download reports every received piece on a channel;
// one evaluation (and one main-loop source) per message would flood the main loop.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace framework::detail {

class ScriptBatch {
 public:
  explicit ScriptBatch(std::size_t max_bytes = 256 * 1024) : max_bytes_(max_bytes) {}

  // Queues one script. True when the batch was empty: the caller schedules one delivery.
  bool add(std::string script);

  // The scripts from the front, in order, joined into one script of at most `max_bytes`
  // (a single longer script goes alone). Each runs in its own block, so that an exception
  // in one does not stop those after it. Nothing when the batch is empty.
  std::optional<std::string> take();

  bool empty() const { return scripts_.empty(); }
  void clear() { scripts_.clear(); }

 private:
  std::size_t max_bytes_;
  std::deque<std::string> scripts_;
};

}  // namespace framework::detail
