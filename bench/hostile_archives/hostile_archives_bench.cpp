// Inspection (and, where inspection passes, extraction) of small hostile artifacts: gzip
// inside gzip, a gzip header whose name never ends buried under three layers of gzip, a bad
// checksum, a ZIP entry announcing a gigabyte, a tar header announcing more than follows, a
// ratio bomb, archives of 140,000 and more entries with long names, a gigabyte of zeros
// after the tar archive's end, and bundles of folders thousands of levels deep; the last two
// also through the unpacker, from a file into a folder below the temporary folder. Each case
// runs in a child process of its own, whose peak resident size is reset once its artifact is
// built, so that the figure is the artifact plus what reading it took.
//
//   bench_hostile_archives
//
// The bound to hold: every case ends, refused or read, well inside 64 MiB of peak resident
// size beyond the artifact itself, and in about the time its artifact takes to read, not the
// time its declared or padded size would; 5,000 levels of folders unpack within 100 MiB and
// 10 s.
#include <archive.h>
#include <archive_entry.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unpack/tar_gz.hpp>

#include "archive_fixtures.hpp"
#include "operations/artifact/artifact.hpp"

namespace {

using test_support::Bytes;
using namespace tervalune_solmere_hub::operations;

// gzip streams one inside the other, fed chunk by chunk from the innermost, so that an
// innermost stream of gigabytes is never held.
class LayeredGzip {
 public:
  explicit LayeredGzip(int layers) : streams_(static_cast<std::size_t>(layers)) {
    for (z_stream& stream : streams_) deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  }
  ~LayeredGzip() {
    for (z_stream& stream : streams_) deflateEnd(&stream);
  }
  void write(const std::uint8_t* data, std::size_t size) { push(0, data, size, Z_NO_FLUSH); }
  Bytes finish() {
    push(0, nullptr, 0, Z_FINISH);
    return std::move(out_);
  }

 private:
  void push(std::size_t layer, const std::uint8_t* data, std::size_t size, int flush) {
    z_stream& stream = streams_[layer];
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    std::uint8_t chunk[64 * 1024];
    int status = Z_OK;
    do {
      stream.next_out = chunk;
      stream.avail_out = sizeof chunk;
      status = deflate(&stream, flush);
      const std::size_t produced = sizeof chunk - stream.avail_out;
      if (produced > 0) {
        if (layer + 1 < streams_.size()) {
          push(layer + 1, chunk, produced, Z_NO_FLUSH);
        } else {
          out_.insert(out_.end(), chunk, chunk + produced);
        }
      }
    } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    if (flush == Z_FINISH && layer + 1 < streams_.size()) push(layer + 1, nullptr, 0, Z_FINISH);
  }

  std::vector<z_stream> streams_;
  Bytes out_;
};

Bytes gzip_layers(const Bytes& inner, int layers) {
  Bytes out = inner;
  for (int i = 0; i < layers; ++i) out = test_support::gzip(out);
  return out;
}

// A gzip header that announces a file name, and then a name of `length` bytes that never
// ends, under three more layers of gzip: a few hundred bytes on disk.
Bytes endless_name_under_layers(std::uint64_t length) {
  LayeredGzip layered(3);
  const std::uint8_t header[10] = {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3};
  layered.write(header, sizeof header);
  std::vector<std::uint8_t> name(1 << 20, 'A');
  for (std::uint64_t written = 0; written < length; written += name.size()) layered.write(name.data(), name.size());
  return layered.finish();
}

void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::size_t find_u32(const Bytes& bytes, std::uint32_t value) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    std::uint32_t seen = 0;
    for (int i = 3; i >= 0; --i) seen = (seen << 8) | bytes[at + i];
    if (seen == value) return at;
  }
  return 0;
}

