// Reading a ZIP archive held in memory through its central directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/limits.hpp"

namespace archive_read {

struct ZipEntry {
  std::size_t index = 0;   // counted from 0 in the order the entries are read
  std::string name;        // as stored in the archive
  std::uint64_t size = 0;  // uncompressed size, from the central directory
};

// A forward-only reader of the entries by index, first to last. Entries come in the order
// their data lies in the archive, which for any ordinary archive is the central directory's
// order. The reader borrows the archive's bytes, which must outlive it.
class ZipReader {
 public:
  // Finds and reads the central directory (at the archive's end) and the first entry's
  // header; fails when either cannot be read.
  static std::expected<ZipReader, Error> open(std::span<const std::uint8_t> data, const Limits& limits = {});

  // The reader keeps reading the bytes it was opened on, so a temporary buffer would be
  // gone before the first entry is read.
  static std::expected<ZipReader, Error> open(std::vector<std::uint8_t>&& data, const Limits& limits = {}) = delete;

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The next entry; nothing after the last one.
  std::expected<std::optional<ZipEntry>, Error> next();

  // The uncompressed contents of the entry that `next` gave last, read whole; once per entry.
  std::expected<std::vector<std::uint8_t>, Error> read_contents();

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace archive_read
