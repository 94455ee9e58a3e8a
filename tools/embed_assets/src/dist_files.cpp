/*
 * Walks a page folder into a list of its files, keyed by the path the page asks for and sorted,
 * and reads a file's bytes whole. Both report problems as a Failure message instead of throwing.
 */
#include "dist_files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace embed::tool {
namespace {

// The key is the file's location relative to the root, with '/' separators on every platform and a
// leading slash. Root "dist" and file "dist/assets/a.js" give "/assets/a.js".
std::string table_path(const std::filesystem::path& root, const std::filesystem::path& file) {
  return "/" + file.lexically_relative(root).generic_string();
}

}  // namespace

Outcome<std::vector<DistFile>> list_dist_files(const std::filesystem::path& root) {
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) {
    return std::unexpected(Failure{"page folder `" + root.string() + "` does not exist or is not a folder"});
  }
  std::vector<DistFile> files;
  std::filesystem::recursive_directory_iterator walk(root, error);
  // The shared error code stops the walk at the first failure, from either the constructor or
  // increment. The check after the loop turns it into a Failure, so a partly listed folder is
  // never returned.
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    if (!walk->is_regular_file(error)) continue;
    files.push_back(DistFile{table_path(root, walk->path()), walk->path()});
  }
  if (error) {
    return std::unexpected(Failure{"cannot list page folder `" + root.string() + "`: " + error.message()});
  }
  // Sorting makes the order independent of directory iteration order, so the perfect-hash builder
  // gets the same key order on every run.
  std::sort(files.begin(), files.end(),
            [](const DistFile& a, const DistFile& b) { return a.path < b.path; });
  return files;
}

Outcome<std::vector<unsigned char>> read_file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(Failure{"cannot open `" + file.string() + "`"});
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only badbit marks a read error here, because reading to the end of the file always sets eofbit
  // and failbit.
  if (in.bad()) return std::unexpected(Failure{"cannot read `" + file.string() + "`"});
  return bytes;
}

}  // namespace embed::tool
