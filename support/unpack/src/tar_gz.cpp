/*
 * Unpacks a gzip-compressed tar file into a folder. TarGzFile owns the archive's descriptor until
 * unpack_into takes it over, checks the gzip magic, and feeds a GzipReader's decompressed bytes to
 * libarchive through read_decompressed, so libarchive parses only tar (or empty) data. Unpacker
 * walks the entries in order, counts them and their bytes against Limits, and hands each folder,
 * file, symbolic link or hard link to the ConfinedTree; devices, FIFOs and sockets end the unpack
 * with an error. After the last entry, the rest of the gzip stream and then the tree are finished
 * before the Summary is returned, and a TarGzFile can be unpacked only once.
 */
#include "unpack/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <archive/gzip_reader.hpp>
#include <disk/disk.hpp>
#include <fmt/format.h>

#include "confined_tree.hpp"

namespace unpack {
namespace {

using archive_read::GzipReader;
using detail::Components;
using detail::ConfinedTree;
using detail::Fd;
using detail::Times;

// Lets unique_ptr free the reader with archive_read_free, so every early return in unpack_into
// releases it.
struct ArchiveFree {
  void operator()(archive* reader) const noexcept { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

using disk::system_text;

// libarchive may hold no error text; a fixed text is given then, so an Error is never empty.
std::string reader_text(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? std::string(text) : std::string("unknown archive read error");
}

// Every failure tied to one entry is worded here, naming the path as the archive gives it, before
// it is split.
Error entry_error(std::string_view path, std::string_view problem) {
  return Error{fmt::format("entry '{}': {}", path, problem)};
}

// The entry's times as bsdtar gives them: none when the archive records neither, else both,
// the one it lacks (an access time, mostly) taken as the time the unpack started.
Times times_of(archive_entry* entry, std::time_t started) {
  // Example: an entry with an mtime but no atime, unpacked with started = 1000, gives Times{true,
  // {1000, 0}, its mtime}.
  const bool has_access = archive_entry_atime_is_set(entry) != 0;
  const bool has_modification = archive_entry_mtime_is_set(entry) != 0;
  if (!has_access && !has_modification) return Times{};
  const timespec start{started, 0};
  return Times{true,
               has_access ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)} : start,
               has_modification ? timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)} : start};
}

// write_all's nonzero result is taken as an errno value and turned into the system's text.
std::expected<void, std::string> write_fully_at(int fd, const char* data, std::size_t size, off_t offset) {
  if (const int error = disk::write_all(fd, std::span<const char>(data, size), offset); error != 0)
    return std::unexpected(system_text(error));
  return {};
}

