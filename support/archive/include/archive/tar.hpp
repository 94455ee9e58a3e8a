// Reading a tar archive held in memory, plain or gzip-compressed, entry by entry.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/limits.hpp"

namespace archive_read {

enum class EntryType : std::uint8_t { Regular, Directory, Symlink, Hardlink, Other };

struct TarEntry {
  std::string path;                        // as stored in the archive, bytes unchanged
  std::optional<std::string> link_target;  // of a symbolic or hard link, when it can be read
  std::uint64_t size = 0;                  // the size of the entry's data
  EntryType type = EntryType::Other;
};

enum class Compression : std::uint8_t { None, Gzip };

// A forward-only reader: `next` steps from header to header, decompressing as it goes, and
// `read_contents` reads the entry that `next` gave last. Contents that are not read are
// skipped without being held. The reader borrows the archive's bytes, which must outlive it.
class TarReader {
 public:
  // Gzip: the data must start with the gzip magic; a stream that is not a tar archive fails.
  static std::expected<TarReader, Error> open(std::span<const std::uint8_t> data, Compression compression,
                                              const Limits& limits = {});

  // The reader keeps reading the bytes it was opened on, so a temporary buffer would be
  // gone before the first entry is read.
  static std::expected<TarReader, Error> open(std::vector<std::uint8_t>&& data, Compression compression,
                                              const Limits& limits = {}) = delete;

  TarReader(TarReader&&) noexcept;
  TarReader& operator=(TarReader&&) noexcept;
  ~TarReader();

  // The next entry; nothing after the last one, once the rest of a gzip stream has been read
  // to its last checksum. A damaged or truncated header, a path that cannot be read
  // (UnreadablePath), an entry past the cap, or more than `max_bytes_after_end` of data after
  // the archive's end (LimitExceeded) fails.
  std::expected<std::optional<TarEntry>, Error> next();

  // The data of the entry that `next` gave last, read whole; once per entry.
  std::expected<std::vector<std::uint8_t>, Error> read_contents();

 private:
  struct State;
  explicit TarReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace archive_read
