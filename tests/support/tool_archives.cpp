/*
 * Builds test archives with the system's tar and gzip, each run through run_tool, which spawns the
 * program and waits for it to exit. multi_member_tar_gz writes a payload folder, then for each
 * later member resizes one part file, reruns tar, cuts the archive at entry boundaries and gzips
 * the cut to measure it. It repeats until the remaining gap can be filled by the file name gzip
 * stores. It then compresses every cut for real and concatenates the members.
 */
#include "tool_archives.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "files.hpp"

extern char** environ;

namespace test_support {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;

// Entry data is padded to whole blocks: 1 gives 512, 512 stays 512, 0 stays 0.
std::uint64_t rounded_to_block(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// The offset of every entry's header in a tar archive, in order.
std::vector<std::size_t> entry_offsets(const std::string& tar) {
  std::vector<std::size_t> offsets;
  // Stops at a header whose first name byte is NUL, as the end-of-archive blocks are, or when less
  // than a block remains.
  for (std::size_t at = 0; at + kBlock <= tar.size() && tar[at] != '\0';) {
    offsets.push_back(at);
    // The ustar size field is 12 octal characters at offset 124, e.g. "00000001750" is 1000 bytes,
    // so the next header lies 512 + 1024 bytes on.
    const std::uint64_t size = std::stoull(tar.substr(at + 124, 12), nullptr, 8);
    at += kBlock + rounded_to_block(size);
  }
  return offsets;
}

std::string part_name(std::size_t index) { return "payload/part-" + std::to_string(index) + ".bin"; }

// The tar archive of the payload as it stands, made by tar.
std::string make_tar(const fs::path& work, const fs::path& source, std::size_t parts) {
  // A fixed mtime, owner and group keep the tar bytes identical between runs, so a cut measured
  // while tuning compresses to the same length in the final pass. --no-recursion with the explicit
  // list fixes the entry order: payload/, the parts, then last.txt.
  std::vector<std::string> argv = {"tar",     "--format=ustar", "--mtime=@1600000000", "--owner=0",
                                   "--group=0", "--numeric-owner", "--no-recursion",   "-cf",
                                   (work / "plain.tar").string(), "-C", source.string(), "payload"};
  for (std::size_t i = 0; i < parts; ++i) argv.push_back(part_name(i));
  argv.push_back("payload/last.txt");
  run_tool(argv);
  return read_file(work / "plain.tar");
}

// `bytes` compressed by gzip; stored under `name`, which gzip keeps in the member's header.
std::string gzip_of(const fs::path& folder, const std::string& name, const std::string& bytes, bool keep_name) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_file(folder / name, bytes);
  // -n leaves the name out of the member header and -N stores it; -c writes to the standard output
  // that run_tool sends to out.gz.
  run_tool({"gzip", "-1", keep_name ? "-N" : "-n", "-c", (folder / name).string()}, folder / "out.gz");
  return read_file(folder / "out.gz");
}

// The chunk of the tar archive that member `index` holds: the folder's header with the first
// part, each other part alone, and the last file with the archive's end.
std::string piece_of(const std::string& tar, std::size_t index, std::size_t parts) {
  const std::vector<std::size_t> offsets = entry_offsets(tar);  // payload/, parts, last.txt
  if (offsets.size() != parts + 2) throw std::runtime_error("tar gave an unexpected number of entries");
  // Member 0 also carries the payload/ header; member i starts at part i's header, offsets[i + 1].
  const std::size_t begin = index == 0 ? 0 : offsets[index + 1];
  // The last member runs to the end, taking last.txt and the end blocks.
  const std::size_t end = index < parts ? offsets[index + 2] : tar.size();
  return tar.substr(begin, end - begin);
}

}  // namespace

void run_tool(const std::vector<std::string>& argv, const fs::path& stdout_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = stdout_path.empty() ? std::string("/dev/null") : stdout_path.string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  // A wait interrupted by a signal is retried.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + argv[0]);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

MultiMemberArchive multi_member_tar_gz(const fs::path& work, const std::vector<std::uint64_t>& later_member_starts) {
  const fs::path source = work / "source";
  const std::size_t parts = later_member_starts.size();
  fs::create_directories(source / "payload");
  std::ostringstream text;
  for (int line = 0; line < 200; ++line) text << "line " << line << " of the last file\n";
  write_file(source / "payload" / "last.txt", text.str());
  std::vector<std::size_t> sizes(parts, 0);
  for (std::size_t i = 0; i < parts; ++i) write_file(source / part_name(i), "");

  // Each part's size is tuned until its member, without a name, falls short of the wanted
  // length by 2 to 256 bytes; a file name of that length less one then fills the gap.
  std::vector<std::size_t> name_lengths(parts, 0);
  std::uint64_t member_start = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    // The length member i must have: the distance from its start to the next wanted start.
    const std::uint64_t wanted = later_member_starts[i] - member_start;
    bool met = false;
    for (int attempt = 0; attempt < 40 && !met; ++attempt) {
      write_file(source / part_name(i), binary_body(sizes[i]));
      const std::string tar = make_tar(work, source, parts);
      const std::uint64_t length = gzip_of(work / "gzip", "chunk", piece_of(tar, i, parts), false).size();
      const auto gap = static_cast<std::int64_t>(wanted) - static_cast<std::int64_t>(length);
      if (gap >= 2 && gap <= 256) {
        // gzip stores the name followed by a NUL, so gap - 1 characters add exactly gap bytes:
        // wanted 900, length 870, gap 30, a name of 29 'n'.
        name_lengths[i] = static_cast<std::size_t>(gap - 1);
        met = true;
      } else {
        // Otherwise the part is resized by the gap less 128, aiming inside the 2 to 256 window;
        // sizes never drop below 0.
        sizes[i] = static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(sizes[i]) + gap - 128));
      }
    }
    if (!met) throw std::runtime_error("cannot start a member at " + std::to_string(later_member_starts[i]));
    member_start = later_member_starts[i];
  }

  // Every part now has its final size.
  const std::string tar = make_tar(work, source, parts);
  std::string archive;
  for (std::size_t i = 0; i <= parts; ++i) {
    const bool named = i < parts;
    const std::string name = named ? std::string(name_lengths[i], 'n') : std::string("rest");
    archive += gzip_of(work / "gzip", name, piece_of(tar, i, parts), named);
    // The last member, "rest", has no wanted end and is not checked.
    if (named && archive.size() != later_member_starts[i])
      throw std::runtime_error("member ended at " + std::to_string(archive.size()));
  }
  fs::remove_all(work / "gzip");
  fs::remove(work / "plain.tar");
  write_file(work / "multi.tar.gz", archive);
  return MultiMemberArchive{work / "multi.tar.gz", source};
}

std::vector<std::string> tar_listing(const fs::path& archive) {
  const fs::path out = archive.parent_path() / "listing.txt";
  run_tool({"tar", "-tzf", archive.string()}, out);
  std::istringstream lines(read_file(out));
  fs::remove(out);
  std::vector<std::string> listing;
  for (std::string line; std::getline(lines, line);) listing.push_back(line);
  return listing;
}

}  // namespace test_support
