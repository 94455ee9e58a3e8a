/*
 * Builds archive bytes in memory with libarchive's writer. Each public builder picks a format and
 * whether to add the gzip filter, then write_archive opens a writer whose output callback appends
 * to one byte vector, writes each member's header and data in order, and closes it. Any failing
 * step throws std::runtime_error carrying libarchive's message. ustar_header instead fills one
 * header block by hand, without libarchive.
 */
#include "archive_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace test_support {
namespace {

// Frees the writer with archive_write_free when the unique_ptr goes, also when check throws
// partway through.
struct WriterFree {
  void operator()(struct archive* handle) const { archive_write_free(handle); }
};
using Writer = std::unique_ptr<struct archive, WriterFree>;

struct EntryFree {
  void operator()(struct archive_entry* entry) const { archive_entry_free(entry); }
};

// Throws for any status below ARCHIVE_WARN, that is failed or fatal; OK and warnings pass. With no
// error text from libarchive the message ends in "?".
void check(struct archive* handle, int status, const char* what) {
  if (status < ARCHIVE_WARN) {
    const char* text = archive_error_string(handle);
    throw std::runtime_error(std::string(what) + ": " + (text != nullptr ? text : "?"));
  }
}

// Output callback: `sink` is the Bytes passed to archive_write_open, and returning the full size
// tells libarchive the whole chunk was taken.
la_ssize_t append_output(struct archive*, void* sink, const void* data, size_t size) {
  auto* out = static_cast<Bytes*>(sink);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return static_cast<la_ssize_t>(size);
}

// The filter is added before archive_write_open, and `out` must outlive the returned writer
// because the callback appends to it.
Writer open_writer(Bytes& out, int (*format)(struct archive*), bool gzip_filter) {
  Writer writer(archive_write_new());
  check(writer.get(), format(writer.get()), "format");
  if (gzip_filter) check(writer.get(), archive_write_add_filter_gzip(writer.get()), "gzip filter");
  // No padding of the last block: the archive ends where its data ends.
  check(writer.get(), archive_write_set_bytes_in_last_block(writer.get(), 1), "block size");
  check(writer.get(), archive_write_open(writer.get(), &out, nullptr, append_output, nullptr), "open");
  return writer;
}

// Streams the zeros from one shared 1 MiB buffer, so a big entry never needs its size in memory;
// 2.5 MiB goes as 1 MiB, 1 MiB, then 0.5 MiB. A short write becomes a thrown error through check
// with ARCHIVE_FATAL.
void write_zeros(struct archive* writer, std::uint64_t count) {
  static const std::vector<char> zeros(1 << 20, 0);
  while (count > 0) {
    const auto piece = static_cast<size_t>(std::min<std::uint64_t>(count, zeros.size()));
    if (archive_write_data(writer, zeros.data(), piece) != static_cast<la_ssize_t>(piece))
      check(writer, ARCHIVE_FATAL, "data");
    count -= piece;
  }
}

void write_member(struct archive* writer, const ArchiveMember& member) {
  std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), member.path.c_str());
  // A fixed modification time keeps the archive bytes independent of the clock.
  archive_entry_set_mtime(entry.get(), 1700000000, 0);
  switch (member.type) {
    case ArchiveMember::Type::File:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0644);
      // The declared size is contents plus zero_bytes, which is exactly what the data writes below
      // produce.
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.contents.size() + member.zero_bytes));
      break;
    case ArchiveMember::Type::Directory:
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
      break;
    case ArchiveMember::Type::Symlink:
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_perm(entry.get(), 0777);
      archive_entry_set_symlink(entry.get(), member.link_target.c_str());
      break;
    // A hard link is written with the regular-file type plus a hardlink target, and no data
    // follows it.
    case ArchiveMember::Type::Hardlink:
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), 0644);
      archive_entry_set_hardlink(entry.get(), member.link_target.c_str());
      break;
  }
  check(writer, archive_write_header(writer, entry.get()), "header");
  if (member.type == ArchiveMember::Type::File) {
    // Empty contents skip the write, leaving only the streamed zeros.
    if (!member.contents.empty() && archive_write_data(writer, member.contents.data(), member.contents.size()) !=
                                        static_cast<la_ssize_t>(member.contents.size())) {
      check(writer, ARCHIVE_FATAL, "data");
    }
    write_zeros(writer, member.zero_bytes);
  }
  check(writer, archive_write_finish_entry(writer), "finish entry");
}

