/*
 * Finds installed application bundles and reads their Info.plist. detect builds candidate bundle
 * names from the catalogue entry and search folders from the host's roots, joins every folder with
 * every name, and takes the first candidate that exists, following links. That bundle's
 * Contents/Info.plist is read whole, up to a size cap, and parsed by the plist library as XML or
 * binary. Its identifier and short version become the observation's identity and version, and the
 * identifier is checked against the catalogue's only to log a warning. enrich_observed reuses the
 * same plist reading for bundles found by the single-path probe.
 */
#include "operations/detection/macos.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <plist/plist.h>

#include "host/host.hpp"
#include <text/utf8.hpp>
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::operations::detection::macos {
namespace {

namespace fs = std::filesystem;
using state::schema::InstalledIdentity;
using state::schema::InstallerKind;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::detection::macos";
// Info.plist files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kInfoPlistMaxBytes = 16u * 1024u * 1024u;

// Deleter that closes the file on every return path of read_small_file, including the early error
// returns.
struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
// Frees the parsed tree on every return from read_info_plist; unique_ptr<void> is used because the
// library's node handle is an opaque pointer.
struct PlistFree {
  void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using PlistRoot = std::unique_ptr<void, PlistFree>;

// The whole file, or why it could not be read.
struct FileContents {
  std::string bytes;
  std::optional<std::string> error;
};

// Reads in 16 KiB chunks, and a short read ends the loop. A file of exactly 32768 bytes takes two
// full reads and then a third returning 0 before it stops. ferror afterwards separates a clean end
// of file from a read failure.
FileContents read_small_file(const fs::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return FileContents{{}, std::generic_category().message(errno)};
  FileContents contents;
  char buffer[16384];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    contents.bytes.append(buffer, got);
    // The limit is checked after each append, so at most one chunk past it is read before the
    // partial bytes are thrown away.
    if (contents.bytes.size() > kInfoPlistMaxBytes) return FileContents{{}, "file is too large for a property list"};
    if (got < sizeof buffer) break;
  }
  // fread does not say why it failed, so a read error is reported with the generic I/O error text.
  if (std::ferror(file.get())) return FileContents{{}, std::generic_category().message(EIO)};
  return contents;
}

// The root key's value when it is a string.
std::optional<std::string> string_value(plist_t dictionary, const char* key) {
  // Only a string node counts: a missing key, or a value of another type such as a number, gives
  // nothing. A null text pointer is read as an empty string, which read_info_plist then treats as
  // no identifier.
  plist_t node = plist_dict_get_item(dictionary, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(length));
}

bool is_single_component(std::string_view name) { return name.find('/') == std::string_view::npos; }

// True when something is at `path`, following symbolic links.
bool exists_following_links(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

// Uses the same shape detect_at_path gives a bundle: a MacApp identity with the plist's identifier
// (possibly none) and the bundle path, plus kind MacApp.
ObservedInstallation bundle_observation(const fs::path& bundle, const InfoPlistFacts& facts) {
  ObservedInstallation observed;
  observed.path = bundle;
  observed.identity = InstalledIdentity{InstalledIdentity::MacApp{facts.bundle_id, bundle}};
  observed.version = facts.version;
  observed.needs_repair = false;
  observed.installer_kind = InstallerKind::MacApp;
  return observed;
}

}  // namespace

SearchRoots SearchRoots::from_host() { return SearchRoots{host::system_applications_dir(), host::home_dir()}; }

// ---- names, folders, candidates ----

void push_unique(std::vector<std::string>& names, std::string_view name) {
  // Names are trimmed of Unicode whitespace before comparison, so " Notes " and "Notes" count as
  // one candidate.
  const std::string_view trimmed = text::trim_unicode_whitespace(name);
  if (trimmed.empty()) return;
  for (const auto& existing : names) {
    if (existing == trimmed) return;
  }
  names.emplace_back(trimmed);
}

std::vector<std::string> macos_candidate_bundle_names(const manifest::AppEntry& entry) {
  std::vector<std::string> names;
  if (entry.detection && entry.detection->macos) {
    const std::string& detection_name = *entry.detection->macos;
    push_unique(names, detection_name);
    // A detection name of the maker prefix plus "Notes" also adds "Notes". With display name
    // "Notes", the two display forms that follow are then duplicates, so the list ends with two
    // names.
    if (detection_name.starts_with(kMakerPrefix)) push_unique(names, detection_name.substr(kMakerPrefix.size()));
  }
  // The display name is trimmed first so the prefix check sees its real start; an empty display
  // name adds nothing.
  const std::string_view display_name = text::trim_unicode_whitespace(entry.display_name);
  push_unique(names, display_name);
  // Skipped when the display name already begins with the prefix, because that exact form was just
  // pushed.
  if (!display_name.empty() && !display_name.starts_with(kMakerPrefix)) {
    push_unique(names, std::string(kMakerPrefix) + std::string(display_name));
  }
  return names;
}

std::vector<fs::path> macos_application_folders(const SearchRoots& roots) {
  // The maker subfolder comes before the folder that holds it, and system folders come before the
  // user's. A bundle in the maker subfolder therefore wins over a same-named one directly in
  // Applications.
  std::vector<fs::path> folders{roots.system_applications / kMakerFolder, roots.system_applications};
  if (roots.home_dir) {
    const fs::path user_applications = *roots.home_dir / "Applications";
    folders.push_back(user_applications / kMakerFolder);
    folders.push_back(user_applications);
  }
  return folders;
}

std::vector<fs::path> macos_detection_candidates(const std::vector<std::string>& names,
                                                 const std::vector<fs::path>& folders) {
  std::vector<fs::path> candidates;
  // Reserves an upper bound, since names holding a '/' are skipped below.
  candidates.reserve(names.size() * folders.size());
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      if (!is_single_component(name)) continue;
      candidates.push_back(folder / (name + ".app"));
    }
  }
  return candidates;
}

