#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <disk/disk.hpp>
#include <trace/trace.hpp>

#include "operations/execution/execution.hpp"

namespace tervalune_solmere_hub::operations::execution {

namespace fs = std::filesystem;

std::expected<ScratchFolder, std::string> ScratchFolder::create_in(const fs::path& parent) {
  std::string pattern = (parent / "tervalune-hub-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::generic_category().message(errno));
  return ScratchFolder(fs::path(pattern));
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  // The unpacked tree keeps the archive's permissions, read-only folders included; the
  // removal makes them writable first.
  if (auto removed = disk::remove_tree(path_); !removed) {
    TRACE_WARN("tervalune_solmere_hub::operations::execution", "Failed to remove the temporary folder",
               trace::display("path", path_.string()), trace::display("error", disk::system_text(removed.error())));
  }
}

}  // namespace tervalune_solmere_hub::operations::execution
