/*
 * Keeps a service's state folder. An exclusive flock on a pid file lets one process use the folder
 * at a time, a signing key is generated once and then reused, and each release folder holds one
 * packed artifact per sample app. A release is built under an ".unfinished-" name and renamed into
 * place only after every artifact is written; remove_unfinished_releases clears such folders left
 * by interrupted builds. FolderLock owns the locked descriptor, and the lock lasts as long as the
 * object does.
 */
#include "kept_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "private_file.hpp"

namespace vendor_demo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnfinishedPrefix = ".unfinished-";

fs::path lock_file(const fs::path& folder) { return folder / "vendor-standin.pid"; }
fs::path releases_folder(const fs::path& folder) { return folder / "releases"; }
fs::path artifact_name(const SampleApp& app) { return app.id + ".app.tar.gz"; }

// Reads at most 31 bytes from the start of the file. from_chars stops at the first non-digit, so
// "1234\n" gives 1234, while empty, non-numeric or non-positive text gives nothing.
std::optional<pid_t> pid_in(int fd) {
  char text[32] = {};
  const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
  if (size <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + size, pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// Truncating first drops a longer pid written by an earlier holder, so the file's number is this
// process's.
bool record_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

std::expected<std::string, std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return bytes;
}

std::expected<void, std::string> write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  // The check comes after close, so a failure while flushing on close also counts.
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace

std::expected<FolderLock, FolderLock::Refusal> FolderLock::take(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(Refusal{"cannot make " + folder.string() + ": " + error.message(), std::nullopt});
  // Keys are kept in here.
  fs::permissions(folder, fs::perms::owner_all, error);
  if (error) return std::unexpected(Refusal{"cannot make " + folder.string() + " private: " + error.message(), std::nullopt});

  const fs::path path = lock_file(folder);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Refusal{"cannot open " + path.string() + ": " + std::strerror(errno), std::nullopt});
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. Only then is the
  // holder's pid read from the file for the refusal; other errors carry none. The flock belongs to
  // the open descriptor and ends when that descriptor is closed, including at process exit.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    Refusal refusal{held ? "another vendor-standin serves " + folder.string()
                         : "cannot lock " + path.string() + ": " + std::strerror(errno),
                    held ? pid_in(fd) : std::nullopt};
    ::close(fd);
    return std::unexpected(std::move(refusal));
  }
  // The pid is written only once the lock is held, so the file's content is the holder's.
  if (!record_pid(fd)) {
    ::close(fd);
    return std::unexpected(Refusal{"cannot write " + path.string(), std::nullopt});
  }
  return FolderLock(fd);
}

// The moved-from lock gets -1, so its destructor leaves alone the descriptor this object now owns.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<vendor_standin::SigningKey, std::string> kept_signing_key(const fs::path& folder) {
  const fs::path secret = folder / "minisign.key";
  // An existing key file is parsed and reused; a file that does not parse is an error, not a
  // reason to make a new key.
  if (fs::exists(secret)) {
    auto text = file_bytes(secret);
    if (!text) return std::unexpected(text.error());
    auto key = vendor_standin::SigningKey::from_secret_key_file(*text);
    if (!key) return std::unexpected(secret.string() + ": " + key.error());
    return key;
  }
  auto key = vendor_standin::SigningKey::generate();
  if (!key) return std::unexpected(key.error());
  // The public half first: a secret key on disk always has its public key beside it.
  if (auto written = write_file(folder / "minisign.pub", key->public_key_file()); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = vendor_standin::write_private_file(secret, key->secret_key_file()); !written) {
    return std::unexpected(written.error());
  }
  return key;
}

std::vector<int> stored_releases(const fs::path& folder) {
  std::vector<int> numbers;
  std::error_code error;
  // A missing releases folder sets the error code and ends the loop, giving an empty list. Only
  // directories whose names release_number_of accepts are counted, and the numbers are returned in
  // ascending order.
  for (fs::directory_iterator it(releases_folder(folder), error), end; !error && it != end; it.increment(error)) {
    if (!it->is_directory()) continue;
    if (const auto number = release_number_of(it->path().filename().string())) numbers.push_back(*number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::expected<void, std::string> store_release(const fs::path& folder, int release_number) {
  const std::string version = version_of(release_number);
  const fs::path releases = releases_folder(folder);
  const fs::path target = releases / version;
  // A stored release is never rebuilt or overwritten.
  if (fs::exists(target)) return std::unexpected("release " + version + " is stored already");
  const fs::path unfinished = releases / (std::string(kUnfinishedPrefix) + version);
  std::error_code error;
  // A leftover from an interrupted build of the same version is removed first, so the new build
  // starts from an empty folder.
  fs::remove_all(unfinished, error);
  fs::create_directories(unfinished, error);
  if (error) return std::unexpected("cannot make " + unfinished.string() + ": " + error.message());

  // artifact_of works in a scratch folder inside the unfinished one. That folder is removed before
  // the rename, so the stored release holds only the "<id>.app.tar.gz" files.
  const fs::path scratch = unfinished / "bundles";
  for (const auto& app : sample_apps()) {
    auto artifact = artifact_of(app, version, scratch);
    if (!artifact) return std::unexpected("cannot pack " + app.id + " " + version + ": " + artifact.error());
    if (auto written = write_file(unfinished / artifact_name(app), *artifact); !written) {
      return std::unexpected(written.error());
    }
  }
  fs::remove_all(scratch, error);
  // On any earlier return the half-built folder stays under its unfinished name, never as target,
  // until remove_unfinished_releases clears it.
  fs::rename(unfinished, target, error);
  if (error) return std::unexpected("cannot store release " + version + ": " + error.message());
  return {};
}

std::expected<std::string, std::string> stored_artifact(const fs::path& folder, int release_number,
                                                        const SampleApp& app) {
  // Reads releases/<version>/<id>.app.tar.gz; a missing release or app comes back as the read
  // error.
  return file_bytes(releases_folder(folder) / version_of(release_number) / artifact_name(app));
}

void remove_unfinished_releases(const fs::path& folder) {
  std::error_code error;
  std::vector<fs::path> unfinished;
  // Matches are collected first and removed afterwards, so the folder is not changed while it is
  // being iterated.
  for (fs::directory_iterator it(releases_folder(folder), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kUnfinishedPrefix)) unfinished.push_back(it->path());
  }
  for (const auto& path : unfinished) fs::remove_all(path, error);
}

}  // namespace vendor_demo
