/*
 * Lists the names of a folder's direct entries in sorted order.
 */
#include "test_support.hpp"

#include <algorithm>

namespace state_test {

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename().string());
  // Directory iteration order is unspecified, so sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace state_test
