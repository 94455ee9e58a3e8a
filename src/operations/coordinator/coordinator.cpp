/*
 * Serialises install work at two levels. AppLockRegistry hands out at most one AppLockGuard per
 * application id within the process, through a shared set of busy ids that each guard erases on
 * release. A guard can also take a non-blocking file lock so other hub processes see the id as
 * busy. NativeSlot is a first-come, first-served single permit: acquire blocks until the caller's
 * ticket is served. Releasing the SlotPermit it returns advances the queue.
 */
#include "operations/coordinator/coordinator.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <text/utf8.hpp>
#include <trace/trace.hpp>

namespace tervalune_solmere_hub::operations::coordinator {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::operations::coordinator";

}  // namespace

// ---- per-application locks ----

struct AppLockGuard::Busy {
  // Guards ids. Guards and the registry share this struct through shared_ptr, so a guard that
  // outlives the registry can still erase its id.
  std::mutex mutex;
  std::unordered_set<std::string> ids;
};

AppLockGuard::AppLockGuard(std::shared_ptr<Busy> busy, std::string app_id)
    : busy_(std::move(busy)), app_id_(std::move(app_id)) {}

AppLockGuard& AppLockGuard::operator=(AppLockGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own lock is released before it takes over the other's. The moved-from guard is
    // left with an empty busy_, so its destructor erases no id.
    release();
    busy_ = std::move(other.busy_);
    app_id_ = std::move(other.app_id_);
    mark_ = std::move(other.mark_);
  }
  return *this;
}

AppLockGuard::~AppLockGuard() { release(); }

void AppLockGuard::release() {
  // The file mark is dropped before the id is erased. A thread that takes the id next will then
  // not find this guard's file lock still held.
  mark_.release();
  // busy_ is empty after a move or an earlier release, so calling release again does nothing.
  if (!busy_) return;
  {
    std::lock_guard lock(busy_->mutex);
    busy_->ids.erase(app_id_);
  }
  busy_.reset();
}

std::expected<void, error::Error> AppLockGuard::mark_across_processes(const std::filesystem::path& state_folder,
                                                                     bool create_folder) {
  // Calling again while the mark is held succeeds without taking another lock.
  if (mark_.held()) return {};
  const auto mark_file = busy_mark_file(state_folder, app_id_);
  auto taken = disk::ProcessLock::take(mark_file, /*wait=*/false, create_folder);
  if (taken) {
    mark_ = std::move(*taken);
    return {};
  }
  // With wait=false, take fails at once instead of blocking. EWOULDBLOCK means another holder has
  // the mark, and it is reported as OperationAlreadyInProgress.
  if (taken.error() == EWOULDBLOCK) return std::unexpected(error::Error{error::OperationAlreadyInProgress{}});
  // Going on without the mark would let another hub process install or remove the same
  // bundle at the same time.
  const auto reason = disk::system_text(taken.error());
  TRACE_WARN(kTarget, "Failed to mark application busy for other hub processes", trace::display("app_id", app_id_),
             trace::display("path", mark_file.string()), trace::display("error", reason));
  return std::unexpected(error::Error{error::State{fmt::format(
      "cannot mark the application busy for other hub processes: {}: {}", text::to_valid_utf8(mark_file.native()), reason)}});
}

std::filesystem::path busy_mark_file(const std::filesystem::path& state_folder, std::string_view app_id) {
  std::string name = "install-";
  for (const char c : app_id) {
    // Bytes outside A–Z, a–z, 0–9, '-', '_' and '.' are percent-encoded as two uppercase hex
    // digits. '%' is encoded too, so distinct ids give distinct names and none can put '/' in the
    // name. For example, "a/b" gives "install-a%2Fb.lock".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    name += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return state_folder / (name + ".lock");
}

AppLockRegistry::AppLockRegistry() : busy_(std::make_shared<AppLockGuard::Busy>()) {}

std::expected<AppLockGuard, error::Error> AppLockRegistry::try_acquire(const std::string& app_id) {
  std::lock_guard lock(busy_->mutex);
  // insert reports false when the id is already present. A second try_acquire for the same id then
  // fails until the first guard releases it.
  if (!busy_->ids.insert(app_id).second) return std::unexpected(error::Error{error::OperationAlreadyInProgress{}});
  return AppLockGuard(busy_, app_id);
}

// ---- installer slot ----

// Ticket `serving` owns the permit (or may take it); each waiter takes the next ticket and
// waits for its turn, so the order of service is the order of arrival.
struct SlotPermit::Queue {
  std::mutex mutex;
  std::condition_variable turn_changed;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  bool held = false;
};

SlotPermit::SlotPermit(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

SlotPermit& SlotPermit::operator=(SlotPermit&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SlotPermit::~SlotPermit() { release(); }

void SlotPermit::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->held = false;
    // Advancing serving hands ownership to the next ticket. notify_all wakes every waiter, but
    // only the one whose ticket now equals serving proceeds.
    ++queue_->serving;
  }
  queue_->turn_changed.notify_all();
  queue_.reset();
}

NativeSlot::NativeSlot() : queue_(std::make_shared<SlotPermit::Queue>()) {}

SlotPermit NativeSlot::acquire() {
  std::unique_lock lock(queue_->mutex);
  // Tickets are drawn under the mutex, so each caller gets a unique number in arrival order. With
  // ticket 3 holding the permit, new callers get 4 and 5: the first runs after one release, the
  // second after two.
  const std::uint64_t ticket = queue_->next_ticket++;
  queue_->turn_changed.wait(lock, [&] { return queue_->serving == ticket; });
  queue_->held = true;
  return SlotPermit(queue_);
}

std::size_t NativeSlot::waiting() const {
  std::lock_guard lock(queue_->mutex);
  // next_ticket - serving counts the holder plus those waiting. With next_ticket 6, serving 3 and
  // a permit held, this gives 3 - 1 = 2 waiting.
  return static_cast<std::size_t>(queue_->next_ticket - queue_->serving) - (queue_->held ? 1 : 0);
}

// ---- the coordinator ----

std::expected<AppLockGuard, error::Error> InstallCoordinator::try_acquire(const std::string& app_id) {
  return locks_.try_acquire(app_id);
}

// Blocks until this caller's turn; this path never returns an error.
std::expected<SlotPermit, error::Error> InstallCoordinator::acquire_native_slot() { return native_slot_.acquire(); }

}  // namespace tervalune_solmere_hub::operations::coordinator
