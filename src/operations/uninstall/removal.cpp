#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <disk/disk.hpp>
#include <disk/tree_swap.hpp>
#include <trace/trace.hpp>

#include "operations/uninstall/uninstall.hpp"

namespace tervalune_solmere_hub::operations::uninstall::removal {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::uninstall";
// Names already taken beside the folder (left over from an earlier failed removal) are
// skipped; this many tries is far more than any folder will ever hold.
constexpr int kAsideAttempts = 100;

// A hidden name beside the folder, unique within this process, that fits however long the
// folder's own name is.
fs::path aside_name_for(const fs::path& folder) {
  static std::atomic<unsigned> counter{0};
  return folder.parent_path() / disk::tree_swap::hidden_sibling_name(folder.filename().native(), "removing",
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

}  // namespace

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
