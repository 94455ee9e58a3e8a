// The few places where the host operating system shows through: the user's folders, the
// system applications folder, flushing a written file to the device, the build target, and
// starting an application the way the macOS `open` command does.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The user's application-data folder: macOS ~/Library/Application Support; on Linux
// $XDG_DATA_HOME, else ~/.local/share. Nothing when it cannot be determined.
std::optional<std::filesystem::path> data_dir();

// The user's home folder: $HOME, else the password database. Nothing when unknown.
std::optional<std::filesystem::path> home_dir();

// The system-wide applications folder ("/Applications").
std::filesystem::path system_applications_dir();

// Flushes a written file's data all the way to the storage device (macOS F_FULLFSYNC,
// fsync elsewhere). Returns 0 or the errno value.
int full_flush(int fd);

// Flushes a folder's entries (a rename or a new file in it) to the storage device. Returns 0
// or the errno value.
int flush_folder(const std::filesystem::path& folder);

// The platform the binary was built for, in the two spellings the system reports.
struct Target {
  std::string_view os;    // "macos" on macOS builds, "linux" here
  std::string_view arch;  // "x86_64", "aarch64", ...
  // The operating system as release documents name it: the first half of a platform key
  // ("darwin-x86_64") and the {{target}} placeholder; "darwin" on macOS, "linux" here.
  std::string_view release_os;
};
Target build_target();

// Starts an installed application and returns without waiting for it, as the macOS `open`
// command does. A folder is taken as an application bundle and its program is
// Contents/MacOS/<CFBundleExecutable> from Contents/Info.plist (the name must be a single
// file name); anything else is started as a program itself.
//
// The program runs detached: in a new session, with the caller's environment and working
// folder, standard input, output and error on /dev/null (so its output never mixes into the
// caller's), no other descriptor inherited, default signal handling and an empty signal mask.
// An intermediate process that ends at once makes it a child of the system, so the caller
// never has a zombie to reap. Returns once the program has replaced the intermediate
// process; the text of a failure is the bundle's problem or, when the program cannot be
// started, the system's error text ("Permission denied (os error 13)").
std::expected<void, std::string> open_application(const std::filesystem::path& target);

}  // namespace host
