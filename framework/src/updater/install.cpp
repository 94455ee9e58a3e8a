// Installing a verified new build over the running program: unpacked beside it, then renamed
// over it in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <disk/disk.hpp>
#include <fmt/format.h>
#include <trace/trace.hpp>
#include <unpack/tar_gz.hpp>

#include "framework/updater.hpp"

namespace framework::updater {
namespace {

namespace fs = std::filesystem;

// Read while the program is loaded: once a new build has been renamed over the file,
// /proc/self/exe names the old, unlinked one.
std::expected<fs::path, std::string> read_own_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}
const std::expected<fs::path, std::string> kExecutableAtLoad = read_own_executable();

// Installations replace one file that every run shares, so they take turns.
std::mutex& installation_turn() {
  static std::mutex turn;
  return turn;
}

// The archive holds one file; a few entries more than that already make it unusable.
constexpr unpack::Limits kArchiveLimits{.max_entries = 16, .max_bytes = kMaxArtifactBytes};

Error install_error(std::string message) { return Error{Error::Kind::Install, std::move(message)}; }

using disk::system_text;

// A folder made beside the executable, on its file system so that the rename is one step;
// removed with everything in it when the installation ends, whatever the outcome.
class WorkFolder {
 public:
  static std::expected<WorkFolder, Error> beside(const fs::path& executable) {
    std::string pattern = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(install_error(
          fmt::format("cannot prepare the update in {}: {}", executable.parent_path().string(), system_text(errno))));
    }
    return WorkFolder(fs::path(pattern));
  }
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (path_.empty()) return;
    // What was unpacked keeps the archive's permissions, read-only folders included; the
    // removal makes them writable first.
    if (auto removed = disk::remove_tree(path_); !removed) {
      TRACE_WARN("framework::updater", "Failed to remove the update's work folder", trace::display("path", path_.string()),
                 trace::display("error", system_text(removed.error())));
    }
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The downloaded archive, only read back to be unpacked: not flushed to the storage device.
std::expected<void, Error> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  disk::WriteOptions options;
  options.exclusive = true;
  options.create_mode = 0600;
  options.flush = false;
  if (const int error = disk::write_file(path, bytes, options); error != 0) {
    return std::unexpected(install_error(fmt::format("cannot write {}: {}", path.string(), system_text(error))));
  }
  return {};
}

// Flushes a file or folder to the storage device, so that a crash right after the rename
// leaves either build whole.
std::expected<void, Error> flush(const fs::path& path) {
  const auto fail = [&](int error) {
    return std::unexpected(install_error(fmt::format("cannot flush {}: {}", path.string(), system_text(error))));
  };
  auto fd = disk::system().open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!fd) return fail(fd.error());
  const int flushed = disk::flush_file(*fd);
  const int closed = disk::close_checked(*fd);
  if (flushed != 0) return fail(flushed);
  if (closed != 0) return fail(closed);
  return {};
}

// The unpacked new build: the one entry of the archive's top level, which must be a regular,
// owner-executable file named `name`.
std::expected<fs::path, Error> the_new_build(const fs::path& unpacked, const fs::path& name) {
  std::error_code error;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(unpacked, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return std::unexpected(install_error(fmt::format("cannot list the unpacked update: {}", error.message())));
  const fs::path build = unpacked / name;
  if (entries.size() != 1 || entries.front() != build) {
    return std::unexpected(
        install_error(fmt::format("the update archive must hold the file `{}` and nothing else", name.string())));
  }
  struct stat info {};
  if (::lstat(build.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) {
    return std::unexpected(
        install_error(fmt::format("`{}` in the update archive is not an executable file", name.string())));
  }
  return build;
}

std::expected<void, Error> unpack_archive(const fs::path& archive_file, const fs::path& into) {
  auto archive = unpack::TarGzFile::open(archive_file);
  if (!archive) return std::unexpected(install_error("cannot read the update archive: " + archive.error().message));
  auto unpacked = archive->unpack_into(into, kArchiveLimits);
  if (!unpacked) {
    return std::unexpected(
        install_error("the update is not a usable gzip-compressed tar archive: " + unpacked.error().message));
  }
  return {};
}

}  // namespace

std::expected<fs::path, Error> current_executable() {
  if (!kExecutableAtLoad) {
    return std::unexpected(install_error("the program's executable is not known: " + kExecutableAtLoad.error()));
  }
  return *kExecutableAtLoad;
}

std::expected<void, Error> install(std::span<const std::uint8_t> archive, const fs::path& executable) {
  std::lock_guard turn(installation_turn());
  struct stat running {};
  if (::stat(executable.c_str(), &running) != 0) {
    return std::unexpected(install_error(fmt::format("cannot replace {}: {}", executable.string(), system_text(errno))));
  }
  if (!S_ISREG(running.st_mode)) {
    return std::unexpected(install_error(fmt::format("cannot replace {}: not a regular file", executable.string())));
  }
  auto work = WorkFolder::beside(executable);
  if (!work) return std::unexpected(std::move(work).error());
  const fs::path archive_file = work->path() / "update.tar.gz";
  const fs::path unpacked = work->path() / "unpacked";
  if (auto written = write_file(archive_file, archive); !written) return written;
  if (::mkdir(unpacked.c_str(), 0700) != 0) {
    return std::unexpected(install_error(fmt::format("cannot write {}: {}", unpacked.string(), system_text(errno))));
  }
  if (auto done = unpack_archive(archive_file, unpacked); !done) return done;
  auto build = the_new_build(unpacked, executable.filename());
  if (!build) return std::unexpected(std::move(build).error());
  if (::chmod(build->c_str(), running.st_mode & 07777) != 0) {
    return std::unexpected(install_error(fmt::format("cannot set the mode of the new build: {}", system_text(errno))));
  }
  if (auto flushed = flush(*build); !flushed) return flushed;
  if (::rename(build->c_str(), executable.c_str()) != 0) {
    return std::unexpected(install_error(fmt::format("cannot replace {}: {}", executable.string(), system_text(errno))));
  }
  // The new build is in place; a folder that cannot be flushed only risks it after a crash.
  (void)flush(executable.parent_path());
  return {};
}

std::expected<void, Error> download_and_install(const Release& release, const PieceCallback& on_piece,
                                                const FinishedCallback& on_finished, const fs::path& executable) {
  auto bytes = download(release, on_piece, on_finished);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return install(*bytes, executable);
}

}  // namespace framework::updater
