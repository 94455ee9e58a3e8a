// Throw-away folders and whole-file reads and writes for tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <string_view>

namespace test_support {

// A fresh private folder below the system's temporary folder, removed with everything in it
// when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the bytes, creating the parent folders; throws when the file cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file. A file that cannot be read fails the running test (without stopping it)
// and reads as empty.
std::string read_file(const std::filesystem::path& path);

// `size` bytes of every value, zero included, in an order that shows a piece out of place and
// that compression cannot shrink; the same bytes every time.
std::string binary_body(std::size_t size);

// Everything below `root` by path relative to it: each file with its bytes, each folder as
// "<folder>", each symbolic link as "-> " and its target (not followed). Empty when `root` is
// no folder. Two snapshots compare equal only when nothing below `root` changed.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

// A chain of `depth` nested folders named "d" below `top` (made when missing), with an empty
// file "bottom" in the deepest, made one level at a time from the folder above, so that a
// chain whose whole path is far longer than one path may be can be made. Throws on failure.
void make_folder_chain(const std::filesystem::path& top, int depth);

// The names of the entries of `folder`, sorted; empty when it is not there.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace test_support
