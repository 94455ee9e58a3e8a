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

// The listed entries of an archive, as an inspection keeps them. Every entry is counted, and
// what the verdict and the extraction need of it is kept (the first entry's kind, which kinds
// occur, the largest entry of each kind), but only the first entries are kept whole, for the
// listing's text: so the memory of an inspection does not grow with the number of entries or
// the length of their names, however many an archive holds.
class ArchiveListing {
 public:
  // The entries kept whole: the first ones, at most this many, whose paths come to at most
  // kKeptPathBytes. A listing of a bundle has a few entries; the rest are only counted.
  static constexpr std::size_t kKeptEntries = 32;
  static constexpr std::size_t kKeptPathBytes = 8 * 1024;

  ArchiveListing() = default;
  // The listing of `entries`, each added in order.
  explicit ArchiveListing(std::span<const InspectedFile> entries);

  void add(InspectedFile file);

  bool empty() const { return listed_ == 0; }
  // Every listed entry, kept whole or not.
  std::uint64_t size() const { return listed_; }
  // The first listed entries, in archive order.
  const std::vector<InspectedFile>& kept() const { return kept_; }
  // Listed entries after the kept ones.
  std::uint64_t left_out() const { return listed_ - kept_.size(); }
  // The first listed entry's kind; Unknown for an empty listing.
  InstallerKind first_kind() const;
  bool lists(InstallerKind kind) const { return largest_of(kind) != nullptr; }
  // The largest listed entry of `kind`, of equally large ones the first listed; nothing when
  // no entry has that kind.
  const InspectedFile* largest_of(InstallerKind kind) const;

  friend bool operator==(const ArchiveListing&, const ArchiveListing&) = default;

 private:
  std::vector<InspectedFile> kept_;
  std::size_t kept_path_bytes_ = 0;
  bool keeping_ = true;  // false from the first entry that was not kept on
  std::uint64_t listed_ = 0;
  // One entry per kind listed, in the order the kinds first occur: the largest so far.
  std::vector<InspectedFile> largest_;
};

// The verdict of an inspection.
struct InspectedArtifact {
  // The listed entries when the artifact is a ZIP or gzip-compressed tar archive; nothing for
  // a bare installer.
  std::optional<ArchiveListing> archive_contents;
  InstallerKind installer_kind = InstallerKind::Unknown;

  friend bool operator==(const InspectedArtifact&, const InspectedArtifact&) = default;
};

// What reading an artifact's archive may cost at most. Entries cost an inspection no memory,
// so it walks as many as the unpacker would unpack and no more; an inner installer read whole
// may take up to 1 GiB; after a tar archive's end only a writer's padding is read.
inline constexpr archive_read::Limits kArchiveLimits{.max_bytes = std::uint64_t{1} << 30,
                                                     .max_entries = 1'000'000,
                                                     .max_bytes_after_end = archive_read::kMostBytesAfterTarEnd};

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
std::expected<InspectedArtifact, error::Error> resolve_archive(ArchiveListing listing, InstallerKind hint);
std::expected<InspectedArtifact, error::Error> resolve_archive(std::vector<InspectedFile> listing, InstallerKind hint);

// The bytes of the largest listed entry of the artifact's kind (the first of equal ones),
// read from the archive into a buffer of their own. Every failure is ArchiveExtraction.
std::expected<std::vector<std::uint8_t>, error::Error> extract_inner_installer(
    std::span<const std::uint8_t> bytes, const InspectedArtifact& artifact,
    const archive_read::Limits& limits = kArchiveLimits);

// "installer kind: <kind>; archive contents: <path> (<kind>, <size> B); ..." for messages: the
// kept entries, then "and <count> more" when entries were left out. A list of entries is
// rendered as its listing would be, so the text stays as short whatever was given.
std::string render_archive_listing(const ArchiveListing& listing, InstallerKind kind);
std::string render_archive_listing(std::span<const InspectedFile> entries, InstallerKind kind);

}  // namespace tervalune_solmere_hub::operations::artifact
