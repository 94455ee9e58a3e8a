/*
 * Builds and renders ArchiveListing. add counts every entry, keeps one largest-so-far entry per
 * kind, and keeps whole entries only while both caps hold. Rendering writes the kept entries, then
 * a count of the rest.
 */
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <text/utf8.hpp>

#include "operations/artifact/artifact.hpp"

namespace tervalune_solmere_hub::operations::artifact {

ArchiveListing::ArchiveListing(std::span<const InspectedFile> entries) {
  for (const InspectedFile& entry : entries) add(entry);
}

void ArchiveListing::add(InspectedFile file) {
  ++listed_;
  const auto same_kind = [&file](const InspectedFile& largest) {
    return largest.installer_kind == file.installer_kind;
  };
  // A kind seen for the first time is appended, so largest_ holds kinds in order of first
  // occurrence. A later entry replaces the held one only when strictly larger, so of equal sizes
  // the first stays.
  if (auto largest = std::ranges::find_if(largest_, same_kind); largest == largest_.end()) {
    largest_.push_back(file);
  } else if (file.size > largest->size) {
    *largest = file;
  }
  // keeping_ latches false: once one entry misses a cap, no later entry is kept, even a short one,
  // so kept() stays a prefix of the archive order. The subtraction cannot underflow, because
  // kept_path_bytes_ only grows by a path that fits in what remains of kKeptPathBytes.
  keeping_ = keeping_ && kept_.size() < kKeptEntries && file.path.size() <= kKeptPathBytes - kept_path_bytes_;
  if (keeping_) {
    kept_path_bytes_ += file.path.size();
    kept_.push_back(std::move(file));
  }
}

InstallerKind ArchiveListing::first_kind() const {
  // The first kind to occur is the first listed entry's.
  return largest_.empty() ? InstallerKind::Unknown : largest_.front().installer_kind;
}

const InspectedFile* ArchiveListing::largest_of(InstallerKind kind) const {
  auto found =
      std::ranges::find_if(largest_, [kind](const InspectedFile& file) { return file.installer_kind == kind; });
  return found == largest_.end() ? nullptr : &*found;
}

std::string render_archive_listing(const ArchiveListing& listing, InstallerKind kind) {
  std::string contents;
  for (const InspectedFile& entry : listing.kept()) {
    if (!contents.empty()) contents += "; ";
    fmt::format_to(std::back_inserter(contents), "{} ({}, {} B)", text::to_valid_utf8(entry.path),
                   sjson::to_string(entry.installer_kind), entry.size);
  }
  // For example, 40 listed entries with 32 kept end the text with "and 8 more".
  if (listing.left_out() > 0) {
    if (!contents.empty()) contents += "; ";
    fmt::format_to(std::back_inserter(contents), "and {} more", listing.left_out());
  }
  return fmt::format("installer kind: {}; archive contents: {}", sjson::to_string(kind), contents);
}

std::string render_archive_listing(std::span<const InspectedFile> entries, InstallerKind kind) {
  return render_archive_listing(ArchiveListing(entries), kind);
}

}  // namespace tervalune_solmere_hub::operations::artifact
