// What the archive readers may hold in memory, and how they fail.
#pragma once

#include <cstdint>
#include <string>

namespace archive_read {

// Decompressed bytes that may follow the end of a tar archive inside its gzip stream. Tar
// writers pad an archive to a whole record: 10 KiB by default for GNU tar, bsdtar and pax,
// and a larger blocking factor, as used for tapes, seldom passes a few hundred KiB. What
// follows is read only to reach the last gzip checksum; past this much it is no padding, and
// reading it would only cost time (gigabytes of zeros pack into a few megabytes), so the
// stream is refused rather than followed or left unchecked.
inline constexpr std::uint64_t kMostBytesAfterTarEnd = std::uint64_t{1} << 20;

// Caps for one reader, so that a hostile archive (a gzip bomb, millions of entries, huge
// declared sizes, endless padding) ends in an error instead of exhausting memory or time.
// Entry names and link targets are handed out one entry at a time and are not counted: what
// a caller keeps of them is the caller's to bound (libarchive itself refuses a name of more
// than 1 MB).
struct Limits {
  // Bytes the reader may hand out over its whole life: decompressed output and entry
  // contents read whole. Entries walked past without reading their contents cost nothing.
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Entries the reader may walk through, counting every one, listed or not.
  std::uint64_t max_entries = 1'000'000;
  // Decompressed bytes the gzip stream may still hold after a tar archive's end.
  std::uint64_t max_bytes_after_end = kMostBytesAfterTarEnd;
};

struct Error {
  enum class Kind : std::uint8_t {
    Unreadable,      // damaged, truncated or unsupported data; the message is libarchive's text
    UnreadablePath,  // an entry whose path or name cannot be read
    LimitExceeded,   // a cap of `Limits` was reached; the message names the cap
  };
  Kind kind;
  std::string message;
};

}  // namespace archive_read
