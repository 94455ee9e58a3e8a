// Shared helpers of the install-state store tests: throw-away data folders, file helpers and
// a log receiver that keeps the lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace state_test {

// A fresh folder below the system's temporary folder, removed with everything in it when the
// object goes. Stands in for the user's data folder.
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

// Writes the bytes, creating the parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file; fails the test when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// Installs (once per process) a receiver that lets everything through and keeps the lines.
void ensure_log_capture();
// The lines written since the last call, without their timestamps.
std::vector<std::string> take_log_lines();
// The captured lines that contain `text`.
std::vector<std::string> lines_containing(const std::vector<std::string>& lines, std::string_view text);

}  // namespace state_test
