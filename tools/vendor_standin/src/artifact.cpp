/*
 * Packs a single file or a whole folder tree into a gzip-compressed pax tar archive held in
 * memory, returning its bytes or an error text. Both public functions open a libarchive writer
 * whose output callback appends to a local string. They pass each path to add_entry, which stats
 * it with lstat and writes a header plus any file contents. They then close the writer so the gzip
 * trailer is flushed before the string is returned. archive_bundle first lists the folder with
 * paths_in so that parents come before children, and names each entry relative to the folder's
 * parent, so the folder's own name leads every entry.
 */
#include "vendor_standin/artifact.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

namespace vendor_standin {
namespace {

namespace fs = std::filesystem;

// Deleters that let unique_ptr free the writer and entries on every return path, including the
// early error returns.
struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Write callback for archive_write_open: `output` is the std::string passed as client data, and
// returning the full length tells libarchive that every byte was taken.
la_ssize_t append_to_string(archive*, void* output, const void* buffer, size_t length) {
  static_cast<std::string*>(output)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Prefixes `what` to libarchive's last error text for `a`, with a fixed fallback when libarchive
// gives none.
std::string archive_failure(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return std::string(what) + ": " + (text != nullptr ? text : "unknown libarchive error");
}

// The bundle folder and everything below it, parents before children.
std::expected<std::vector<fs::path>, std::string> paths_in(const fs::path& bundle_folder) {
  std::error_code error;
  std::vector<fs::path> paths{bundle_folder};
  // Errors from construction and from each increment land in `error` and end the loop; by default
  // the iterator does not descend into symlinked folders, so such a link is listed as one path.
  for (fs::recursive_directory_iterator it(bundle_folder, error), end; !error && it != end; it.increment(error)) {
    paths.push_back(it->path());
  }
  if (error) return std::unexpected("cannot list " + bundle_folder.string() + ": " + error.message());
  // A parent's path is a prefix of its children's, so it sorts before them.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::expected<std::string, std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The bytes are read straight through the stream buffer until end of file, so the whole file is
  // held in memory.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has failbit set without eofbit, so it is reported here instead
  // of being archived as empty.
  if (!in.good() && !in.eof()) return std::unexpected("cannot read " + path.string());
  return bytes;
}

// Writes one entry named `name` for `path`: a folder gets a trailing slash, a symlink records its
// target rather than what it points to (lstat does not follow it), and a regular file is read
// whole first so that its exact size goes in the header. Any other kind, such as a socket or
// device, is refused.
std::expected<void, std::string> add_entry(archive* out, const fs::path& path, const fs::path& name) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected("cannot stat " + path.string());
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  std::string entry_name = name.generic_string();
  std::string contents;
  if (S_ISDIR(info.st_mode)) {
    // For example, the folder "b.app" becomes the entry "b.app/".
    entry_name += '/';
    archive_entry_set_filetype(entry.get(), AE_IFDIR);
  } else if (S_ISLNK(info.st_mode)) {
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (error) return std::unexpected("cannot read the link " + path.string());
    archive_entry_set_filetype(entry.get(), AE_IFLNK);
    archive_entry_set_symlink(entry.get(), target.c_str());
  } else if (S_ISREG(info.st_mode)) {
    auto bytes = file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    contents = std::move(*bytes);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents.size()));
  } else {
    return std::unexpected("not a folder, file or link: " + path.string());
  }
  archive_entry_set_pathname(entry.get(), entry_name.c_str());
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, which
  // the filetype call above already set; mtime keeps whole seconds only.
  archive_entry_set_perm(entry.get(), info.st_mode & 07777);
  archive_entry_set_mtime(entry.get(), info.st_mtime, 0);
  if (archive_write_header(out, entry.get()) != ARCHIVE_OK) return std::unexpected(archive_failure(out, entry_name));
  // Folders, links and empty files carry no body, so only non-empty contents are written, and a
  // short write counts as failure.
  if (!contents.empty() &&
      archive_write_data(out, contents.data(), contents.size()) != static_cast<la_ssize_t>(contents.size())) {
    return std::unexpected(archive_failure(out, entry_name));
  }
  return {};
}

// A gzip-compressed pax archive written into `bytes`, ending where the gzip stream ends (not
// padded with zeros to a whole block).
std::expected<std::unique_ptr<archive, ArchiveFree>, std::string> start_archive(std::string& bytes) {
  std::unique_ptr<archive, ArchiveFree> out(archive_write_new());
  if (archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(out.get(), 1) != ARCHIVE_OK ||
      archive_write_open(out.get(), &bytes, nullptr, append_to_string, nullptr) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(out.get(), "cannot start the archive"));
  }
  return out;
}

}  // namespace

// Archives one regular file under `entry_name`, or under the file's own name when that is empty;
// e.g. "/tmp/x/app.zip" with no name becomes the entry "app.zip". symlink_status does not follow
// links, so a symlink is rejected.
std::expected<std::string, std::string> archive_file(const fs::path& file, std::string_view entry_name) {
  if (!fs::is_regular_file(fs::symlink_status(file))) return std::unexpected("not a regular file: " + file.string());
  const fs::path name = entry_name.empty() ? file.filename() : fs::path(entry_name);
  std::string bytes;
  auto out = start_archive(bytes);
  if (!out) return std::unexpected(out.error());
  if (auto added = add_entry(out->get(), file, name); !added) return std::unexpected(added.error());
  // Closing flushes the gzip trailer into `bytes`; returning before it would leave a truncated
  // stream.
  if (archive_write_close(out->get()) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(out->get(), "cannot finish the archive"));
  }
  return bytes;
}

// Archives a folder and everything under it; unlike archive_file, its writer does not set a
// one-byte last block.
std::expected<std::string, std::string> archive_bundle(const fs::path& given_folder) {
  // "Quennet.app/" names the same folder as "Quennet.app".
  fs::path bundle_folder = given_folder.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last element: "out/b.app/" stays
  // "out/b.app/", its filename is empty, and parent_path then gives "out/b.app".
  if (bundle_folder.filename().empty()) bundle_folder = bundle_folder.parent_path();
  if (!fs::is_directory(bundle_folder)) return std::unexpected("not a folder: " + bundle_folder.string());
  const auto paths = paths_in(bundle_folder);
  if (!paths) return std::unexpected(paths.error());

  std::string bytes;
  std::unique_ptr<archive, ArchiveFree> out(archive_write_new());
  if (archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
      archive_write_open(out.get(), &bytes, nullptr, append_to_string, nullptr) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(out.get(), "cannot start the archive"));
  }
  // Names are relative to the folder's parent: with bundle_folder "out/b.app", the path
  // "out/b.app/Contents/x" is stored as "b.app/Contents/x".
  const fs::path base = bundle_folder.parent_path();
  for (const auto& path : *paths) {
    // The sorted order writes each folder entry before its contents; the first entry that fails
    // abandons the whole archive.
    if (auto added = add_entry(out.get(), path, path.lexically_relative(base)); !added) {
      return std::unexpected(added.error());
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(archive_failure(out.get(), "cannot finish the archive"));
  return bytes;
}

}  // namespace vendor_standin
