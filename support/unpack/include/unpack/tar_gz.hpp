// Unpacking a gzip-compressed tar stream from a file into a folder.
//
// The stream is read and written piece by piece, never held whole; every gzip member's
// checksum and length are checked, the last one's too. Folders, regular files and
// symbolic links are created with their read, write and execute bits (set-user-id, set-group-id
// and sticky are dropped) and their times (the access time, which archives mostly lack, as
// bsdtar gives it: the time the unpack started); ownership and extended attributes are not
// restored. Nothing is written outside the folder: paths with ".." or a root, names with a
// backslash, links that lead out of the folder (also through a chain of links, also when a
// later entry changes where an earlier link leads), and entries that would be written through
// a symbolic link are refused. Hard links must name a regular file unpacked earlier; device
// nodes, FIFOs and sockets are refused. Caps on the number of entries and the bytes written
// stop archives built to fill the disk, and a cap on what follows the tar archive's end stops
// padding built to take minutes to read. The gzip layer is read by the same reader as
// inspection's (archive/gzip_reader.hpp), with the same rules.
#pragma once

#include <archive/limits.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace unpack {

struct Limits {
  std::uint64_t max_entries = 1'000'000;
  std::uint64_t max_bytes = std::uint64_t{16} << 30;  // 16 GiB
  // Decompressed bytes after the tar archive's end marker, the same allowance as inspection's.
  std::uint64_t max_bytes_after_end = archive_read::kMostBytesAfterTarEnd;
};

// Why a stream could not be opened or unpacked. For a refused entry the text names it.
struct Error {
  std::string message;
};

struct Summary {
  std::uint64_t entries = 0;  // entries read, the root entry "./" included
  std::uint64_t bytes = 0;    // file bytes written (sizes of sparse files counted whole)
  // Every file and folder written, the folder unpacked into included, was flushed to the
  // storage device on its own as it was finished: so it is on a FUSE file system, whose
  // daemon no flush of the whole file system reaches.
  bool flushed = false;
};

// An open archive file, not yet read.
class TarGzFile {
 public:
  // Opens the file for reading; the error is the system's text. Nothing is read yet, so a
  // damaged gzip header is only reported by unpack_into.
  static std::expected<TarGzFile, Error> open(const std::filesystem::path& file);

  TarGzFile(TarGzFile&& other) noexcept;
  TarGzFile& operator=(TarGzFile&&) = delete;
  TarGzFile(const TarGzFile&) = delete;
  ~TarGzFile();

  // Unpacks every entry in order into `folder`, which must be an existing folder (not a
  // symbolic link). The stream can be unpacked once. On failure what was written so far stays
  // in `folder` for the caller to remove; nothing was written outside it.
  std::expected<Summary, Error> unpack_into(const std::filesystem::path& folder, const Limits& limits = {});

 private:
  explicit TarGzFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace unpack
