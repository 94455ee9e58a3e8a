#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "operations/execution/execution.hpp"

namespace tervalune_solmere_hub::operations::execution {

namespace fs = std::filesystem;

std::expected<ScratchFolder, std::string> ScratchFolder::create_in(const fs::path& parent) {
  std::string pattern = (parent / "tervalune-hub-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::generic_category().message(errno));
  return ScratchFolder(fs::path(pattern));
}

std::expected<ScratchFolder, std::string> ScratchFolder::create_in_system_temp() {
  std::error_code code;
  const fs::path base = fs::temp_directory_path(code);
  if (code) return std::unexpected(code.message());
  return create_in(base);
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace tervalune_solmere_hub::operations::execution
