#include "handle.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace archive_read::detail {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

Error limit_error(std::string message) { return Error{Error::Kind::LimitExceeded, std::move(message)}; }

}  // namespace

Error unreadable(struct archive* handle) {
  const char* text = archive_error_string(handle);
  return Error{Error::Kind::Unreadable, text != nullptr ? text : "unknown archive error"};
}

namespace {

std::expected<Handle, Error> open_with(std::span<const std::uint8_t> data, std::span<const Support> support) {
  Handle handle(archive_read_new());
  if (!handle) return std::unexpected(Error{Error::Kind::Unreadable, "cannot create an archive reader"});
  for (Support enable : support) {
    if (enable(handle.get()) != ARCHIVE_OK) return std::unexpected(unreadable(handle.get()));
  }
  // libarchive takes a non-const pointer but only reads through it.
  if (archive_read_open_memory(handle.get(), const_cast<std::uint8_t*>(data.data()), data.size()) != ARCHIVE_OK) {
    return std::unexpected(unreadable(handle.get()));
  }
  return handle;
}

}  // namespace

std::expected<Handle, Error> open_memory(std::span<const std::uint8_t> data, std::initializer_list<Support> support) {
  return open_with(data, std::span<const Support>(support.begin(), support.size()));
}

namespace {

la_ssize_t read_decompressed(struct archive* handle, void* source, const void** block) {
  auto chunk = static_cast<GzipReader*>(source)->read();
  if (!chunk) {
    archive_set_error(handle, EIO, "%s", chunk.error().message.c_str());
    return -1;
  }
  *block = chunk->data();
  return static_cast<la_ssize_t>(chunk->size());
}

}  // namespace

std::expected<GzipHandle, Error> open_gzip_memory(std::span<const std::uint8_t> data,
                                                  std::initializer_list<Support> formats) {
  GzipHandle opened{std::make_unique<GzipReader>(std::make_unique<MemoryBytes>(data)), Handle(archive_read_new())};
  if (!opened.handle) return std::unexpected(Error{Error::Kind::Unreadable, "cannot create an archive reader"});
  for (Support enable : formats) {
    if (enable(opened.handle.get()) != ARCHIVE_OK) return std::unexpected(unreadable(opened.handle.get()));
  }
  if (archive_read_open(opened.handle.get(), opened.source.get(), nullptr, read_decompressed, nullptr) != ARCHIVE_OK) {
    // libarchive puts its own words over the decompressor's; the decompressor knows why.
    return std::unexpected(opened.source->failure().value_or(unreadable(opened.handle.get())));
  }
  return opened;
}

std::expected<void, Error> Budget::count_entry() {
  if (entries_ >= limits_.max_entries) {
    return std::unexpected(limit_error(fmt::format("archive has more than {} entries", limits_.max_entries)));
  }
  ++entries_;
  return {};
}

std::expected<void, Error> Budget::take(std::uint64_t bytes) {
  if (bytes > limits_.max_bytes - bytes_) {
    return std::unexpected(
        limit_error(fmt::format("archive data read into memory exceeds the limit of {} bytes", limits_.max_bytes)));
  }
  bytes_ += bytes;
  return {};
}

std::expected<struct archive_entry*, Error> next_header(struct archive* handle, Budget& budget) {
  struct archive_entry* entry = nullptr;
  const int status = archive_read_next_header(handle, &entry);
  if (status == ARCHIVE_EOF) return nullptr;
  // ARCHIVE_RETRY (a damaged header that could be skipped) is a failure like the others.
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(unreadable(handle));
  if (auto counted = budget.count_entry(); !counted) return std::unexpected(counted.error());
  return entry;
}

std::expected<std::string, Error> entry_path(struct archive* handle, struct archive_entry* entry) {
  const char* path = archive_entry_pathname(entry);
  if (path == nullptr) path = archive_entry_pathname_utf8(entry);
  if (path == nullptr) {
    const char* text = archive_error_string(handle);
    return std::unexpected(Error{Error::Kind::UnreadablePath, text != nullptr ? text : "entry has no readable path"});
  }
  return std::string(path);
}

namespace {

// Makes room for `needed` bytes, doubling what is held but never beyond `ceiling` (the most
// the entry may still come to), so that memory follows the bytes that arrive.
void make_room(std::vector<std::uint8_t>& contents, std::size_t needed, std::uint64_t ceiling) {
  if (needed <= contents.capacity()) return;
  const std::uint64_t doubled = std::max<std::uint64_t>(2 * std::uint64_t{contents.capacity()}, kReadChunk);
  contents.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(needed, std::min(doubled, ceiling))));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> read_data(struct archive* handle, std::optional<std::uint64_t> declared,
                                                          Budget& budget) {
  std::vector<std::uint8_t> contents;
  if (declared) {
    // Refuse an announced size past the cap before decompressing anything.
    if (auto taken = budget.take(*declared); !taken) return std::unexpected(taken.error());
  }
  std::uint64_t paid = declared.value_or(0);
  std::vector<std::uint8_t> chunk(kReadChunk);
  for (;;) {
    const la_ssize_t got = archive_read_data(handle, chunk.data(), chunk.size());
    if (got < 0) return std::unexpected(unreadable(handle));
    if (got == 0) return contents;
    const auto size = static_cast<std::size_t>(got);
    // Data beyond what was announced (all of it when nothing was) is paid before it is kept.
    if (contents.size() + size > paid) {
      if (auto taken = budget.take(contents.size() + size - paid); !taken) return std::unexpected(taken.error());
      paid = contents.size() + size;
    }
    // Within what was announced, the entry may reach the announced size; past it, whatever
    // the budget still allows.
    const std::size_t needed = contents.size() + size;
    const bool within_declared = declared && needed <= *declared;
    make_room(contents, needed, within_declared ? *declared : needed + budget.remaining());
    contents.insert(contents.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(size));
  }
}

}  // namespace archive_read::detail