// pread at offset 0 leaves the file offset where it was, so the reader built later still starts at
// the first byte; a file shorter than two bytes fails the check.
bool starts_with_gzip_magic(int fd) {
  unsigned char magic[2] = {0, 0};
  ssize_t got = 0;
  do {
    got = ::pread(fd, magic, sizeof magic, 0);
  } while (got < 0 && errno == EINTR);
  return got == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

// libarchive's read callback: `source` is the GzipReader given to archive_read_open. A failure
// sets the reader's error and returns -1; a zero-length piece tells libarchive that the input has
// ended.
la_ssize_t read_decompressed(archive* reader, void* source, const void** block) {
  auto piece = static_cast<GzipReader*>(source)->read();
  if (!piece) {
    archive_set_error(reader, EIO, "%s", piece.error().message.c_str());
    return -1;
  }
  *block = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

// Holds references to the reader, source, tree and limits for one run; summary_ grows entry by
// entry.
class Unpacker {
 public:
  Unpacker(archive* reader, GzipReader& source, ConfinedTree& tree, const Limits& limits)
      : reader_(reader), source_(source), tree_(tree), limits_(limits), started_(std::time(nullptr)) {}

  std::expected<Summary, Error> run() {
    for (;;) {
      archive_entry* entry = nullptr;
      // ARCHIVE_WARN is let through; only other statuses stop the run.
      const int status = archive_read_next_header(reader_, &entry);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(read_failure());
      // Counted before the check, so with max_entries = 3 the fourth header fails before anything
      // of it is written.
      if (++summary_.entries > limits_.max_entries)
        return std::unexpected(Error{fmt::format("archive has more than {} entries", limits_.max_entries)});
      if (auto unpacked = unpack_entry(entry); !unpacked) return std::unexpected(unpacked.error());
    }
    // The tar stream ends before the gzip stream does: its trailer is still to be checked,
    // after no more than a writer's padding.
    if (auto finished = source_.finish(limits_.max_bytes_after_end); !finished)
      return std::unexpected(Error{finished.error().message});
    // Finished before flushes_each is read, so the summary reflects the whole unpack.
    if (auto finished = tree_.finish(); !finished) return std::unexpected(Error{finished.error()});
    summary_.flushed = tree_.flushes_each();
    return summary_;
  }

 private:
  std::expected<void, Error> unpack_entry(archive_entry* entry) {
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return std::unexpected(Error{"an entry's path cannot be read"});
    const std::string_view path(raw_path);
    // Splits into components_, which is reused; `components` below is valid only until the next
    // entry.
    if (auto split = detail::split_relative(path, "path", components_); !split)
      return std::unexpected(entry_error(path, split.error()));
    const Components& components = components_;

    std::expected<void, std::string> done;
    // The hard link target is checked before the type, so a hard link entry is never written as a
    // file, whatever type it records.
    if (const char* hard_target = archive_entry_hardlink(entry); hard_target != nullptr) {
      if (components.empty()) return std::unexpected(entry_error(path, "a hard link cannot be the folder itself"));
      if (auto split = detail::split_relative(hard_target, "hard link target", target_components_); !split)
        return std::unexpected(entry_error(path, split.error()));
      done = tree_.make_hard_link(components, target_components_);
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
          // "./" names the folder itself, which already exists and keeps its own mode.
          if (components.empty()) return {};
          done = tree_.make_folder(components, archive_entry_perm(entry), times_of(entry, started_));
          break;
        case AE_IFREG:
          if (components.empty()) return std::unexpected(entry_error(path, "a file cannot be the folder itself"));
          return write_file(path, components, entry);
        case AE_IFLNK: {
          if (components.empty()) return std::unexpected(entry_error(path, "a link cannot be the folder itself"));
          const char* target = archive_entry_symlink(entry);
          if (target == nullptr) return std::unexpected(entry_error(path, "symbolic link target cannot be read"));
          done = tree_.make_symlink(components, target, times_of(entry, started_));
          break;
        }
        case AE_IFCHR: return std::unexpected(entry_error(path, "character devices are not unpacked"));
        case AE_IFBLK: return std::unexpected(entry_error(path, "block devices are not unpacked"));
        case AE_IFIFO: return std::unexpected(entry_error(path, "FIFOs are not unpacked"));
        case AE_IFSOCK: return std::unexpected(entry_error(path, "sockets are not unpacked"));
        default: return std::unexpected(entry_error(path, "entry type is not supported"));
      }
    }
    if (!done) return std::unexpected(entry_error(path, done.error()));
    return {};
  }

  // The decompressor's own text when it failed, else the reader's.
  Error read_failure() const {
    return Error{source_.failure() ? source_.failure()->message : reader_text(reader_)};
  }

  Error too_large() const { return Error{fmt::format("archive expands to more than {} bytes", limits_.max_bytes)}; }

  std::expected<void, Error> write_file(std::string_view path, const Components& components, archive_entry* entry) {
    // A size that is unset or negative counts as 0; the data blocks then decide the length.
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const std::uint64_t size = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
    // Compared against the room left instead of as a sum, so a huge declared size cannot overflow.
    // summary_.bytes never exceeds max_bytes, because final_size is at most the room checked here
    // or per block.
    if (size > limits_.max_bytes - summary_.bytes) return std::unexpected(too_large());
    auto file = tree_.make_file(components);
    if (!file) return std::unexpected(entry_error(path, file.error()));
    std::uint64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(reader_, &block, &length, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(read_failure());
      if (offset < 0) return std::unexpected(entry_error(path, "data block at a negative offset"));
      // Measured by where the block ends, not by bytes written, so the holes of a sparse file
      // count too: offset 4096 with length 512 ends at 4608.
      const std::uint64_t block_end = static_cast<std::uint64_t>(offset) + length;
      if (block_end > limits_.max_bytes - summary_.bytes) return std::unexpected(too_large());
      if (auto written = write_fully_at(file->get(), static_cast<const char*>(block), length, offset); !written)
        return std::unexpected(entry_error(path, written.error()));
      end = std::max(end, block_end);
    }
    // Example: declared 10000, last block ending at 8192, so the file is extended to 10000 below.
    const std::uint64_t final_size = std::max(end, size);
    // A sparse file may end in a hole.
    if (final_size > end && ::ftruncate(file->get(), static_cast<off_t>(final_size)) != 0)
      return std::unexpected(entry_error(path, system_text(errno)));
    summary_.bytes += final_size;
    // Only the permission bits are kept; setuid, setgid and sticky bits are dropped.
    if (::fchmod(file->get(), archive_entry_perm(entry) & 0777) != 0)
      return std::unexpected(entry_error(path, system_text(errno)));
    if (const int failure = detail::set_times(file->get(), nullptr, times_of(entry, started_)); failure != 0)
      return std::unexpected(entry_error(path, system_text(failure)));
    // Last, so that its mode and times last too.
    if (auto flushed = tree_.flush_file_if_needed(file->get()); !flushed)
      return std::unexpected(entry_error(path, flushed.error()));
    // Released before closing, so Fd's destructor cannot close it again and close's own error is
    // reported.
    const int fd = file->release();
    if (::close(fd) != 0) return std::unexpected(entry_error(path, system_text(errno)));
    return {};
  }

  archive* reader_;
  GzipReader& source_;
  ConfinedTree& tree_;
  const Limits& limits_;
  std::time_t started_;  // the time given to an entry for one the archive does not record
  Summary summary_;
  // The current entry's path and hard link target, split; kept from one entry to the next,
  // so that a deep path's components are not allocated anew for each entry.
  Components components_;
  Components target_components_;
};

}  // namespace

