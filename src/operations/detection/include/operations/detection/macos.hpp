// Detection of installed application bundles: candidate bundle names from the catalogue
// entry, tried in the standard application folders, and the identifier and version read from
// the bundle's Contents/Info.plist (XML or binary property list).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/model.hpp"
#include "operations/detection/detection.hpp"
#include "semver/semver.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::detection::macos {

// The maker's folder inside an applications folder.
inline constexpr const char* kMakerFolder = "Tervalune";
// The prefix that bundle names of the maker's applications carry.
inline constexpr std::string_view kMakerPrefix = "Tervalune ";

// What Info.plist says about a bundle.
struct InfoPlistFacts {
  std::optional<std::string> bundle_id;    // CFBundleIdentifier, non-empty, untrimmed
  std::optional<semver::Version> version;  // CFBundleShortVersionString, see parse_short_version
  friend bool operator==(const InfoPlistFacts&, const InfoPlistFacts&) = default;
};

// The folders that hold applications: the system folder, and the user's home folder when it
// is known.
struct SearchRoots {
  std::filesystem::path system_applications;      // "/Applications"
  std::optional<std::filesystem::path> home_dir;  // nothing when it cannot be determined

  // From the host layer.
  static SearchRoots from_host();
};

// Searches the standard folders for the entry's bundle. Nothing without a `macos` detection
// name, or when no candidate exists.
std::optional<ObservedInstallation> detect(const manifest::AppEntry& entry);
std::optional<ObservedInstallation> detect(const manifest::AppEntry& entry, const SearchRoots& roots);

// Reads <bundle>/Contents/Info.plist. Unreadable, malformed or non-dictionary files give
// neither identifier nor version (with a DEBUG line).
InfoPlistFacts read_info_plist(const std::filesystem::path& bundle);

// CFBundleShortVersionString as a semantic version: trimmed; taken as it stands when it
// parses, else padded with zeros when it has one or two dot-separated parts ("2" 2.0.0,
// "2.1" 2.1.0). Nothing when empty or when neither form parses.
std::optional<semver::Version> parse_short_version(std::string_view text);

// Fills a bundle observation (kind MacApp) from its Info.plist: identity MacApp with the
// discovered identifier and `path`, and the version. Does nothing for any other kind.
void enrich_observed(ObservedInstallation& observed, state::schema::InstallerKind kind,
                     const std::filesystem::path& path);

// Appends `name` trimmed, unless the result is empty or already listed (exact comparison).
void push_unique(std::vector<std::string>& names, std::string_view name);

// The bundle names to look for, without ".app", in the order they are tried: the detection
// name, the detection name without the maker prefix, the display name, the display name with
// the maker prefix.
std::vector<std::string> macos_candidate_bundle_names(const manifest::AppEntry& entry);

// The folders in the order they are searched: <system>/Tervalune, <system>,
// <home>/Applications/Tervalune, <home>/Applications (the last two only with a home folder).
std::vector<std::filesystem::path> macos_application_folders(const SearchRoots& roots);

// Every folder joined with every name plus ".app", folders outermost. A name that is not a
// single path component (it holds a '/') is never joined, so a candidate stays inside its
// folder.
std::vector<std::filesystem::path> macos_detection_candidates(const std::vector<std::string>& names,
                                                              const std::vector<std::filesystem::path>& folders);

// Compares the discovered identifier with the catalogue's macos_identity.bundle_id and logs a
// WARN line when both exist and differ. The discovered value is kept either way; the result
// says whether they differed.
bool confirm_bundle_id_against_manifest(const manifest::AppEntry& entry,
                                        const std::optional<std::string>& discovered_bundle_id);

}  // namespace tervalune_solmere_hub::operations::detection::macos
