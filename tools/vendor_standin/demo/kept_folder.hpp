// The folder the stand-in keeps from one run to the next (--state-dir), so that what the
// demo installed and published survives closing it:
//
//   vendor-standin.pid   locked while a stand-in serves the folder; holds that process's id
//   minisign.key         the signing key (minisign's passwordless secret-key form, mode 0600)
//   minisign.pub         its public key, for checking an artifact with `minisign -V`
//   authority/           the certificate authority and the localhost certificate (keys 0600)
//   releases/1.0.0/quennet.app.tar.gz, ...   every published release's artifacts
//
// The folder itself is made with mode 0700.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sample_apps.hpp"
#include "vendor_standin/minisign.hpp"

namespace vendor_demo {

// The folder's lock, held until the object goes (or the process ends).
class FolderLock {
 public:
  struct Refusal {
    std::string message;
    std::optional<pid_t> holder;  // the process that serves the folder, when that is why
  };
  // Makes the folder when missing and takes its lock without waiting.
  static std::expected<FolderLock, Refusal> take(const std::filesystem::path& folder);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The signing key kept in the folder, made and written there on first use.
std::expected<vendor_standin::SigningKey, std::string> kept_signing_key(const std::filesystem::path& folder);

// The release numbers stored in the folder, lowest first.
std::vector<int> stored_releases(const std::filesystem::path& folder);

// Packs release `release_number` of every sample application and stores it in the folder
// whole or not at all (a release cut short by a crash is left in a hidden folder that
// remove_unfinished_releases clears). Fails when that release is stored already.
std::expected<void, std::string> store_release(const std::filesystem::path& folder, int release_number);

// The stored artifact of `app` in release `release_number`.
std::expected<std::string, std::string> stored_artifact(const std::filesystem::path& folder, int release_number,
                                                        const SampleApp& app);

// Clears what an interrupted store_release left behind. Call with the lock held.
void remove_unfinished_releases(const std::filesystem::path& folder);

}  // namespace vendor_demo