Bytes zip_announcing_a_gigabyte() {
  Bytes zip = test_support::zip_archive({test_support::file_entry("setup.msi", "MZ, a few bytes")});
  put_u32(zip, find_u32(zip, 0x04034b50) + 22, 1'000'000'000);
  put_u32(zip, find_u32(zip, 0x02014b50) + 24, 1'000'000'000);
  return zip;
}

// A gzip-compressed pax archive written with libarchive one entry at a time, so that the
// entries' names are never all held: folders and empty files.
class EntryWriter {
 public:
  EntryWriter() : writer_(archive_write_new()), entry_(archive_entry_new()) {
    archive_write_set_format_pax_restricted(writer_);
    archive_write_add_filter_gzip(writer_);
    archive_write_set_bytes_in_last_block(writer_, 1);
    archive_write_open(writer_, &out_, nullptr, append, nullptr);
  }
  ~EntryWriter() {
    archive_entry_free(entry_);
    archive_write_free(writer_);
  }
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  void add(const std::string& path, bool folder) {
    archive_entry_clear(entry_);
    archive_entry_set_pathname(entry_, path.c_str());
    archive_entry_set_filetype(entry_, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry_, folder ? 0755 : 0644);
    archive_entry_set_size(entry_, 0);
    archive_write_header(writer_, entry_);
  }

  Bytes finish() {
    archive_write_close(writer_);
    return std::move(out_);
  }

 private:
  static la_ssize_t append(struct archive*, void* sink, const void* data, std::size_t size) {
    auto* bytes = static_cast<Bytes*>(sink);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return static_cast<la_ssize_t>(size);
  }

  struct archive* writer_;
  struct archive_entry* entry_;
  Bytes out_;
};

// Quennet.app/ and `count` entries below it, each path 250 bytes long (149 bytes of folders,
// a "/" and a 100-byte name): empty files, or folders named like bundles, so that each one is
// listed.
Bytes bundle_of_long_names(std::size_t count, bool listed) {
  EntryWriter writer;
  writer.add("Quennet.app/", true);
  const std::string folders = "Quennet.app/Contents/Resources/" + std::string(118, 'r') + "/";
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    name += std::string(100 - name.size() - (listed ? 5 : 0), 'n');
    if (listed) name += ".app/";
    writer.add(folders + name, listed);
  }
  return writer.finish();
}

// Quennet.app/ and `levels` folders one inside the other below it, each an entry of its own,
// with an empty file in the deepest: a path of twice as many bytes as levels at the bottom.
Bytes bundle_of_deep_folders(std::size_t levels) {
  EntryWriter writer;
  std::string path = "Quennet.app/";
  writer.add(path, true);
  for (std::size_t level = 0; level < levels; ++level) {
    path += "d/";
    writer.add(path, true);
  }
  writer.add(path + "Info.plist", false);
  return writer.finish();
}

const std::vector<test_support::ArchiveMember> kBundle = {
    test_support::folder_entry("Quennet.app/"), test_support::file_entry("Quennet.app/Contents/Info.plist", "<plist/>")};

// A small tar archive of a bundle followed, inside its gzip stream, by `zeros` zero bytes.
Bytes bundle_then_zeros(std::uint64_t zeros) { return test_support::gzip(test_support::tar_archive(kBundle), zeros); }

// Inspection reads the artifact in memory; the unpacker reads it from a file and unpacks it.
enum class Reader { Inspection, Unpacker };

struct Case {
  const char* name;
  const char* url;
  std::function<Bytes()> artifact;
  Reader reader = Reader::Inspection;
};

const std::vector<Case> kCases = {
    {"plain bundle .tar.gz", "https://dl.example/Quennet.app.tar.gz", [] { return test_support::tar_gz_archive(kBundle); }},
    {"gzip x2 over a tar", "https://dl.example/Quennet.app.tar.gz",
     [] { return gzip_layers(test_support::tar_archive(kBundle), 2); }},
    {"gzip x10 over a tar", "https://dl.example/Quennet.app.tar.gz",
     [] { return gzip_layers(test_support::tar_archive(kBundle), 10); }},
    {"gzip x1000 over a tar", "https://dl.example/Quennet.app.tar.gz",
     [] { return gzip_layers(test_support::tar_archive(kBundle), 1000); }},
    {"endless gzip name, 4 GiB, 3 layers", "https://dl.example/Quennet.app.tar.gz",
     [] { return endless_name_under_layers(std::uint64_t{4} << 30); }},
    {"bad CRC-32 in the trailer", "https://dl.example/Quennet.app.tar.gz",
     [] {
       Bytes bytes = test_support::tar_gz_archive(kBundle);
       bytes[bytes.size() - 8] ^= 1;
       return bytes;
     }},
    {"ZIP entry announcing 1 GB", "https://dl.example/setup.msi.zip", zip_announcing_a_gigabyte},
    {"tar header announcing 4 GiB", "https://dl.example/setup.msi.tar.gz",
     [] {
       Bytes tar = test_support::ustar_header("setup.msi", std::uint64_t{4} << 30);
       tar.resize(tar.size() + 4096, 0);
       return test_support::gzip(tar);
     }},
    {"200 listed names of 256 KiB (50 MiB of names)", "https://dl.example/setup.deb.tar.gz",
     [] {
       std::vector<test_support::ArchiveMember> members;
       for (int i = 0; i < 200; ++i)
         members.push_back(test_support::file_entry(std::to_string(i) + std::string(std::size_t{1} << 18, 'n') + ".deb", "x"));
       return test_support::tar_gz_archive(members);
     }},
    {"1 GiB of zeros in a .tar.gz", "https://dl.example/setup.msi.tar.gz",
     [] {
       return test_support::tar_gz_archive(
           {test_support::zero_file_entry("zeros.bin", std::uint64_t{1} << 30), test_support::file_entry("setup.msi", "MZ")});
     }},
    {"140,003 entries, 33.4 MiB of names", "https://dl.example/Quennet.app.tar.gz",
     [] { return bundle_of_long_names(140'002, false); }},
    {"999,999 listed entries, 238 MiB of names", "https://dl.example/Quennet.app.tar.gz",
     [] { return bundle_of_long_names(999'998, true); }},
    {"1 GiB of zeros after the tar end", "https://dl.example/Quennet.app.tar.gz",
     [] { return bundle_then_zeros(std::uint64_t{1} << 30); }},
    {"unpacker: 1 GiB of zeros after the end", "", [] { return bundle_then_zeros(std::uint64_t{1} << 30); },
     Reader::Unpacker},
    {"5,000 levels of folders", "https://dl.example/Quennet.app.tar.gz", [] { return bundle_of_deep_folders(5'000); }},
    {"unpacker: 1,000 levels of folders", "", [] { return bundle_of_deep_folders(1'000); }, Reader::Unpacker},
    {"unpacker: 2,000 levels of folders", "", [] { return bundle_of_deep_folders(2'000); }, Reader::Unpacker},
    {"unpacker: 5,000 levels of folders", "", [] { return bundle_of_deep_folders(5'000); }, Reader::Unpacker},
    {"unpacker: 10,000 levels of folders", "", [] { return bundle_of_deep_folders(10'000); }, Reader::Unpacker},
};

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string inspect(const Case& c, const Bytes& artifact) {
  auto url = http::Url::parse(c.url);
  auto inspected = artifact::inspect_downloaded_artifact(artifact, *url);
  std::string verdict = inspected ? "passed inspection" : inspected.error().to_string();
  if (inspected && inspected->archive_contents) {
    auto extracted = artifact::extract_inner_installer(artifact, *inspected);
    verdict += extracted ? fmt::format("; extracted {} bytes", extracted->size()) : "; " + extracted.error().to_string();
  }
  return verdict;
}

// Unpacks from the file `staged` into the folder `into`.
std::string unpack_file(const std::filesystem::path& staged, const std::filesystem::path& into) {
  auto archive = unpack::TarGzFile::open(staged);
  if (!archive) return archive.error().message;
  auto unpacked = archive->unpack_into(into);
  return unpacked ? fmt::format("unpacked {} entries", unpacked->entries) : unpacked.error().message;
}

// A folder of the case's own below the temporary folder, removed with what it holds.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hostile-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs in the child: writes "<artifact bytes> <peak KiB> <milliseconds> <verdict>" to `out`.
void run_case(const Case& c, int out) {
  const Bytes artifact = c.artifact();
  Scratch scratch;
  if (c.reader == Reader::Unpacker) {
    std::ofstream(scratch.path() / "staged", std::ios::binary)
        .write(reinterpret_cast<const char*>(artifact.data()), static_cast<std::streamsize>(artifact.size()));
    std::filesystem::create_directory(scratch.path() / "tree");
  }
  reset_peak();
  const auto start = std::chrono::steady_clock::now();
  std::string verdict =
      c.reader == Reader::Inspection ? inspect(c, artifact) : unpack_file(scratch.path() / "staged", scratch.path() / "tree");
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // One line per case: a reader's text may end in a line break.
  std::erase(verdict, '\n');
  const std::string line = fmt::format("{}\t{}\t{:.1f}\t{}", artifact.size(), vm_hwm_kib(), elapsed, verdict);
  (void)!::write(out, line.data(), line.size());
}

}  // namespace

int main() {
  fmt::print("{:<42} {:>10} {:>14} {:>10}  {}\n", "case", "artifact B", "peak RSS KiB", "ms", "verdict");
  for (const Case& c : kCases) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      run_case(c, pipe_fds[1]);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> fields;
    for (std::size_t start = 0, tab; start <= report.size(); start = tab + 1) {
      tab = report.find('\t', start);
      if (tab == std::string::npos) tab = report.size();
      fields.push_back(report.substr(start, tab - start));
      if (fields.size() == 4) {
        fields.back() = report.substr(start);
        break;
      }
    }
    if (fields.size() < 4) {
      fmt::print("{:<42} child ended without a report (status {})\n", c.name, status);
      continue;
    }
    fmt::print("{:<42} {:>10} {:>14} {:>10}  {}\n", c.name, fields[0], fields[1], fields[2], fields[3]);
  }
  return 0;
}
