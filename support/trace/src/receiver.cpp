#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

#include "internal.hpp"
#include "trace/trace.hpp"

namespace trace {
namespace {

struct Receiver {
  Filter filter;
  FormatOptions options;
  LineSink sink;
  std::mutex sink_mutex;  // one whole line at a time, whatever the sink
};

// Installed once and never destroyed: threads may still log while the process exits.
std::atomic<Receiver*> g_receiver{nullptr};

std::int64_t now_unix_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the process.
// Keep it blocked on this thread for the write and swallow one that the write caused.
class SigpipeSuppressed {
 public:
  SigpipeSuppressed() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_mask_);
  }
  SigpipeSuppressed(const SigpipeSuppressed&) = delete;
  SigpipeSuppressed& operator=(const SigpipeSuppressed&) = delete;

  void consume_raised_signal() {
    if (was_pending_) return;
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only_, nullptr, &no_wait) == -1 && errno == EINTR) {
    }
  }

  ~SigpipeSuppressed() { pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr); }

 private:
  sigset_t pipe_only_{};
  sigset_t previous_mask_{};
  bool was_pending_ = false;
};

}  // namespace

namespace detail {

std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};

bool receiver_enabled(Level level, std::string_view target) noexcept {
  const Receiver* receiver = g_receiver.load(std::memory_order_acquire);
  return receiver != nullptr && receiver->filter.enabled(level, target);
}

}  // namespace detail

void write_to_stdout(std::string_view line) noexcept {
  const int saved_errno = errno;
  SigpipeSuppressed sigpipe;
  while (!line.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    if (written > 0) {
      line.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      if (written < 0 && errno == EPIPE) sigpipe.consume_raised_signal();
      break;  // dropped: there is nobody to tell
    }
  }
  errno = saved_errno;
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (!enabled(level, target)) return;
  Receiver* receiver = g_receiver.load(std::memory_order_acquire);
  if (receiver == nullptr) return;
  const EventView view{now_unix_micros(), level, message, &fields, detail::thread_current_span().get()};
  std::string line;
  try {
    line = format_line(view, receiver->options);
  } catch (...) {
    return;  // a line that cannot be formatted is dropped
  }
  std::lock_guard lock(receiver->sink_mutex);
  try {
    receiver->sink(line);
  } catch (...) {
  }
}

std::string_view describe(InstallError error) noexcept {
  switch (error) {
    case InstallError::AlreadyInstalled: return "a global log receiver has already been installed";
  }
  return "unknown error";
}

std::optional<InstallError> install_receiver(Filter filter, FormatOptions options, LineSink sink) {
  if (!sink) sink = [](std::string_view line) { write_to_stdout(line); };
  const Level max = filter.max_level();
  auto* receiver = new Receiver{std::move(filter), options, std::move(sink), {}};
  Receiver* expected = nullptr;
  if (!g_receiver.compare_exchange_strong(expected, receiver, std::memory_order_acq_rel)) {
    delete receiver;
    return InstallError::AlreadyInstalled;
  }
  detail::max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace trace
