#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <disk/disk.hpp>
#include <disk/tree_swap.hpp>
#include <trace/trace.hpp>

#include "operations/common/common.hpp"
#include "operations/uninstall/uninstall.hpp"

namespace tervalune_solmere_hub::operations::uninstall::removal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::uninstall";
// Names already taken beside the folder (left over from an earlier failed removal) are
// skipped; this many tries is far more than any folder will ever hold.
constexpr int kAsideAttempts = 100;

constexpr std::string_view kRemovingKind = "removing";

// A hidden name beside the folder, unique within this process, that fits however long the
// folder's own name is.
fs::path aside_name_for(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder.parent_path() / disk::tree_swap::hidden_sibling_name(folder.filename().native(), kRemovingKind,
                                                                     static_cast<std::uint64_t>(::getpid()),
                                                                     counter.fetch_add(1));
}

std::expected<fs::path, int> rename_aside(const fs::path& folder) {
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    fs::path aside = aside_name_for(folder);
    const int failure = disk::rename_without_replacing(folder, aside);
    if (failure == 0) return aside;
    if (failure != EEXIST) return std::unexpected(failure);
  }
  return std::unexpected(EEXIST);
}

// The names in `folder` that removals of `bundle_name` move it to.
void add_removals_beside(const fs::path& folder, const std::string& bundle_name, std::vector<fs::path>& found) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  while (const dirent* item = ::readdir(listing)) {
    if (disk::tree_swap::is_hidden_sibling_name(item->d_name, bundle_name, kRemovingKind))
      found.push_back(folder / item->d_name);
  }
  ::closedir(listing);
}

// A recorded bundle path that names its folder plainly; nothing for any other.
std::optional<fs::path> plain_bundle_path(const std::string& recorded) {
  const fs::path path(recorded);
  if (recorded.find('\0') != std::string::npos || !path.is_absolute() || recorded.ends_with('/') ||
      !common::has_app_extension(path))
    return std::nullopt;
  return path;
}

}  // namespace

std::vector<fs::path> unfinished_removals(const state::schema::AppInstallEntry& record) {
  std::vector<std::string> recorded{record.install_path};
  if (record.install_identity) {
    if (const auto* bundle = record.install_identity->get_if<state::schema::InstalledIdentity::MacApp>())
      recorded.push_back(bundle->path.native());
  }
  std::vector<fs::path> found;
  for (const std::string& text : recorded) {
    const auto path = plain_bundle_path(text);
    if (!path) continue;
    std::vector<fs::path> beside;
    add_removals_beside(path->parent_path(), path->filename().native(), beside);
    for (fs::path& removal : beside) {
      if (std::find(found.begin(), found.end(), removal) == found.end()) found.push_back(std::move(removal));
    }
  }
  return found;
}

std::string system_error_text(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

std::expected<void, std::string> remove_folder_via_aside(const fs::path& folder) {
  auto aside = rename_aside(folder);
  if (!aside) return std::unexpected(system_error_text(aside.error()));
  // An application may have made folders of its bundle read-only; the removal makes them
  // writable first.
  if (auto removed = disk::remove_tree(*aside); !removed) {
    TRACE_ERROR(kTarget, "Bundle moved aside could not be removed completely", trace::display("path", folder.string()),
                trace::display("aside", aside->string()), trace::display("error", system_error_text(removed.error())));
    return std::unexpected(system_error_text(removed.error()));
  }
  return {};
}

std::expected<void, std::string> remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

}  // namespace tervalune_solmere_hub::operations::uninstall::removal
