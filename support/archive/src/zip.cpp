#include "archive/zip.hpp"

#include "handle.hpp"

namespace archive_read {

struct ZipReader::State {
  detail::Handle handle;
  detail::Budget budget;
  std::size_t next_index = 0;
  // The entry that `open` read ahead, until `next` hands it out.
  std::optional<std::expected<std::optional<ZipEntry>, Error>> read_ahead;
  std::optional<std::uint64_t> current_size;  // set while an entry's data may be read

  std::expected<std::optional<ZipEntry>, Error> read_header_of(struct archive_entry* entry) {
    if (entry == nullptr) return std::nullopt;
    auto name = detail::entry_path(handle.get(), entry);
    if (!name) return std::unexpected(name.error());
    ZipEntry result;
    result.index = next_index++;
    result.name = std::move(*name);
    result.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    return result;
  }
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

namespace {

// An archive of nothing but its 22-byte end record. libarchive does not recognise it, as it
// finds no byte before the end record; it is a valid archive without entries all the same.
bool is_bare_empty_archive(std::span<const std::uint8_t> data) {
  return data.size() == 22 && data[0] == 0x50 && data[1] == 0x4B && data[2] == 0x05 && data[3] == 0x06 &&
         data[10] == 0 && data[11] == 0;
}

}  // namespace

std::expected<ZipReader, Error> ZipReader::open(std::span<const std::uint8_t> data, const Limits& limits) {
  if (is_bare_empty_archive(data)) {
    return ZipReader(std::make_unique<State>(State{nullptr, detail::Budget(limits), 0, std::nullopt, std::nullopt}));
  }
  // The seekable reader goes by the central directory; the streaming one would trust the
  // local headers, which may disagree with it.
  auto handle = detail::open_memory(data, {archive_read_support_format_zip_seekable});
  if (!handle) return std::unexpected(handle.error());
  auto state =
      std::make_unique<State>(State{std::move(*handle), detail::Budget(limits), 0, std::nullopt, std::nullopt});
  // libarchive reads the central directory with the first header.
  auto first = detail::next_header(state->handle.get(), state->budget);
  if (!first) return std::unexpected(first.error());
  state->read_ahead = state->read_header_of(*first);
  if (state->read_ahead->has_value() && state->read_ahead->value()) {
    state->current_size = state->read_ahead->value()->size;
  }
  return ZipReader(std::move(state));
}

std::expected<std::optional<ZipEntry>, Error> ZipReader::next() {
  if (state_->read_ahead) {
    auto entry = std::move(*state_->read_ahead);
    state_->read_ahead.reset();
    return entry;
  }
  state_->current_size.reset();
  if (!state_->handle) return std::nullopt;
  auto header = detail::next_header(state_->handle.get(), state_->budget);
  if (!header) return std::unexpected(header.error());
  auto entry = state_->read_header_of(*header);
  if (entry && *entry) state_->current_size = (*entry)->size;
  return entry;
}

std::expected<std::vector<std::uint8_t>, Error> ZipReader::read_contents() {
  if (state_->read_ahead || !state_->current_size) {
    return std::unexpected(Error{Error::Kind::Unreadable, "no entry to read"});
  }
  const auto declared = *state_->current_size;
  state_->current_size.reset();
  return detail::read_data(state_->handle.get(), declared, state_->budget);
}

}  // namespace archive_read
