// What a release artifact is: the installer kind its download URL suggests, the kind its
// bytes hold (bare, or wrapped in a ZIP or gzip-compressed tar archive) and, for a wrapped
// installer, its bytes. Pure functions: no disk, no logging, no state.
#pragma once

#include <archive/limits.hpp>
#include <cstdint>
#include <expected>
#include <http/url.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "operations/error/error.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::artifact {

using state::schema::InstallerKind;

// One archive entry whose file extension names an installer kind.
struct InspectedFile {
  std::string path;        // as the archive gives it: the tar entry's path, the ZIP entry's name
  std::uint64_t size = 0;  // the tar entry's data size, the ZIP entry's uncompressed size
  InstallerKind installer_kind = InstallerKind::Unknown;

  friend bool operator==(const InspectedFile&, const InspectedFile&) = default;
};

// The verdict of an inspection.
struct InspectedArtifact {
  // The listed entries in archive order when the artifact is a ZIP or gzip-compressed tar
  // archive; nothing for a bare installer.
  std::optional<std::vector<InspectedFile>> archive_contents;
  InstallerKind installer_kind = InstallerKind::Unknown;

  friend bool operator==(const InspectedArtifact&, const InspectedArtifact&) = default;
};

// What reading an artifact's archive may cost at most: walking more entries than any
// application bundle has, or holding more than 1 GiB (names plus the inner installer), is
// refused, so that a hostile archive cannot exhaust memory.
inline constexpr archive_read::Limits kArchiveLimits{.max_bytes = std::uint64_t{1} << 30, .max_entries = 200'000};

// The extension of a file name: the text after its last ".", nothing when there is no "." or
// the name's only "." is its first character. A trailing "/" does not count, so a folder
// entry "Quennet.app/" has the extension "app".
std::optional<std::string_view> file_extension(std::string_view path);

// The kind the URL's last path segment names (lower-cased ASCII, one ".zip" or else one
// ".tar.gz" wrapper cut off first); Unknown when it names none.
InstallerKind installer_hint_from_url(const http::Url& url);

// The installer kind of a downloaded artifact, from its leading bytes and, for a ZIP or
// gzip-compressed tar archive, from the names of its entries; checked against the kind the
// URL suggests. Fails with UnsupportedInstaller, InstallerMismatch or
// ConflictingInstallations. The bytes are read where they lie, never copied.
std::expected<InspectedArtifact, error::Error> inspect_downloaded_artifact(
    std::span<const std::uint8_t> bytes, const http::Url& url, const archive_read::Limits& limits = kArchiveLimits);

// The verdict on an archive's listing: the first listed entry's kind, unless the listing is
// empty (UnsupportedInstaller), holds both Msi and Nsis entries (ConflictingInstallations) or
// disagrees with a known hint (InstallerMismatch).
std::expected<InspectedArtifact, error::Error> resolve_archive(std::vector<InspectedFile> listing, InstallerKind hint);

// The bytes of the largest listed entry of the artifact's kind (the first of equal ones),
// read from the archive into a buffer of their own. Every failure is ArchiveExtraction.
std::expected<std::vector<std::uint8_t>, error::Error> extract_inner_installer(
    std::span<const std::uint8_t> bytes, const InspectedArtifact& artifact,
    const archive_read::Limits& limits = kArchiveLimits);

// "installer kind: <kind>; archive contents: <path> (<kind>, <size> B); ..." for messages.
std::string render_archive_listing(std::span<const InspectedFile> entries, InstallerKind kind);

}  // namespace tervalune_solmere_hub::operations::artifact