// O_CLOEXEC keeps the archive's descriptor out of any program the process runs.
std::expected<TarGzFile, Error> TarGzFile::open(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error{system_text(errno)});
  return TarGzFile(fd);
}

// The moved-from object keeps -1, so its destructor closes nothing.
TarGzFile::TarGzFile(TarGzFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TarGzFile::~TarGzFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Summary, Error> TarGzFile::unpack_into(const std::filesystem::path& folder, const Limits& limits) {
  if (fd_ < 0) return std::unexpected(Error{"the archive has already been read"});
  // Taken over before anything can fail, so a second call is refused even when this one fails.
  Fd input(fd_);
  fd_ = -1;
  auto tree = ConfinedTree::open(folder.string());
  if (!tree) return std::unexpected(Error{fmt::format("cannot open the folder to unpack into: {}", tree.error())});

  // Named here in the unpacker's own words; the gzip reader would refuse it too, as "not
  // gzip-compressed data".
  if (!starts_with_gzip_magic(input.get())) return std::unexpected(Error{"invalid gzip header"});

  // Declared after `input` and before `reader`, so on return the reader is freed first, then the
  // source, and the descriptor is closed last.
  GzipReader source(std::make_unique<archive_read::FileBytes>(input.get()));
  Reader reader(archive_read_new());
  if (!reader) return std::unexpected(Error{"cannot create an archive reader"});
  archive_read_support_format_tar(reader.get());
  // A gzip stream that holds no bytes at all reads as an archive without entries.
  archive_read_support_format_empty(reader.get());
  // A failure here may come from the first decompressed read, so the decompressor's own text is
  // preferred.
  if (archive_read_open(reader.get(), &source, nullptr, read_decompressed, nullptr) != ARCHIVE_OK)
    return std::unexpected(Error{source.failure() ? source.failure()->message : reader_text(reader.get())});
  return Unpacker(reader.get(), source, *tree, limits).run();
}

}  // namespace unpack
