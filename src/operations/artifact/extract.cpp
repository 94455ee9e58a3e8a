/*
 * Pulls the chosen installer out of a downloaded archive. extract_inner_installer picks the
 * largest listed entry of the artifact's installer kind, then identifies the container by its
 * leading bytes. ZIP entries are matched by name text and gzip tar entries by path components.
 * Each reader returns the contents of the first match, and every failure, including no match,
 * becomes an ArchiveExtraction error with a readable message.
 */
#include <fmt/format.h>

#include <algorithm>
#include <archive/tar.hpp>
#include <archive/zip.hpp>
#include <text/utf8.hpp>

#include "entry_path.hpp"
#include "magic.hpp"
#include "operations/artifact/artifact.hpp"

namespace tervalune_solmere_hub::operations::artifact {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::unexpected<error::Error> extraction_failure(std::string detail) {
  return std::unexpected(error::Error{error::ArchiveExtraction{std::move(detail)}});
}

std::expected<Bytes, error::Error> read_zip_entry(std::span<const std::uint8_t> bytes, std::string_view chosen,
                                                  const archive_read::Limits& limits) {
  auto reader = archive_read::ZipReader::open(bytes, limits);
  if (!reader) return extraction_failure(fmt::format("failed to open ZIP archive: {}", reader.error().message));
  // A ZIP name matches either as listed or with backslashes turned into slashes; a chosen
  // "bin\setup.exe" also matches the entry "bin/setup.exe".
  const std::string target = text::to_valid_utf8(chosen);
  std::string target_with_slashes = target;
  std::ranges::replace(target_with_slashes, '\\', '/');
  // The index only numbers entries for the error message.
  for (std::size_t index = 0;; ++index) {
    auto entry = reader->next();
    if (!entry) return extraction_failure(fmt::format("failed to read ZIP entry {}: {}", index, entry.error().message));
    // An empty optional marks the end of the archive.
    if (!*entry) break;
    const std::string& name = (*entry)->name;
    if (name != target && name != target_with_slashes) continue;
    auto contents = reader->read_contents();
    if (!contents) {
      return extraction_failure(
          fmt::format("failed to read ZIP entry '{}': {}", text::to_valid_utf8(name), contents.error().message));
    }
    return std::move(*contents);
  }
  return extraction_failure(fmt::format("ZIP entry '{}' not found", target));
}

std::expected<Bytes, error::Error> read_tar_gz_entry(std::span<const std::uint8_t> bytes, std::string_view chosen,
                                                     const archive_read::Limits& limits) {
  auto reader = archive_read::TarReader::open(bytes, archive_read::Compression::Gzip, limits);
  if (!reader) return extraction_failure(fmt::format("failed to read tar entries: {}", reader.error().message));
  for (;;) {
    auto entry = reader->next();
    if (!entry) {
      const auto& failure = entry.error();
      // An entry whose path cannot be read gets its own message, apart from other read failures.
      if (failure.kind == archive_read::Error::Kind::UnreadablePath) {
        return extraction_failure(fmt::format("invalid tar entry path: {}", failure.message));
      }
      return extraction_failure(fmt::format("failed to read tar entry: {}", failure.message));
    }
    if (!*entry) break;
    // Compared by components: "a//b" matches "a/b", but "./a" does not match "a".
    if (!same_entry_path((*entry)->path, chosen)) continue;
    auto contents = reader->read_contents();
    if (!contents) {
      return extraction_failure(fmt::format("failed to read tar entry '{}': {}", text::to_valid_utf8((*entry)->path),
                                            contents.error().message));
    }
    return std::move(*contents);
  }
  return extraction_failure(fmt::format("tar entry '{}' not found", text::to_valid_utf8(chosen)));
}

}  // namespace

std::expected<Bytes, error::Error> extract_inner_installer(std::span<const std::uint8_t> bytes,
                                                           const InspectedArtifact& artifact,
                                                           const archive_read::Limits& limits) {
  if (!artifact.archive_contents) return extraction_failure("artifact has no archive_contents; nothing to extract");
  if (artifact.archive_contents->empty()) return extraction_failure("archive_contents is empty; nothing to extract");
  // Null when no listed entry is of the artifact's installer kind.
  const InspectedFile* chosen = artifact.archive_contents->largest_of(artifact.installer_kind);
  if (chosen == nullptr) {
    return extraction_failure(
        fmt::format("no archive entry matches installer_kind {}", sjson::debug_name(artifact.installer_kind)));
  }
  // ZIP is checked first; bytes with neither signature are refused even though the artifact lists
  // contents.
  if (has_zip_magic(bytes)) return read_zip_entry(bytes, chosen->path, limits);
  if (has_gzip_magic(bytes)) return read_tar_gz_entry(bytes, chosen->path, limits);
  return extraction_failure(
      fmt::format("unsupported archive format for extraction (path: {})", text::to_valid_utf8(chosen->path)));
}

}  // namespace tervalune_solmere_hub::operations::artifact