bool confirm_bundle_id_against_manifest(const manifest::AppEntry& entry,
                                        const std::optional<std::string>& discovered_bundle_id) {
  // Returns false, meaning no mismatch, whenever either side lacks an identifier.
  if (!discovered_bundle_id || !entry.detection || !entry.detection->macos_identity ||
      !entry.detection->macos_identity->bundle_id) {
    return false;
  }
  const std::string& expected = *entry.detection->macos_identity->bundle_id;
  // The comparison is exact and case-sensitive, so identifiers differing only in letter case are
  // reported as a mismatch.
  if (expected == *discovered_bundle_id) return false;
  TRACE_WARN(kTarget, "CFBundleIdentifier mismatch with manifest macos_identity.bundle_id; keeping discovered value",
             trace::display("app_id", entry.id), trace::display("expected", expected),
             trace::display("discovered", *discovered_bundle_id));
  return true;
}

// ---- Info.plist ----

std::optional<semver::Version> parse_short_version(std::string_view text) {
  // Example: " 2.1 " trims to "2.1", which fails the strict parse; it has one dot, so "2.1.0" is
  // parsed instead. Text with two or more dots that fails the strict parse gives nothing.
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto version = semver::parse(trimmed)) return version;
  std::size_t dots = 0;
  for (const char c : trimmed) dots += c == '.' ? 1 : 0;
  if (dots == 0) return semver::parse(std::string(trimmed) + ".0.0");
  if (dots == 1) return semver::parse(std::string(trimmed) + ".0");
  return std::nullopt;
}

InfoPlistFacts read_info_plist(const fs::path& bundle) {
  const fs::path plist_path = bundle / "Contents" / "Info.plist";
  // Logs at DEBUG and returns empty facts, so a bundle with an unreadable plist is still reported,
  // just without identifier or version.
  const auto failed = [&](const std::string& error) {
    TRACE_DEBUG(kTarget, "Failed to read Info.plist; falling back to path-probe identity",
                trace::display("path", plist_path.string()), trace::display("error", error));
    return InfoPlistFacts{};
  };

  const FileContents contents = read_small_file(plist_path);
  if (contents.error) return failed(*contents.error);
  const std::string& bytes = contents.bytes;

  plist_t root_node = nullptr;
  // An empty file is never handed to the parser, so root stays null and is reported as malformed.
  // The size cap in read_small_file keeps the length well within the 32-bit count the parser
  // takes.
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root_node);
  // Ownership is taken before the type check so that a non-dictionary root is freed as well.
  const PlistRoot root(root_node);
  if (!root) return failed("malformed property list (neither XML nor binary)");
  if (plist_get_node_type(root_node) != PLIST_DICT) {
    TRACE_DEBUG(kTarget, "Info.plist root is not a dictionary; falling back to path-probe identity",
                trace::display("path", plist_path.string()));
    return InfoPlistFacts{};
  }

  InfoPlistFacts facts;
  // An empty identifier string is kept as no identifier.
  if (auto identifier = string_value(root_node, "CFBundleIdentifier"); identifier && !identifier->empty()) {
    facts.bundle_id = std::move(identifier);
  }
  // A missing or non-string version key leaves the version empty, and so does a string that
  // parse_short_version rejects.
  if (auto short_version = string_value(root_node, "CFBundleShortVersionString")) {
    facts.version = parse_short_version(*short_version);
  }
  return facts;
}

void enrich_observed(ObservedInstallation& observed, InstallerKind kind, const fs::path& path) {
  // Other kinds are left untouched, so only bundles pay for reading a plist.
  if (kind != InstallerKind::MacApp) return;
  const InfoPlistFacts facts = read_info_plist(path);
  // Overwrites the identity even when the plist could not be read; the identifier is then none but
  // the path is kept.
  observed.identity = InstalledIdentity{InstalledIdentity::MacApp{facts.bundle_id, path}};
  observed.version = facts.version;
}

// ---- the search ----

std::optional<ObservedInstallation> detect(const manifest::AppEntry& entry) {
  return detect(entry, SearchRoots::from_host());
}

std::optional<ObservedInstallation> detect(const manifest::AppEntry& entry, const SearchRoots& roots) {
  // Without a macos detection name there is no search at all, even though the display name alone
  // could yield candidates.
  if (!entry.detection || !entry.detection->macos) return std::nullopt;

  const auto candidates =
      macos_detection_candidates(macos_candidate_bundle_names(entry), macos_application_folders(roots));
  // The first existing candidate in folder-major order wins, and later candidates are never
  // examined, so a second copy elsewhere goes unseen here.
  for (const auto& bundle : candidates) {
    if (!exists_following_links(bundle)) continue;
    TRACE_INFO(kTarget, "Detected application installation (macOS)", trace::display("app_id", entry.id),
               trace::display("path", bundle.string()));
    const InfoPlistFacts facts = read_info_plist(bundle);
    // The result is ignored: a mismatch is only logged, and the discovered identifier goes into
    // the observation.
    confirm_bundle_id_against_manifest(entry, facts.bundle_id);
    return bundle_observation(bundle, facts);
  }
  return std::nullopt;
}

}  // namespace tervalune_solmere_hub::operations::detection::macos