// Members are written in vector order; `out` is complete only after archive_write_close has
// flushed the filter and the archive's end.
Bytes write_archive(const std::vector<ArchiveMember>& members, int (*format)(struct archive*), bool gzip_filter) {
  Bytes out;
  Writer writer = open_writer(out, format, gzip_filter);
  for (const auto& member : members) write_member(writer.get(), member);
  check(writer.get(), archive_write_close(writer.get()), "close");
  return out;
}

}  // namespace

// Brace order matches the fields: type, path, contents, zero_bytes, link_target.
ArchiveMember file_entry(std::string path, std::string contents) {
  return ArchiveMember{ArchiveMember::Type::File, std::move(path), std::move(contents), 0, {}};
}
ArchiveMember zero_file_entry(std::string path, std::uint64_t size) {
  return ArchiveMember{ArchiveMember::Type::File, std::move(path), {}, size, {}};
}
ArchiveMember folder_entry(std::string path) {
  return ArchiveMember{ArchiveMember::Type::Directory, std::move(path), {}, 0, {}};
}
ArchiveMember symlink_entry(std::string path, std::string target) {
  return ArchiveMember{ArchiveMember::Type::Symlink, std::move(path), {}, 0, std::move(target)};
}
ArchiveMember hardlink_entry(std::string path, std::string target) {
  return ArchiveMember{ArchiveMember::Type::Hardlink, std::move(path), {}, 0, std::move(target)};
}

Bytes tar_archive(const std::vector<ArchiveMember>& members) {
  return write_archive(members, archive_write_set_format_pax_restricted, false);
}
Bytes tar_gz_archive(const std::vector<ArchiveMember>& members) {
  return write_archive(members, archive_write_set_format_pax_restricted, true);
}
Bytes zip_archive(const std::vector<ArchiveMember>& members) {
  return write_archive(members, archive_write_set_format_zip, false);
}

// The raw format writes just the one entry's data, so with the gzip filter the result is a bare
// gzip stream of `data` and then `zero_bytes` zeros.
Bytes gzip(std::span<const std::uint8_t> data, std::uint64_t zero_bytes) {
  ArchiveMember member = file_entry("data", std::string(data.begin(), data.end()));
  member.zero_bytes = zero_bytes;
  return write_archive({member}, archive_write_set_format_raw, true);
}

// Fields sit at fixed ustar offsets in a zeroed 512-byte block; path and link target are cut to
// 100 bytes.
Bytes ustar_header(std::string_view path, std::uint64_t size, char type_flag, std::string_view link_target) {
  Bytes block(512, 0);
  auto put = [&](std::size_t offset, std::string_view text) {
    std::copy(text.begin(), text.end(), block.begin() + offset);
  };
  auto octal = [&](std::size_t offset, std::size_t width, std::uint64_t value) {
    char field[32];
    // Writes width-1 zero-padded octal digits and leaves the field's last byte zero, e.g.
    // octal(124, 12, 5) puts "00000000005" at 124 and 0 at 135.
    std::snprintf(field, sizeof field, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    put(offset, std::string_view(field, width - 1));
  };
  put(0, path.substr(0, 100));
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  // While summing, the checksum field counts as eight spaces, as ustar requires; it is overwritten
  // afterwards.
  put(148, "        ");
  block[156] = static_cast<std::uint8_t>(type_flag);
  put(157, link_target.substr(0, 100));
  // Eight bytes at 257: "ustar", a NUL, then "00".
  put(257, std::string_view("ustar\0"
                            "00",
                            8));
  unsigned sum = 0;
  for (std::uint8_t byte : block) sum += byte;
  char checksum[8];
  // The sum goes in as six octal digits followed by a NUL and a space at 154 and 155.
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  put(148, std::string_view(checksum, 6));
  block[154] = 0;
  block[155] = ' ';
  return block;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace test_support
