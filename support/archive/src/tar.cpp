#include "archive/tar.hpp"

#include "handle.hpp"

namespace archive_read {

struct TarReader::State {
  detail::Handle handle;
  detail::Budget budget;
  std::optional<std::uint64_t> current_size;  // set while an entry's data may be read
};

namespace {

EntryType entry_type(struct archive_entry* entry) {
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
  auto handle = compression == Compression::Gzip ? detail::open_gzip_memory(data, {archive_read_support_format_tar})
                                                 : detail::open_memory(data, {archive_read_support_format_tar});
  if (!handle) return std::unexpected(handle.error());
  return TarReader(std::make_unique<State>(State{std::move(*handle), detail::Budget(limits), std::nullopt}));
}

std::expected<std::optional<TarEntry>, Error> TarReader::next() {
  state_->current_size.reset();
  auto entry = detail::next_header(state_->handle.get(), state_->budget);
  if (!entry) return std::unexpected(entry.error());
  if (*entry == nullptr) return std::nullopt;
  auto path = detail::entry_path(state_->handle.get(), *entry, state_->budget);
  if (!path) return std::unexpected(path.error());
  TarEntry result;
  result.path = std::move(*path);
  result.type = entry_type(*entry);
  result.link_target = link_target(*entry, result.type);
  if (result.link_target) {
    if (auto taken = state_->budget.take(result.link_target->size()); !taken) return std::unexpected(taken.error());
  }
  result.size = archive_entry_size_is_set(*entry) ? static_cast<std::uint64_t>(archive_entry_size(*entry)) : 0;
  state_->current_size = result.size;
  return result;
}

std::expected<std::vector<std::uint8_t>, Error> TarReader::read_contents() {
  if (!state_->current_size) return std::unexpected(Error{Error::Kind::Unreadable, "no entry to read"});
  const auto declared = *state_->current_size;
  state_->current_size.reset();
  return detail::read_data(state_->handle.get(), declared, state_->budget);
}

}  // namespace archive_read
