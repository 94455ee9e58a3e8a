/*
 * Decides what a downloaded artifact is. inspect_downloaded_artifact tries bare installer
 * signatures first, then an ELF file when the URL hint says AppImage, then a gzip stream read as
 * tar, then ZIP. Archives are walked entry by entry into an ArchiveListing, which resolve_archive
 * turns into a verdict checked against the URL hint. Reader failures, unsafe entry paths and
 * unrecognised formats all become UnsupportedInstaller, and only limit breaches are logged.
 */
#include <archive/tar.hpp>
#include <archive/zip.hpp>

#include "entry_path.hpp"
#include "magic.hpp"
#include "operations/artifact/artifact.hpp"
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::operations::artifact {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::operations::artifact";

std::unexpected<error::Error> unsupported() { return std::unexpected(error::Error{error::UnsupportedInstaller{}}); }

// A reader's failure is answered as any archive that is not an installer; when it was one of
// the caps on what an artifact may cost, the log says which, since the answer cannot.
std::unexpected<error::Error> unreadable(const archive_read::Error& failure) {
  if (failure.kind == archive_read::Error::Kind::LimitExceeded)
    TRACE_WARN(kTarget, "Artifact refused at a limit of inspection", trace::display("limit", failure.message));
  return unsupported();
}

std::unexpected<error::Error> mismatch(InstallerKind hint, InstallerKind found) {
  return std::unexpected(error::Error{error::InstallerMismatch{hint, found}});
}

// Adds the entry when its extension names a kind.
void list_entry(ArchiveListing& listing, std::string path, std::uint64_t size) {
  // An entry with no extension, or one that names no kind, is skipped and not counted. An archive
  // holding only such entries ends with an empty listing, and so with UnsupportedInstaller.
  const auto extension = entry_extension(path);
  if (!extension) return;
  if (const auto kind = state::schema::installer_kind_from_str(*extension)) {
    listing.add(InspectedFile{std::move(path), size, *kind});
  }
}

// Each entry is judged as it comes and then let go; only the listing keeps anything of it.
std::expected<ArchiveListing, error::Error> list_tar_gz(std::span<const std::uint8_t> bytes,
                                                        const archive_read::Limits& limits) {
  auto reader = archive_read::TarReader::open(bytes, archive_read::Compression::Gzip, limits);
  if (!reader) return unreadable(reader.error());
  ArchiveListing listing;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return unreadable(entry.error());
    // A successful next() that holds no entry marks the end of the archive, and the listing
    // gathered so far is the result.
    if (!*entry) return listing;
    // One unsafe path rejects the whole archive, even for an entry that would not have been
    // listed. A tar link's target is checked the same way.
    if (!is_safe_entry_path((*entry)->path)) return unsupported();
    if ((*entry)->link_target && !is_safe_entry_path(*(*entry)->link_target)) return unsupported();
    list_entry(listing, std::move((*entry)->path), (*entry)->size);
  }
}

std::expected<ArchiveListing, error::Error> list_zip(std::span<const std::uint8_t> bytes,
                                                     const archive_read::Limits& limits) {
  auto reader = archive_read::ZipReader::open(bytes, limits);
  if (!reader) return unreadable(reader.error());
  ArchiveListing listing;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return unreadable(entry.error());
    if (!*entry) return listing;
    if (!is_safe_entry_path((*entry)->name)) return unsupported();
    list_entry(listing, std::move((*entry)->name), (*entry)->size);
  }
}

}  // namespace

std::expected<InspectedArtifact, error::Error> inspect_downloaded_artifact(std::span<const std::uint8_t> bytes,
                                                                           const http::Url& url,
                                                                           const archive_read::Limits& limits) {
  const InstallerKind hint = installer_hint_from_url(url);
  // Two bytes is the shortest signature tested, so anything shorter is refused before any test.
  if (bytes.size() < 2) return unsupported();
  if (const auto kind = bare_installer_kind(bytes)) {
    // A bare installer passes only when the hint is Unknown or agrees with it. A hint of Deb over
    // bytes detected as Msi gives InstallerMismatch(Deb, Msi).
    if (hint != InstallerKind::Unknown && hint != *kind) return mismatch(hint, *kind);
    return InspectedArtifact{std::nullopt, *kind};
  }
  // An ELF file is only taken for an AppImage when its URL says so.
  if (has_elf_magic(bytes) && hint == InstallerKind::AppImage)
    return InspectedArtifact{std::nullopt, InstallerKind::AppImage};
  // Gzip is tried before ZIP, and a gzip stream is always read as tar. A compressed file that is
  // not tar fails in the reader and is refused as unsupported.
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

std::expected<InspectedArtifact, error::Error> resolve_archive(ArchiveListing listing, InstallerKind hint) {
  if (listing.empty()) return unsupported();
  // The conflict check runs before the hint check, so a listing with both Msi and Nsis entries is
  // refused even when the hint matches one of them.
  if (listing.lists(InstallerKind::Msi) && listing.lists(InstallerKind::Nsis)) {
    return std::unexpected(error::Error{error::ConflictingInstallations{}});
  }
  // The verdict is the first listed entry's kind, not the largest or most frequent. An entry of
  // kind Deb listed before one of kind Rpm gives Deb, and a hint of Rpm then gives
  // InstallerMismatch.
  const InstallerKind kind = listing.first_kind();
  if (hint != InstallerKind::Unknown && hint != kind) return mismatch(hint, kind);
  return InspectedArtifact{std::move(listing), kind};
}

std::expected<InspectedArtifact, error::Error> resolve_archive(std::vector<InspectedFile> listing, InstallerKind hint) {
  // The listing is rebuilt through add, so the caps and the per-kind largest entries apply as they
  // do for a walked archive.
  return resolve_archive(ArchiveListing(listing), hint);
}

}  // namespace tervalune_solmere_hub::operations::artifact
