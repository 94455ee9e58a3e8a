// Starting an installed application on Linux in place of the macOS `open` command: a bundle's
// program is found through its Info.plist, and every program is started detached.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <plist/plist.h>

#include "host/host.hpp"

extern char** environ;

namespace host {
namespace {

namespace fs = std::filesystem;

// Info.plist files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kInfoPlistMaxBytes = 16u * 1024u * 1024u;

// The system's text of an error number, in the form the rest of the hub reports them.
std::string system_error_text(int error) {
  return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
struct PlistFree {
  void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};

std::expected<std::string, std::string> read_info_plist_bytes(const fs::path& plist_path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(plist_path.c_str(), "rb"));
  if (!file) return std::unexpected("cannot read " + plist_path.string() + ": " + system_error_text(errno));
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, got);
    if (bytes.size() > kInfoPlistMaxBytes) return std::unexpected(plist_path.string() + " is too large for a property list");
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return std::unexpected("cannot read " + plist_path.string() + ": " + system_error_text(EIO));
  return bytes;
}

// A name that stays inside Contents/MacOS: one path component, no NUL byte.
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Contents/MacOS/<CFBundleExecutable> of a bundle folder.
std::expected<fs::path, std::string> bundle_program(const fs::path& bundle) {
  const fs::path plist_path = bundle / "Contents" / "Info.plist";
  auto bytes = read_info_plist_bytes(plist_path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  plist_t root_node = nullptr;
  if (!bytes->empty()) plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root_node);
  const std::unique_ptr<void, PlistFree> root(root_node);
  if (!root || plist_get_node_type(root_node) != PLIST_DICT)
    return std::unexpected(plist_path.string() + " is not a property list dictionary");
  plist_t node = plist_dict_get_item(root_node, "CFBundleExecutable");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
    return std::unexpected(plist_path.string() + " names no CFBundleExecutable");
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  const std::string name = text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(length));
  if (!is_plain_file_name(name))
    return std::unexpected("CFBundleExecutable of " + plist_path.string() + " is not a file name in Contents/MacOS");
  return bundle / "Contents" / "MacOS" / name;
}

std::expected<fs::path, std::string> program_of(const fs::path& target) {
  std::error_code error;
  if (fs::is_directory(target, error)) return bundle_program(target);
  return target;
}

// ---- the detached start; after a fork only async-signal-safe calls are made ----

// Tells the waiting caller why the program could not be started, then ends this process.
[[noreturn]] void report_and_exit(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// The grandchild: its own session, /dev/null for the standard streams, default signal
// handling, every other descriptor closed at exec, then the program.
[[noreturn]] void become_program(int report_fd, const char* program, char* const argv[]) {
  if (::setsid() < 0) report_and_exit(report_fd, errno);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) report_and_exit(report_fd, errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(null_fd, fd) < 0) report_and_exit(report_fd, errno);
  }
  if (null_fd > 2) ::close(null_fd);
  // Close-on-exec rather than closed now: the report pipe must stay open until the exec.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) report_and_exit(report_fd, errno);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::sigaction(signal_number, &default_action, nullptr);
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(program, argv, environ);
  report_and_exit(report_fd, errno);
}

// Reads the error number the grandchild reported, or nothing when the pipe closed at its exec.
std::optional<int> read_report(int report_fd) {
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(report_fd, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof error) return error;
  return std::nullopt;
}

std::expected<void, std::string> start_detached(const fs::path& program) {
  std::string program_text = program.string();
  char* argv[] = {program_text.data(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));

  const pid_t intermediate = ::_Fork();
  if (intermediate < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(system_error_text(error));
  }
  if (intermediate == 0) {
    ::close(report[0]);
    const pid_t program_pid = ::_Fork();
    if (program_pid < 0) report_and_exit(report[1], errno);
    if (program_pid == 0) become_program(report[1], program_text.c_str(), argv);
    ::_exit(0);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  const std::optional<int> failure = read_report(report[0]);
  ::close(report[0]);
  if (failure) return std::unexpected(system_error_text(*failure));
  return {};
}

}  // namespace

std::expected<void, std::string> open_application(const fs::path& target) {
  // The system would read such a path only up to the NUL byte, which names something else.
  if (target.native().find('\0') != std::string::npos) return std::unexpected(system_error_text(EINVAL));
  auto program = program_of(target);
  if (!program) return std::unexpected(std::move(program).error());
  return start_detached(*program);
}

}  // namespace host
