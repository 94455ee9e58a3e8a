// What the three readers share: the libarchive handle, the budget of `Limits`, and reading a
// header or an entry's data with libarchive's result codes turned into errors.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/gzip_reader.hpp"
#include "archive/limits.hpp"

namespace archive_read::detail {

struct ReaderFree {
  void operator()(struct archive* handle) const { archive_read_free(handle); }
};
using Handle = std::unique_ptr<struct archive, ReaderFree>;

// A setting of a new reader, such as archive_read_support_format_tar.
using Support = int (*)(struct archive*);

// A reader of `data` with exactly the given filters and formats. A setting that libarchive
// can only offer through an external program (it then answers with a warning) is refused:
// nothing here may start a process.
std::expected<Handle, Error> open_memory(std::span<const std::uint8_t> data, std::initializer_list<Support> support);

// A reader of gzip-compressed `data` with the given formats, fed by `source`; data that does
// not start with the gzip magic fails. The gzip layer is taken off by the gzip reader alone and
// libarchive is given no filter, so exactly one layer of compression is accepted and every
// member's checksum is checked. The gzip reader is declared first so that it outlives the
// archive reader.
struct GzipHandle {
  std::unique_ptr<GzipReader> source;
  Handle handle;
};
std::expected<GzipHandle, Error> open_gzip_memory(std::span<const std::uint8_t> data,
                                                  std::initializer_list<Support> formats);

// libarchive's text for the last failure of `handle`.
Error unreadable(struct archive* handle);

// Keeps count of what one reader has handed out.
class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}

  // Counts one more entry; fails once there are more than the cap allows.
  std::expected<void, Error> count_entry();
  // Counts `bytes` more bytes handed out; fails when that passes the cap.
  std::expected<void, Error> take(std::uint64_t bytes);
  // Bytes that may still be handed out.
  std::uint64_t remaining() const { return limits_.max_bytes - bytes_; }

 private:
  Limits limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t bytes_ = 0;
};

// The next header, nothing at the end of the archive. A warning (such as a name that could
// not be converted to the locale) still gives the entry; anything worse is an error.
std::expected<struct archive_entry*, Error> next_header(struct archive* handle, Budget& budget);

// The entry's path as stored, or UnreadablePath.
std::expected<std::string, Error> entry_path(struct archive* handle, struct archive_entry* entry);

// The rest of the current entry's data, read whole. `declared` is the size its header
// announces, when it announces one: a size past the budget fails before anything is read.
// Memory is taken only for bytes that have arrived, never on the header's word.
std::expected<std::vector<std::uint8_t>, Error> read_data(struct archive* handle, std::optional<std::uint64_t> declared,
                                                          Budget& budget);

}  // namespace archive_read::detail
