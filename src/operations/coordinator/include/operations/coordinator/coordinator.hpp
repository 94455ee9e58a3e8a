// Keeps install requests from stepping on each other: at most one request per application
// at a time (tried, never waited for), and at most one request across all applications in
// the installing stage (waited for, first come first served).
//
// A request takes its application's lock first and the installer slot second, so two
// requests never wait on each other. Keeping the guards as locals in the order they were
// taken (lock, slot, then the request's temporary folder) releases them in the reverse
// order at the end of the request, on success and on failure alike.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "disk/disk.hpp"
#include "operations/error/error.hpp"

namespace tervalune_solmere_hub::operations::coordinator {

// Holds one application's lock until released or destroyed. Move-only.
class AppLockGuard {
 public:
  struct Busy;  // the registry's shared set of busy ids
  AppLockGuard(std::shared_ptr<Busy> busy, std::string app_id);
  AppLockGuard(AppLockGuard&& other) noexcept = default;
  AppLockGuard& operator=(AppLockGuard&& other) noexcept;
  ~AppLockGuard();

  const std::string& app_id() const { return app_id_; }
  // Gives the lock back now; later calls do nothing.
  void release();

  // Marks the application busy for the other hub processes that keep their state in
  // `state_folder` too, for as long as this guard holds: while it does, their installs and
  // uninstalls of the application are refused at once with OperationAlreadyInProgress, as a
  // second request of this process is, and this call answers the same while one of them
  // holds the mark. The mark is a lock file in the state folder ("install-<id>.lock"), which
  // the system lets go when its process ends, however it ends. The folder is made when
  // `create_folder`. A mark that cannot be taken at all (no folder, a lock file that cannot
  // be opened, a lock the file system refuses) is logged at WARN and answered with a State
  // error naming the mark file and the reason: the request must not go on unguarded.
  std::expected<void, error::Error> mark_across_processes(const std::filesystem::path& state_folder,
                                                          bool create_folder);

 private:
  std::shared_ptr<Busy> busy_;
  std::string app_id_;
  disk::ProcessLock mark_;
};

// The lock file that marks an application busy across processes: "install-<id>.lock" with
// every byte of the id other than ASCII letters, digits, '-', '_' and '.' written as %XX.
std::filesystem::path busy_mark_file(const std::filesystem::path& state_folder, std::string_view app_id);

// The per-application locks. An id is busy while a guard for it is held; ids are compared
// exactly (case-sensitively). The set is guarded by one mutex held only for the lookup, so
// a busy answer is always true: it never comes from a try-lock that may fail spuriously.
class AppLockRegistry {
 public:
  AppLockRegistry();
  // The id's lock, or OperationAlreadyInProgress at once when a guard for it is held.
  std::expected<AppLockGuard, error::Error> try_acquire(const std::string& app_id);

 private:
  std::shared_ptr<AppLockGuard::Busy> busy_;
};

// Holds the installer slot until released or destroyed. Move-only.
class SlotPermit {
 public:
  struct Queue;  // the slot's ticket queue
  explicit SlotPermit(std::shared_ptr<Queue> queue);
  SlotPermit(SlotPermit&& other) noexcept = default;
  SlotPermit& operator=(SlotPermit&& other) noexcept;
  ~SlotPermit();

  // Gives the permit to the next waiter now; later calls do nothing.
  void release();

 private:
  std::shared_ptr<Queue> queue_;
};

// A semaphore with one permit whose waiters are served in the order in which they began to
// wait (a ticket queue).
class NativeSlot {
 public:
  NativeSlot();
  // Blocks until the permit is this caller's.
  SlotPermit acquire();
  // How many callers are blocked in acquire() now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<SlotPermit::Queue> queue_;
};

// The one coordinator of the process, registered at start-up as managed state.
class InstallCoordinator {
 public:
  InstallCoordinator() = default;
  InstallCoordinator(const InstallCoordinator&) = delete;
  InstallCoordinator& operator=(const InstallCoordinator&) = delete;

  // The application's lock; OperationAlreadyInProgress at once when a request holds it.
  std::expected<AppLockGuard, error::Error> try_acquire(const std::string& app_id);
  // Waits for the installer slot. The slot is never closed, so this only ever waits; a
  // failure would be NativeSlotAcquireFailed.
  std::expected<SlotPermit, error::Error> acquire_native_slot();

  const NativeSlot& native_slot() const { return native_slot_; }

 private:
  AppLockRegistry locks_;
  NativeSlot native_slot_;
};

}  // namespace tervalune_solmere_hub::operations::coordinator
