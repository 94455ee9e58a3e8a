// Real archives for tests, written with libarchive's writer: gzip streams, tar archives
// (plain or gzip-compressed) and ZIP archives, plus a hand-made ustar header for archives
// that a well-behaved writer refuses to produce.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

struct ArchiveMember {
  enum class Type : std::uint8_t { File, Directory, Symlink, Hardlink };
  Type type = Type::File;
  std::string path;
  std::string contents;          // a file's data
  std::uint64_t zero_bytes = 0;  // written after `contents`: zeros, streamed, for big entries
  std::string link_target;       // of a link
};

ArchiveMember file_entry(std::string path, std::string contents);
ArchiveMember zero_file_entry(std::string path, std::uint64_t size);
ArchiveMember folder_entry(std::string path);
ArchiveMember symlink_entry(std::string path, std::string target);
ArchiveMember hardlink_entry(std::string path, std::string target);

Bytes tar_archive(const std::vector<ArchiveMember>& members);     // pax, uncompressed
Bytes tar_gz_archive(const std::vector<ArchiveMember>& members);  // pax, gzip-compressed
Bytes zip_archive(const std::vector<ArchiveMember>& members);     // deflate

// The gzip stream of `data` followed by `zero_bytes` zeros.
Bytes gzip(std::span<const std::uint8_t> data, std::uint64_t zero_bytes = 0);

// One 512-byte ustar header block with a correct checksum; the data blocks are not included.
Bytes ustar_header(std::string_view path, std::uint64_t size, char type_flag = '0', std::string_view link_target = {});

Bytes bytes_of(std::string_view text);

}  // namespace test_support
