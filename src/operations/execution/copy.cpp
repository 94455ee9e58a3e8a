#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <utility>
#include <vector>

#include "operations/execution/execution.hpp"

namespace tervalune_solmere_hub::operations::execution {
namespace {

namespace fs = std::filesystem;

using FolderId = std::pair<dev_t, ino_t>;

Error system_error(const std::error_code& code) { return Error{error::State{code.message()}}; }
Error system_error(int number) { return system_error(std::error_code(number, std::generic_category())); }

// `ancestors` holds the real folders being copied above this one; a link back to one of them
// would copy forever.
std::expected<void, Error> copy_folder(const fs::path& source, const fs::path& destination,
                                       std::vector<FolderId>& ancestors) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  const FolderId id{st.st_dev, st.st_ino};
  if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return std::unexpected(system_error(ELOOP));

  std::error_code code;
  fs::create_directories(destination, code);
  if (code) return std::unexpected(system_error(code));
  fs::directory_iterator entries(source, code);
  if (code) return std::unexpected(system_error(code));

  ancestors.push_back(id);
  for (const fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) return std::unexpected(system_error(code));
    const fs::directory_entry& entry = *entries;
    const fs::path target = destination / entry.path().filename();
    const bool is_folder = entry.is_directory(code);  // follows links
    if (code) return std::unexpected(system_error(code));
    if (is_folder) {
      if (auto copied = copy_folder(entry.path(), target, ancestors); !copied) return copied;
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, code);
      if (code) return std::unexpected(system_error(code));
    }
  }
  if (code) return std::unexpected(system_error(code));
  ancestors.pop_back();
  return {};
}

}  // namespace

std::expected<void, Error> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::vector<FolderId> ancestors;
  return copy_folder(source, destination, ancestors);
}

}  // namespace tervalune_solmere_hub::operations::execution
