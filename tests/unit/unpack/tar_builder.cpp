/*
 * Builds in-memory archives for the unpack tests with libarchive's writer. Each builder sets a
 * format and filters on a fresh writer and opens it with append_to_string, so every block the
 * writer emits is appended to a local std::string. It then writes one header and its data per
 * Entry through write_entry, closes the writer and returns the string. unique_ptr deleters free
 * the writer and each entry even when check or a data write throws. entries_of_tree works the
 * other way, turning a tree on disk into Entry values the builders accept.
 */
#include "tar_builder.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace tar_test {
namespace {

namespace fs = std::filesystem;

struct WriterFree {
  void operator()(archive* writer) const noexcept { archive_write_free(writer); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const noexcept { archive_entry_free(entry); }
};

// Write callback: appends each block to the std::string passed as client data to
// archive_write_open, and reports the whole length as written, so the writer never has a short
// write to retry.
la_ssize_t append_to_string(archive*, void* out, const void* bytes, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), length);
  return static_cast<la_ssize_t>(length);
}

// Only statuses below ARCHIVE_WARN throw, so libarchive warnings pass silently; the message is the
// writer's last error text.
void check(archive* writer, int status) {
  if (status < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(writer));
}

// Hard links get a regular file type, the link itself being carried by archive_entry_set_hardlink;
// the final return covers values outside the enumerators.
unsigned file_type(EntryType type) {
  switch (type) {
    case EntryType::File: return AE_IFREG;
    case EntryType::Folder: return AE_IFDIR;
    case EntryType::Symlink: return AE_IFLNK;
    case EntryType::HardLink: return AE_IFREG;
    case EntryType::Fifo: return AE_IFIFO;
    case EntryType::CharDevice: return AE_IFCHR;
    case EntryType::BlockDevice: return AE_IFBLK;
  }
  return AE_IFREG;
}

void write_entry(archive* writer, const Entry& spec) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), spec.path.c_str());
  archive_entry_set_filetype(entry.get(), file_type(spec.type));
  archive_entry_set_perm(entry.get(), spec.mode);
  // Without a given time every entry gets the same fixed mtime, so the same entries always produce
  // the same bytes.
  archive_entry_set_mtime(entry.get(), spec.mtime.value_or(1'700'000'000), 0);
  if (spec.atime) archive_entry_set_atime(entry.get(), *spec.atime, 0);
  // Only File entries carry data; links, folders and special files are written with size zero. A
  // nonzero zeros count wins over data, e.g. zeros = 3 MiB declares 3145728 bytes whatever data
  // holds.
  const bool has_data = spec.type == EntryType::File;
  const std::uint64_t size = has_data ? (spec.zeros > 0 ? spec.zeros : spec.data.size()) : 0;
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  if (spec.type == EntryType::Symlink) archive_entry_set_symlink(entry.get(), spec.link.c_str());
  if (spec.type == EntryType::HardLink) archive_entry_set_hardlink(entry.get(), spec.link.c_str());
  if (spec.type == EntryType::CharDevice || spec.type == EntryType::BlockDevice) archive_entry_set_rdev(entry.get(), 0x0103);
  check(writer, archive_write_header(writer, entry.get()));
  if (!has_data) return;
  // Zeros are streamed from one 1 MiB buffer rather than built whole: 64 MiB is 64 writes of
  // 1048576 bytes, and a count that is not a multiple ends with one shorter piece.
  if (spec.zeros > 0) {
    const std::string chunk(1 << 20, '\0');
    for (std::uint64_t left = spec.zeros; left > 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      if (archive_write_data(writer, chunk.data(), piece) < 0) throw std::runtime_error(archive_error_string(writer));
      left -= piece;
    }
  } else if (!spec.data.empty() && archive_write_data(writer, spec.data.data(), spec.data.size()) < 0) {
    throw std::runtime_error(archive_error_string(writer));
  }
}

enum class Format { TarGz, Tar, Zip };

std::string write_archive(const std::vector<Entry>& entries, Format format) {
  std::string out;
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  if (format == Format::Zip) {
    check(writer.get(), archive_write_set_format_zip(writer.get()));
  } else {
    // Restricted pax leaves access times out; the full form keeps them.
    const bool access_times = std::any_of(entries.begin(), entries.end(), [](const Entry& entry) { return entry.atime; });
    check(writer.get(), access_times ? archive_write_set_format_pax(writer.get())
                                     : archive_write_set_format_pax_restricted(writer.get()));
    if (format == Format::TarGz) check(writer.get(), archive_write_add_filter_gzip(writer.get()));
  }
  // One byte per last block stops the writer from padding its output up to a full record, so the
  // bytes end at the tar end marker and any padding a test wants is added on purpose.
  check(writer.get(), archive_write_set_bytes_in_last_block(writer.get(), 1));
  // Opened only after the format and filters are set; no open or close callback is needed because
  // the string outlives the writer.
  check(writer.get(), archive_write_open(writer.get(), &out, nullptr, append_to_string, nullptr));
  for (const Entry& entry : entries) write_entry(writer.get(), entry);
  check(writer.get(), archive_write_close(writer.get()));
  return out;
}

}  // namespace

