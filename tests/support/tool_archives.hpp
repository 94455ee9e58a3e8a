// Archives made by the system's own tar and gzip programs, for tests that check the hub's
// readers against them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Runs a program found on PATH to completion, its standard output to `stdout_path` (discarded
// when empty); throws when it cannot start or does not exit with 0.
void run_tool(const std::vector<std::string>& argv, const std::filesystem::path& stdout_path = {});

// A gzip-compressed tar archive of several gzip members, concatenated as `cat` would.
struct MultiMemberArchive {
  std::filesystem::path file;    // the archive
  std::filesystem::path source;  // the folder that was archived; the archive holds its "payload/"
};

// Makes, inside `work`, a tar archive of a folder "payload/" with the real tar program and
// compresses it with the real gzip program in chunks, one gzip member per chunk, so that the
// members after the first start at exactly the file offsets `later_member_starts` (rising,
// at least about 300 bytes apart). Chunks are cut where a tar entry begins. Throws when the
// offsets cannot be met.
MultiMemberArchive multi_member_tar_gz(const std::filesystem::path& work,
                                       const std::vector<std::uint64_t>& later_member_starts);

// What `tar -tzf` lists for the archive, one path per line.
std::vector<std::string> tar_listing(const std::filesystem::path& archive);

}  // namespace test_support
