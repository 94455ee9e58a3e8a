/*
 * Copies a folder tree for the operations by passing it to disk::tree_swap::copy_tree.
 */
#include "disk/tree_swap.hpp"
#include "operations/execution/execution.hpp"

namespace tervalune_solmere_hub::operations::execution {

std::expected<void, Error> copy_dir_recursive(const std::filesystem::path& source,
                                              const std::filesystem::path& destination) {
  auto copied = disk::tree_swap::copy_tree(source, destination);
  // A failure keeps only its message text, as a State error.
  if (!copied) return std::unexpected(Error{error::State{copied.error().message()}});
  return {};
}

}  // namespace tervalune_solmere_hub::operations::execution