// Factories fill Entry by position (type, path, data, zeros, link, mode, mtime, atime); both times
// stay empty, so the fixed mtime applies and no access time is written.
Entry file(std::string path, std::string data, unsigned mode) {
  return Entry{EntryType::File, std::move(path), std::move(data), 0, {}, mode, {}, {}};
}
Entry folder(std::string path, unsigned mode) { return Entry{EntryType::Folder, std::move(path), {}, 0, {}, mode, {}, {}}; }
Entry symlink(std::string path, std::string target) {
  return Entry{EntryType::Symlink, std::move(path), {}, 0, std::move(target), 0777, {}, {}};
}
Entry hard_link(std::string path, std::string target) {
  return Entry{EntryType::HardLink, std::move(path), {}, 0, std::move(target), 0644, {}, {}};
}

std::string tar_gz(const std::vector<Entry>& entries) { return write_archive(entries, Format::TarGz); }
std::string plain_tar(const std::vector<Entry>& entries) { return write_archive(entries, Format::Tar); }
std::string zip(const std::vector<Entry>& entries) { return write_archive(entries, Format::Zip); }

// Raw format writes one unnamed entry's data as a single gzip member, with no tar framing, but the
// header still needs the size. Level 0 makes deflate store the bytes unchanged inside the output.
std::string gzip(const std::string& bytes, bool stored) {
  std::string out;
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  check(writer.get(), archive_write_set_format_raw(writer.get()));
  check(writer.get(), archive_write_add_filter_gzip(writer.get()));
  if (stored) check(writer.get(), archive_write_set_filter_option(writer.get(), "gzip", "compression-level", "0"));
  check(writer.get(), archive_write_set_bytes_in_last_block(writer.get(), 1));
  check(writer.get(), archive_write_open(writer.get(), &out, nullptr, append_to_string, nullptr));
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  check(writer.get(), archive_write_header(writer.get(), entry.get()));
  // Empty input writes no data yet still yields a complete gzip member, which the empty-stream
  // test unpacks.
  if (!bytes.empty() && archive_write_data(writer.get(), bytes.data(), bytes.size()) < 0)
    throw std::runtime_error(archive_error_string(writer.get()));
  check(writer.get(), archive_write_close(writer.get()));
  return out;
}

// Lists top and, when top is a real folder, everything beneath it, each path relative to base.
std::vector<Entry> entries_of_tree(const fs::path& base, const fs::path& top) {
  std::vector<Entry> entries;
  const auto add = [&](const fs::path& path) {
    const std::string relative = fs::relative(path, base).generic_string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link becomes a symlink entry and not whatever it
    // points to.
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    const unsigned mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      // A trailing slash marks folders, as the hand-written folder entries in the tests do.
      entries.push_back(folder(relative + "/", mode));
    } else if (S_ISLNK(st.st_mode)) {
      entries.push_back(symlink(relative, fs::read_symlink(path).string()));
    } else {
      // Anything that is neither a folder nor a link is read whole as a regular file's contents.
      std::ifstream in(path, std::ios::binary);
      entries.push_back(file(relative, std::string(std::istreambuf_iterator<char>(in), {}), mode));
    }
  };
  add(top);
  // symlink_status, so a top that is a link to a folder is archived as that link and not walked.
  if (fs::is_directory(fs::symlink_status(top))) {
    std::vector<fs::path> paths;
    for (const auto& item : fs::recursive_directory_iterator(top)) paths.push_back(item.path());
    // Sorting makes the order independent of the directory iterator and puts every folder before
    // its contents, because a path compares below any path it prefixes.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) add(path);
  }
  return entries;
}

}  // namespace tar_test
