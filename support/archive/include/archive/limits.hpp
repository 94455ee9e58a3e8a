// What the archive readers may hold in memory, and how they fail.
#pragma once

#include <cstdint>
#include <string>

namespace archive_read {

// Caps for one reader, so that a hostile archive (a gzip bomb, millions of entries, huge
// declared sizes) ends in an error instead of exhausting memory. Only what a reader hands
// out is counted: decompressed output, entry names, link targets and entry contents read
// whole. Entries that are walked past without reading their contents cost nothing here.
struct Limits {
  // Bytes the reader may hand out over its whole life.
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Entries the reader may walk through, counting every one, listed or not.
  std::uint64_t max_entries = 200'000;
  // Of `max_bytes`, what entry names and link targets may come to over the reader's life.
  // Names are handed out for every entry, so this is what bounds the memory a listing can
  // hold, whatever the archive declares.
  std::uint64_t max_name_bytes = std::uint64_t{32} << 20;
};

struct Error {
  enum class Kind : std::uint8_t {
    Unreadable,      // damaged, truncated or unsupported data; the message is libarchive's text
    UnreadablePath,  // an entry whose path or name cannot be read
    LimitExceeded,   // a cap of `Limits` was reached
  };
  Kind kind;
  std::string message;
};

}  // namespace archive_read
