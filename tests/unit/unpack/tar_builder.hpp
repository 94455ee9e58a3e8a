// Real archives for tests, written with libarchive's writer: gzip-compressed tar streams of
// any entries (hostile ones included), bare gzip streams and ZIP archives.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tar_test {

enum class EntryType { File, Folder, Symlink, HardLink, Fifo, CharDevice, BlockDevice };

struct Entry {
  EntryType type = EntryType::File;
  std::string path;
  std::string data;               // contents of a file
  std::uint64_t zeros = 0;        // a file of this many zero bytes instead of `data`
  std::string link;               // target of a symbolic or hard link
  unsigned mode = 0644;           // permission bits, set-id and sticky bits included
  std::optional<std::time_t> mtime;
  std::optional<std::time_t> atime;  // written only when given (in full pax form then)
};

Entry file(std::string path, std::string data, unsigned mode = 0644);
Entry folder(std::string path, unsigned mode = 0755);
Entry symlink(std::string path, std::string target);
Entry hard_link(std::string path, std::string target);

// A pax tar stream of the entries, gzip-compressed.
std::string tar_gz(const std::vector<Entry>& entries);
// The same tar stream without compression.
std::string plain_tar(const std::vector<Entry>& entries);
// Any bytes, gzip-compressed; with `stored`, deflate keeps them as they are (level 0), so a
// byte of the data can be changed without upsetting the decompressor's structure.
std::string gzip(const std::string& bytes, bool stored = false);
// A ZIP archive of the entries (files and folders).
std::string zip(const std::vector<Entry>& entries);

// Every entry of a folder written into an archive, paths relative to `base` (for real
// bundles made on disk).
std::vector<Entry> entries_of_tree(const std::filesystem::path& base, const std::filesystem::path& top);

}  // namespace tar_test
