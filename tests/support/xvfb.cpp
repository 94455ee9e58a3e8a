#include "xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>

namespace test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a server start on a loaded two-core machine, or beside busy loops on every
// core; a server that has exited is reported at once, whatever is left of this.
constexpr auto kStartLimit = 60s;
// A server asked to end is gone within a moment; this only bounds a server that hangs.
constexpr auto kStopLimit = 10s;

std::string tail_of(const std::string& text) {
  constexpr std::size_t kKeep = 2000;
  return text.size() <= kKeep ? text : "..." + text.substr(text.size() - kKeep);
}

std::string exited(Process& server, const std::filesystem::path& log, const std::string& when) {
  auto status = server.wait_for(1s);
  return "Xvfb exited (status " + (status ? std::to_string(*status) : std::string("unknown")) + ") " + when +
         "; its output:\n" + tail_of(read_file(log));
}

// The display number Xvfb writes to `fd` once it has chosen one, read with a deadline and
// given up as soon as the server ends (the pipe then reaches its end).
std::expected<std::string, std::string> read_display_number(int fd, Process& server,
                                                            const std::filesystem::path& log,
                                                            Clock::time_point deadline) {
  std::string number;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::unexpected("Xvfb chose no display within " + std::to_string(kStartLimit.count()) + " s");
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(exited(server, log, "before reporting its display"));
    if (c == '\n') break;
    number.push_back(c);
  }
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return std::unexpected("Xvfb reported a display number that is not one: \"" + number + "\"");
  return number;
}

// A client connection is what the program under test will need, so readiness is a
// successful connection rather than the server's own report.
std::expected<void, std::string> wait_until_accepting(const std::string& display, Process& server,
                                                      const std::filesystem::path& log, Clock::time_point deadline) {
  int last_error = 0;
  while (true) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    last_error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (last_error == 0) return {};
    if (server.wait_for(0ms)) return std::unexpected(exited(server, log, "after reporting display " + display));
    if (Clock::now() >= deadline)
      return std::unexpected("no client could connect to Xvfb on " + display + " within " +
                             std::to_string(kStartLimit.count()) + " s (xcb error " + std::to_string(last_error) + ")");
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

Xvfb::~Xvfb() {
  // An X server keeps its socket, /tmp/.X11-unix/X<n>, while it runs and removes it when it
  // is asked to end; killed outright it would leave it behind. Whatever has not ended in time
  // is killed when the process goes.
  if (!server_) return;
  server_->kill_group(SIGTERM);
  server_->wait_for(kStopLimit);
}

std::expected<std::unique_ptr<Xvfb>, std::string> Xvfb::start() {
  std::unique_ptr<Xvfb> xvfb(new Xvfb());
  const auto log = xvfb->dir_.path() / "xvfb.log";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  const auto deadline = Clock::now() + kStartLimit;
  try {
    // -displayfd: the server claims the first free display number itself (its socket is
    // the claim), so parallel tests cannot end up on one display. -noreset: the server
    // would otherwise reset (tear down and rebuild its screens) whenever its last client
    // leaves, as the readiness probe below or a short-lived xdotool does just when the
    // program under test may be connecting.
    xvfb->server_ = std::make_unique<Process>(Process::Options{
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
        {},
        {},
        "/dev/null",
        log,
        {fds[1]}});
  } catch (const std::exception& error) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string(error.what()));
  }
  ::close(fds[1]);
  auto number = read_display_number(fds[0], *xvfb->server_, log, deadline);
  ::close(fds[0]);
  if (!number) return std::unexpected(number.error());
  xvfb->display_ = ":" + *number;
  if (auto accepting = wait_until_accepting(xvfb->display_, *xvfb->server_, log, deadline); !accepting)
    return std::unexpected(accepting.error());
  return xvfb;
}

}  // namespace test_support
