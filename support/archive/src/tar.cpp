/*
 * Reads tar archives from memory through libarchive, either directly or through a GzipReader that
 * decompresses for it. `open` builds a State holding the handle, the budget and, for gzip, the
 * decompressor. `next` reads a header, counts it against the budget and arms current_size;
 * `read_contents` reads that entry's data once and disarms it. At the archive's end, `next` reads
 * the gzip stream to its end so its last trailer is checked. Decompressor failures replace
 * libarchive's error text through `explained`.
 */
#include "archive/tar.hpp"

#include "handle.hpp"

namespace archive_read {

struct TarReader::State {
  std::unique_ptr<GzipReader> source;  // the decompressor feeding `handle`, for gzip data
  detail::Handle handle;
  detail::Budget budget;
  std::uint64_t max_bytes_after_end = 0;
  std::optional<std::uint64_t> current_size;  // set while an entry's data may be read

  // libarchive reports a failed read of the decompressor in words of its own ("truncated
  // archive"); the decompressor's first failure says what was wrong.
  Error explained(Error error) const {
    // Once the decompressor has failed, its first error wins over whatever libarchive reported.
    // Without a gzip source the error passes through.
    if (source && source->failure()) return *source->failure();
    return error;
  }
};

namespace {

EntryType entry_type(struct archive_entry* entry) {
  // A set hardlink target takes precedence, so such an entry is Hardlink whatever file type it
  // also carries.
  if (archive_entry_hardlink(entry) != nullptr) return EntryType::Hardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return EntryType::Regular;
    case AE_IFDIR:
      return EntryType::Directory;
    case AE_IFLNK:
      return EntryType::Symlink;
    default:
      return EntryType::Other;
  }
}

std::optional<std::string> link_target(struct archive_entry* entry, EntryType type) {
  const char* target = nullptr;
  if (type == EntryType::Symlink) {
    // The target is tried in its stored form first, then as UTF-8. When neither can be read, the
    // target is nullopt and the entry is not refused.
    target = archive_entry_symlink(entry);
    if (target == nullptr) target = archive_entry_symlink_utf8(entry);
  } else if (type == EntryType::Hardlink) {
    target = archive_entry_hardlink(entry);
    if (target == nullptr) target = archive_entry_hardlink_utf8(entry);
  }
  if (target == nullptr) return std::nullopt;
  return std::string(target);
}

}  // namespace

TarReader::TarReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
TarReader::TarReader(TarReader&&) noexcept = default;
TarReader& TarReader::operator=(TarReader&&) noexcept = default;
TarReader::~TarReader() = default;

std::expected<TarReader, Error> TarReader::open(std::span<const std::uint8_t> data, Compression compression,
                                                const Limits& limits) {
  if (compression == Compression::Gzip) {
    auto opened = detail::open_gzip_memory(data, {archive_read_support_format_tar});
    if (!opened) return std::unexpected(opened.error());
    // The source goes first, matching State's field order, so the decompressor is destroyed after
    // the archive handle that reads from it.
    return TarReader(std::make_unique<State>(State{std::move(opened->source), std::move(opened->handle),
                                                   detail::Budget(limits), limits.max_bytes_after_end, std::nullopt}));
  }
  auto handle = detail::open_memory(data, {archive_read_support_format_tar});
  if (!handle) return std::unexpected(handle.error());
  return TarReader(std::make_unique<State>(
      State{nullptr, std::move(*handle), detail::Budget(limits), limits.max_bytes_after_end, std::nullopt}));
}

std::expected<std::optional<TarEntry>, Error> TarReader::next() {
  // Once the next header is asked for, the previous entry's data can no longer be read through
  // this reader.
  state_->current_size.reset();
  auto entry = detail::next_header(state_->handle.get(), state_->budget);
  if (!entry) return std::unexpected(state_->explained(entry.error()));
  if (*entry == nullptr) {
    // The tar stream ends before the gzip stream does: its last checksum is still to come,
    // after no more than a writer's padding.
    if (state_->source) {
      // Bytes decompressed after the tar data count against max_bytes_after_end. Going past it, or
      // a damaged trailer, fails here instead of ending quietly. The error already comes from the
      // decompressor.
      if (auto finished = state_->source->finish(state_->max_bytes_after_end); !finished) {
        return std::unexpected(finished.error());
      }
    }
    return std::nullopt;
  }
  auto path = detail::entry_path(state_->handle.get(), *entry);
  if (!path) return std::unexpected(path.error());
  TarEntry result;
  result.path = std::move(*path);
  result.type = entry_type(*entry);
  result.link_target = link_target(*entry, result.type);
  // A header without a size gives 0, so read_data reserves nothing up front and pays for bytes as
  // they arrive.
  result.size = archive_entry_size_is_set(*entry) ? static_cast<std::uint64_t>(archive_entry_size(*entry)) : 0;
  state_->current_size = result.size;
  return result;
}

std::expected<std::vector<std::uint8_t>, Error> TarReader::read_contents() {
  if (!state_->current_size) return std::unexpected(Error{Error::Kind::Unreadable, "no entry to read"});
  const auto declared = *state_->current_size;
  // Cleared before reading, so a second call for the same entry fails even when this read fails.
  state_->current_size.reset();
  auto contents = detail::read_data(state_->handle.get(), declared, state_->budget);
  // Only Unreadable errors are replaced by the decompressor's. A LimitExceeded from the budget
  // stays as it is.
  if (!contents && contents.error().kind == Error::Kind::Unreadable) return std::unexpected(state_->explained(contents.error()));
  return contents;
}

}  // namespace archive_read
