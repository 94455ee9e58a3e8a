#include <fmt/format.h>

#include <algorithm>
#include <archive/tar.hpp>
#include <archive/zip.hpp>
#include <iterator>
#include <text/utf8.hpp>

#include "entry_path.hpp"
#include "magic.hpp"
#include "operations/artifact/artifact.hpp"

namespace tervalune_solmere_hub::operations::artifact {
namespace {

using Listing = std::vector<InspectedFile>;

std::unexpected<error::Error> unsupported() { return std::unexpected(error::Error{error::UnsupportedInstaller{}}); }

std::unexpected<error::Error> mismatch(InstallerKind hint, InstallerKind found) {
  return std::unexpected(error::Error{error::InstallerMismatch{hint, found}});
}

// Appends the entry when its extension names a kind.
void list_entry(Listing& listing, std::string path, std::uint64_t size) {
  const auto extension = entry_extension(path);
  if (!extension) return;
  if (const auto kind = state::schema::installer_kind_from_str(*extension)) {
    listing.push_back(InspectedFile{std::move(path), size, *kind});
  }
}

std::expected<Listing, error::Error> list_tar_gz(std::span<const std::uint8_t> bytes,
                                                 const archive_read::Limits& limits) {
  auto reader = archive_read::TarReader::open(bytes, archive_read::Compression::Gzip, limits);
  if (!reader) return unsupported();
  Listing listing;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return unsupported();
    if (!*entry) return listing;
    if (!is_safe_entry_path((*entry)->path)) return unsupported();
    if ((*entry)->link_target && !is_safe_entry_path(*(*entry)->link_target)) return unsupported();
    list_entry(listing, std::move((*entry)->path), (*entry)->size);
  }
}

std::expected<Listing, error::Error> list_zip(std::span<const std::uint8_t> bytes, const archive_read::Limits& limits) {
  auto reader = archive_read::ZipReader::open(bytes, limits);
  if (!reader) return unsupported();
  Listing listing;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return unsupported();
    if (!*entry) return listing;
    if (!is_safe_entry_path((*entry)->name)) return unsupported();
    list_entry(listing, std::move((*entry)->name), (*entry)->size);
  }
}

bool lists_kind(const Listing& listing, InstallerKind kind) {
  return std::ranges::any_of(listing, [kind](const InspectedFile& file) { return file.installer_kind == kind; });
}

}  // namespace

std::expected<InspectedArtifact, error::Error> inspect_downloaded_artifact(std::span<const std::uint8_t> bytes,
                                                                           const http::Url& url,
                                                                           const archive_read::Limits& limits) {
  const InstallerKind hint = installer_hint_from_url(url);
  if (bytes.size() < 2) return unsupported();
  if (const auto kind = bare_installer_kind(bytes)) {
    if (hint != InstallerKind::Unknown && hint != *kind) return mismatch(hint, *kind);
    return InspectedArtifact{std::nullopt, *kind};
  }
  // An ELF file is only taken for an AppImage when its URL says so.
  if (has_elf_magic(bytes) && hint == InstallerKind::AppImage)
    return InspectedArtifact{std::nullopt, InstallerKind::AppImage};
  if (has_gzip_magic(bytes)) {
    auto listing = list_tar_gz(bytes, limits);
    if (!listing) return std::unexpected(std::move(listing.error()));
    return resolve_archive(std::move(*listing), hint);
  }
  if (has_zip_magic(bytes)) {
    auto listing = list_zip(bytes, limits);
    if (!listing) return std::unexpected(std::move(listing.error()));
    return resolve_archive(std::move(*listing), hint);
  }
  return unsupported();
}

std::expected<InspectedArtifact, error::Error> resolve_archive(std::vector<InspectedFile> listing, InstallerKind hint) {
  if (listing.empty()) return unsupported();
  if (lists_kind(listing, InstallerKind::Msi) && lists_kind(listing, InstallerKind::Nsis)) {
    return std::unexpected(error::Error{error::ConflictingInstallations{}});
  }
  const InstallerKind kind = listing.front().installer_kind;
  if (hint != InstallerKind::Unknown && hint != kind) return mismatch(hint, kind);
  return InspectedArtifact{std::move(listing), kind};
}

std::string render_archive_listing(std::span<const InspectedFile> entries, InstallerKind kind) {
  std::string contents;
  for (const InspectedFile& entry : entries) {
    if (!contents.empty()) contents += "; ";
    fmt::format_to(std::back_inserter(contents), "{} ({}, {} B)", text::to_valid_utf8(entry.path),
                   sjson::to_string(entry.installer_kind), entry.size);
  }
  return fmt::format("installer kind: {}; archive contents: {}", sjson::to_string(kind), contents);
}

}  // namespace tervalune_solmere_hub::operations::artifact
