/*
 * Filesystem helpers for tests: a temporary folder removed on destruction, whole-file reads and
 * writes, repeatable filler bytes, folder chains deeper than one path may be, and snapshots of a
 * tree for before-and-after comparison.
 */
#include "files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

namespace test_support {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hub-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so `pattern` then holds the created folder's name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Errors are ignored so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream's state is checked only after the write, so a failed open also lands here.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ADD_FAILURE marks the running test failed without stopping it.
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string binary_body(std::size_t size) {
  std::string body(size, '\0');
  // A 32-bit xorshift from a fixed seed, keeping each state's low byte, so the same size always
  // yields the same bytes.
  std::uint32_t state = 2463534242u;
  for (auto& byte : body) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xFF);
  }
  return body;
}

void make_folder_chain(const std::filesystem::path& top, int depth) {
  std::filesystem::create_directories(top);
  int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; folder >= 0 && level < depth; ++level) {
    // Each level is made and opened relative to the one above, so no call ever takes a long path;
    // the old descriptor closes once the next is open.
    const int next = ::mkdirat(folder, "d", 0755) == 0 ? ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(folder);
    folder = next;
  }
  // Any failed level leaves `folder` at -1, which ends the loop and lands in the throw.
  const int file = folder >= 0 ? ::openat(folder, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
  if (folder >= 0) ::close(folder);
  if (file < 0) throw std::runtime_error("cannot make a chain of folders below " + top.string());
  ::close(file);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // An error, such as a missing folder, quietly ends the listing.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  if (!std::filesystem::is_directory(root)) return tree;
  // Without an error_code, a read error during the walk throws.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    // Links are checked first so that is_regular_file, which follows links, never sees them.
    if (entry.is_symlink()) {
      tree[relative] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    } else {
      tree[relative] = entry.is_regular_file() ? read_file(entry.path()) : std::string("<folder>");
    }
  }
  return tree;
}

}  // namespace test_support
