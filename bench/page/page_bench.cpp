// Start-up time and memory of the hub beside a bare WebKit window (reference_window.cpp)
// showing the same built page and showing an empty page. Not a test: numbers only.
//
//   xvfb-run -a build/bench/page/bench_page [rounds [idle seconds]]   (7 rounds, 60 s when not given)
//
// First the hub's answers to the page's start-up calls are recorded from the hub itself
// (under WebKitWebDriver, in the same throw-away folders), so that the reference with the
// same page answers them alike and shows the same screen; a call it has no answer for stops
// the benchmark. Each round then starts the three programs one after another, in an order
// that rotates from round to round; one unmeasured warm-up round comes first. For each start:
//   start-up: from just before exec to the line that says the page's load has finished
//             (the hub's "page load finished" at TRVN_HUB_LOG=warn,framework::window=debug, the
//             reference's "load-finished");
//   memory:   followed every 250 ms from that line until it has settled (and, in the
//             reference, the first full frame has been painted), then sampled 3 s later: the
//             sum of Pss in /proc/<pid>/smaps_rollup over the program and all its descendants
//             (WebKitWebProcess, WebKitNetworkProcess); beside it USS (private pages), RSS
//             and the highest USS seen on the way. PSS splits a shared library's pages among
//             every process on the machine that maps it, so WebKit processes of other
//             programs running at the same time lower it; RSS does not depend on them, and
//             USS (mostly the processes' own heaps) hardly does;
//   idle:     from the sample on, the CPU time (user and system) the program and all its
//             descendants use while nobody touches the window, over a fixed span of wall
//             time (60 s), as milliseconds of CPU per second of wall. A page that animates
//             pays for every frame here. The window has the focus, as the user looking at it
//             gives it;
//   behind:   the hub only: the same, over another span, while another program's window has
//             the focus (a window left open while the user works elsewhere).
// Then every process of the start is killed and the next program starts. All programs share
// a throw-away HOME/XDG_* folder, never the user's. Medians and their ratios are printed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "private_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kLoadTimeout = std::chrono::seconds(60);
// After the load, a page keeps building its first screen for seconds (answers to its calls,
// script, image decoding, the first frames); on a busy machine a fixed wait samples that
// climb at a random point. So memory is followed every kSampleEvery until the last
// kSteadySamples lie within kSteadyShare of their median (and, where the program says so,
// the first full frame has been painted), then sampled kSettle later. A start that never
// settles within kSettleLimit is sampled all the same and marked.
constexpr auto kSampleEvery = std::chrono::milliseconds(250);
constexpr std::size_t kSteadySamples = 8;
constexpr double kSteadyShare = 0.03;
constexpr auto kSettleLimit = std::chrono::seconds(30);
constexpr int kDefaultIdleSeconds = 60;

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value added to the runner's environment
  std::string marker;            // the output line's text that says the load has finished
  bool reports_paint = false;    // says "painted" once its first full frame is shown
  bool idles_behind_another_window = false;  // also measured idle while another window has the focus
};

// How the program's own process is listed beside its WebKit processes.
constexpr const char* kOwnProcess = "own process";

struct Sample {
  double startup_ms = 0;
  double pss_kib = 0;
  double uss_kib = 0;  // private pages only (Private_Clean + Private_Dirty)
  double rss_kib = 0;
  double distinct_kib = 0;     // every page the tree has resident, counted once (see below)
  double peak_uss_kib = 0;     // the highest USS seen from the load to the sample
  double settled_ms = 0;       // from the load to the point memory settled
  double painted_ms = -1;      // from the load to the first full frame, where reported
  bool settled = true;
  std::map<std::string, double> pss_kib_by_process;  // summed per process name
  double idle_cpu_ms_per_s = 0;                       // CPU per second of wall, untouched
  std::map<std::string, double> idle_cpu_by_process;  // the same, summed per process name
  // The same with another program's window focused, where measured (else negative).
  double behind_cpu_ms_per_s = -1;
  std::map<std::string, double> behind_cpu_by_process;
};

// ---- processes ----------------------------------------------------------------------------

struct Started {
  pid_t pid;
  int output;  // read end of the program's standard output
};

std::expected<Started, std::string> start(const Program& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  std::vector<char*> argv;
  for (const auto& arg : program.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    for (const auto& assignment : program.env) ::putenv(const_cast<char*>(assignment.c_str()));
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return Started{pid, fds[0]};
}

// The reference names each call it has no recorded answer for on a line of its own.
constexpr std::string_view kUnanswered = "unanswered ";

// Reads the program's output until `until` (or, with `stop_at_marker`, until a line holds
// the marker: `seen`). Reading goes on after the marker so that a talkative program never
// blocks on a full pipe.
struct OutputReader {
  OutputReader(int fd, std::string marker) : fd(fd), marker(std::move(marker)) {}

  int fd;
  std::string marker;
  std::string pending;
  bool seen = false;
  bool closed = false;
  std::vector<std::string> unanswered;  // calls the reference had no recorded answer for
  std::optional<Clock::time_point> painted;

  void read_until(Clock::time_point until, bool stop_at_marker) {
    while (!closed && !(stop_at_marker && seen)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd poll_fd{fd, POLLIN, 0};
      if (::poll(&poll_fd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        closed = true;
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string_view line = std::string_view(pending).substr(0, end);
        if (line.find(marker) != std::string_view::npos) seen = true;
        if (line == "painted" && !painted) painted = Clock::now();
        if (line.starts_with(kUnanswered)) unanswered.emplace_back(line.substr(kUnanswered.size()));
        pending.erase(0, end + 1);
      }
    }
  }
};

struct ProcessInfo {
  pid_t parent;
  std::string name;
};

std::map<pid_t, ProcessInfo> all_processes() {
  std::map<pid_t, ProcessInfo> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = entry.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (name) state ppid ...; the name may hold spaces and parentheses.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %*c %d", &parent) != 1) continue;
    processes[std::stoi(dir)] = {parent, text.substr(open + 1, close - open - 1)};
  }
  return processes;
}

// The process and everything below it, the process first.
std::vector<std::pair<pid_t, std::string>> process_tree(pid_t root) {
  const auto processes = all_processes();
  std::vector<std::pair<pid_t, std::string>> tree;
  if (auto found = processes.find(root); found != processes.end()) tree.emplace_back(root, found->second.name);
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, info] : processes)
      if (info.parent == tree[i].first) tree.emplace_back(pid, info.name);
  return tree;
}

struct Memory {
  double pss_kib = 0, uss_kib = 0, rss_kib = 0;
};

std::expected<Memory, std::string> memory_of(pid_t pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  Memory memory;
  bool has_pss = false;
  std::string line;
  auto kib_after = [&](std::string_view key) { return std::stod(line.substr(key.size())); };
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) {
      memory.pss_kib = kib_after("Pss:");
      has_pss = true;
    } else if (line.starts_with("Rss:")) {
      memory.rss_kib = kib_after("Rss:");
    } else if (line.starts_with("Private_Clean:")) {
      memory.uss_kib += kib_after("Private_Clean:");
    } else if (line.starts_with("Private_Dirty:")) {
      memory.uss_kib += kib_after("Private_Dirty:");
    }
  }
  if (!has_pss) return std::unexpected(fmt::format("no Pss for process {}", pid));
  return memory;
}

// Kills the tree and waits until none of it is left.
void end_tree(pid_t root, const std::vector<std::pair<pid_t, std::string>>& tree) {
  for (const auto& [pid, name] : tree) ::kill(pid, SIGKILL);
  ::kill(-root, SIGKILL);
  ::waitpid(root, nullptr, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto alive = [&] {
    return std::ranges::any_of(tree, [](const auto& process) {
      return std::filesystem::exists(fmt::format("/proc/{}", process.first));
    });
  };
  while (alive() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  if (values.empty()) return 0;
  const auto middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---- one measured start -------------------------------------------------------------------

// The resident ranges of a process: the address ranges of its mappings with any Rss.
std::vector<std::pair<std::uint64_t, std::uint64_t>> resident_ranges(pid_t pid) {
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::pair<std::uint64_t, std::uint64_t> current{};
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long long from = 0, to = 0;
    if (line.starts_with("Rss:")) {
      if (std::stod(line.substr(4)) > 0) ranges.push_back(current);
    } else if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
      current = {from, to};
    }
  }
  return ranges;
}

// Every physical page the tree has resident, each counted once however many of its processes
// map it. PSS and USS move when other programs on the machine start or stop mapping the same
// libraries (WebKit's, LLVM's for software GL): a library page that only this tree maps counts
// as private, the same page shared with another program's WebKit does not. This figure does
// not depend on anything outside the tree. Page frame numbers need CAP_SYS_ADMIN; without it
// there is no figure.
std::expected<double, std::string> distinct_resident_kib(const std::vector<pid_t>& pids) {
  constexpr std::uint64_t kPresent = 1ULL << 63, kFrameMask = (1ULL << 55) - 1;
  const auto page_size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::unordered_set<std::uint64_t> frames;
  std::vector<std::uint64_t> entries;
  for (pid_t pid : pids) {
    const int pagemap = ::open(fmt::format("/proc/{}/pagemap", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) return std::unexpected(fmt::format("cannot read the page map of {}", pid));
    for (const auto& [from, to] : resident_ranges(pid)) {
      entries.resize((to - from) / page_size);
      const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
      if (::pread(pagemap, entries.data(), static_cast<std::size_t>(bytes),
                  static_cast<off_t>(from / page_size * sizeof(std::uint64_t))) != bytes)
        continue;  // the mapping went away meanwhile
      for (std::uint64_t entry : entries) {
        if (!(entry & kPresent)) continue;
        if ((entry & kFrameMask) == 0) {
          ::close(pagemap);
          return std::unexpected(std::string("page frame numbers are hidden (not run as root)"));
        }
        frames.insert(entry & kFrameMask);
      }
    }
    ::close(pagemap);
  }
  return static_cast<double>(frames.size() * page_size) / 1024;
}

std::expected<Sample, std::string> measure_tree(pid_t root) {
  Sample sample;
  for (const auto& [pid, name] : process_tree(root)) {
    auto memory = memory_of(pid);
    if (!memory) return std::unexpected(memory.error());
    sample.pss_kib += memory->pss_kib;
    sample.uss_kib += memory->uss_kib;
    sample.rss_kib += memory->rss_kib;
    sample.pss_kib_by_process[pid == root ? kOwnProcess : name] += memory->pss_kib;
  }
  return sample;
}

// CPU time (user + system) each process of the tree has used so far, in clock ticks.
std::map<pid_t, std::pair<std::string, long long>> cpu_ticks_of_tree(pid_t root) {
  std::map<pid_t, std::pair<std::string, long long>> ticks;
  for (const auto& [pid, name] : process_tree(root)) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, then 10 fields up to utime and stime (fields 14 and 15).
    long long user = 0, system = 0;
    if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &user,
                    &system) != 2)
      continue;
    ticks[pid] = {pid == root ? std::string(kOwnProcess) : name, user + system};
  }
  return ticks;
}

struct IdleCpu {
  double ms_per_s = 0;
  std::map<std::string, double> by_process;
};

// Leaves the window alone for `span` and reports the CPU its processes used meanwhile. A process
// that starts during the span counts from zero; one that ends during it is not counted.
IdleCpu idle_cpu(pid_t root, OutputReader& output, std::chrono::seconds span) {
  const double ms_per_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto before = cpu_ticks_of_tree(root);
  const auto from = Clock::now();
  output.read_until(from + span, false);
  const auto after = cpu_ticks_of_tree(root);
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  IdleCpu idle;
  for (const auto& [pid, named] : after) {
    const auto earlier = before.find(pid);
    const long long used = named.second - (earlier == before.end() ? 0 : earlier->second.second);
    const double rate = static_cast<double>(used) * ms_per_tick / seconds;
    idle.ms_per_s += rate;
    idle.by_process[named.first] += rate;
  }
  return idle;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Settling {
  Clock::time_point at;
  double peak_uss_kib = 0;
  bool settled = false;
};

Settling follow_until_settled(pid_t root, OutputReader& output, bool wait_for_paint) {
  Settling settling{Clock::now()};
  std::vector<double> recent;
  for (const auto limit = settling.at + kSettleLimit; Clock::now() < limit;) {
    output.read_until(Clock::now() + kSampleEvery, false);
    auto sample = measure_tree(root);
    if (!sample) continue;
    settling.peak_uss_kib = std::max(settling.peak_uss_kib, sample->uss_kib);
    recent.push_back(sample->uss_kib);
    if (recent.size() > kSteadySamples) recent.erase(recent.begin());
    if (recent.size() < kSteadySamples || (wait_for_paint && !output.painted)) continue;
    const auto [low, high] = std::ranges::minmax(recent);
    if (high - low <= kSteadyShare * median(recent)) {
      settling.settled = true;
      break;
    }
  }
  settling.at = Clock::now();
  return settling;
}

// ---- idle while another window has the focus ------------------------------------------------

// The user works in another program and leaves the window open: the same untouched span, with
// another window (an xmessage beside the program's) holding the keyboard focus. There is no
// window manager on the benchmark's X server, so the focus is set as one would set it.
constexpr auto kFocusSettle = std::chrono::seconds(2);  // the page acts on the change, a frame in flight ends
constexpr auto kWindowLimit = std::chrono::seconds(10);

// xdotool's output, or nothing when it fails or finds nothing. Its arguments are this program's
// own (numbers and fixed names), never anyone's text.
std::optional<std::string> xdotool(const std::string& arguments) {
  FILE* pipe = ::popen(("xdotool " + arguments + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0 || out.empty()) return std::nullopt;
  return out.substr(0, out.find('\n'));
}

// The first visible window that `search` finds, once there is one.
std::optional<std::string> find_window(const std::string& search) {
  for (const auto deadline = Clock::now() + kWindowLimit; Clock::now() < deadline;) {
    if (auto window = xdotool("search --onlyvisible " + search)) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Gives the keyboard focus to the window of process `pid`, as clicking it would.
bool focus_window_of(pid_t pid) {
  auto window = find_window(fmt::format("--pid {}", pid));
  return window && xdotool("windowfocus --sync " + *window + " getwindowfocus");
}

std::expected<IdleCpu, std::string> idle_cpu_behind_another_window(pid_t root, OutputReader& output,
                                                                   std::chrono::seconds span) {
  auto other = start(Program{
      "xmessage", {"/usr/bin/xmessage", "-geometry", "300x100+460+0", "Another program has the focus."}, {}, {}});
  if (!other) return std::unexpected("xmessage: " + other.error());
  const auto window = find_window("--classname xmessage");
  const bool focused = window && xdotool("windowfocus --sync " + *window + " getwindowfocus");
  std::expected<IdleCpu, std::string> idle = std::unexpected(std::string("the other window could not take the focus"));
  if (focused) {
    output.read_until(Clock::now() + kFocusSettle, false);
    idle = idle_cpu(root, output, span);
  }
  end_tree(other->pid, process_tree(other->pid));
  ::close(other->output);
  focus_window_of(root);
  return idle;
}

std::expected<Sample, std::string> run_once(const Program& program, std::chrono::seconds idle_span) {
  const auto began = Clock::now();
  auto started = start(program);
  if (!started) return std::unexpected(started.error());
  OutputReader output(started->output, program.marker);
  output.read_until(began + kLoadTimeout, true);
  const auto loaded = Clock::now();
  std::expected<Sample, std::string> sample = std::unexpected(program.name + " did not report its page loaded");
  if (output.seen) {
    const Settling settling = follow_until_settled(started->pid, output, program.reports_paint);
    output.read_until(settling.at + kSettle, false);
    sample = measure_tree(started->pid);
    if (sample) {
      sample->startup_ms = ms_between(began, loaded);
      sample->settled_ms = ms_between(loaded, settling.at);
      sample->settled = settling.settled;
      std::vector<pid_t> pids;
      for (const auto& [pid, name] : process_tree(started->pid)) pids.push_back(pid);
      if (auto distinct = distinct_resident_kib(pids))
        sample->distinct_kib = *distinct;
      else
        std::fprintf(stderr, "no distinct-page figure: %s\n", distinct.error().c_str());
      sample->peak_uss_kib = std::max(settling.peak_uss_kib, sample->uss_kib);
      if (output.painted) sample->painted_ms = ms_between(loaded, *output.painted);
      // Untouched, the window as the user looks at it: it has the focus.
      if (!focus_window_of(started->pid))
        std::fprintf(stderr, "%s: its window did not take the focus\n", program.name.c_str());
      const IdleCpu idle = idle_cpu(started->pid, output, idle_span);
      sample->idle_cpu_ms_per_s = idle.ms_per_s;
      sample->idle_cpu_by_process = idle.by_process;
      if (program.idles_behind_another_window) {
        auto behind = idle_cpu_behind_another_window(started->pid, output, idle_span);
        if (behind) {
          sample->behind_cpu_ms_per_s = behind->ms_per_s;
          sample->behind_cpu_by_process = behind->by_process;
        } else {
          sample = std::unexpected(program.name + ", behind another window: " + behind.error());
        }
      }
    }
  }
  end_tree(started->pid, process_tree(started->pid));
  ::close(started->output);
  if (sample && !output.unanswered.empty())
    return std::unexpected(fmt::format("{} showed another screen than the hub: no recorded answer to {}", program.name,
                                       fmt::join(output.unanswered, ", ")));
  return sample;
}

// ---- the hub's answers, recorded for the reference ----------------------------------------

// The calls the page makes on its way to its first screen: once each, and once per
// application listed. A call the page makes that is missing here reaches the reference
// without an answer, and the benchmark stops there rather than compare unlike screens.
constexpr std::array<std::string_view, 4> kOnceCommands = {"get_apps", "get_system_diagnostics",
                                                           "plugin:app-utilities|get_app_version",
                                                           "plugin:app-utilities|check_for_update"};
constexpr std::array<std::string_view, 2> kPerAppCommands = {"get_app_status", "fetch_app_channel_info"};

// Posts every call in the hub's own page, as the page does, and collects the reply texts
// under the keys the reference looks them up by (see reference_window.cpp).
constexpr std::string_view kRecordingScript = R"(
  const [once, perApp, done] = arguments;
  const call = (cmd, args) => window.webkit.messageHandlers.invoke.postMessage(JSON.stringify({cmd, args}))
    .then((text) => text, (failure) => `rejected: ${failure}`);
  (async () => {
    const answers = {};
    for (const cmd of once) answers[cmd] = await call(cmd, {});
    const apps = JSON.parse(answers["get_apps"]);
    for (const app of apps.ok ? apps.value : [])
      for (const cmd of perApp) answers[`${cmd} ${app.id}`] = await call(cmd, {appId: app.id});
    done(answers);
  })();)";

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class WebDriver {
 public:
  explicit WebDriver(int port) : client_("127.0.0.1", port) { client_.set_read_timeout(180, 0); }

  std::expected<nlohmann::json, std::string> call(const std::string& method, const std::string& path,
                                                  const nlohmann::json& body = nullptr) {
    auto result = method == "GET"      ? client_.Get(path)
                  : method == "DELETE" ? client_.Delete(path)
                                       : client_.Post(path, body.dump(), "application/json");
    if (!result) return std::unexpected(fmt::format("{} {}: {}", method, path, httplib::to_string(result.error())));
    auto reply = nlohmann::json::parse(result->body, nullptr, false);
    if (!reply.is_object() || !reply.contains("value"))
      return std::unexpected(fmt::format("{} {}: {}", method, path, result->body));
    if (reply["value"].is_object() && reply["value"].contains("error"))
      return std::unexpected(fmt::format("{} {}: {}", method, path, reply["value"].dump()));
    return reply["value"];
  }

 private:
  httplib::Client client_;
};

std::expected<nlohmann::json, std::string> eventually_true(WebDriver& driver, const std::string& path,
                                                           const nlohmann::json& body, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::expected<nlohmann::json, std::string> last = std::unexpected(std::string("never asked"));
  while (Clock::now() < deadline) {
    last = driver.call("POST", path, body);
    if (last && *last == true) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::unexpected("timed out: " + (last ? last->dump() : last.error()));
}

// Every recorded answer must be an envelope, or the reference would show something the hub
// never showed.
std::expected<nlohmann::json, std::string> checked_answers(const nlohmann::json& answers) {
  if (!answers.is_object() || !answers.contains("get_apps")) return std::unexpected("no answers: " + answers.dump());
  for (const auto& [key, text] : answers.items()) {
    auto envelope = nlohmann::json::parse(text.is_string() ? text.get<std::string>() : "", nullptr, false);
    if (!envelope.is_object() || !envelope.contains("ok") || !envelope["ok"].is_boolean())
      return std::unexpected(fmt::format("the hub's answer to {} is no envelope: {}", key, text.dump()));
  }
  return answers;
}

std::expected<nlohmann::json, std::string> ask_hub(WebDriver& driver) {
  std::expected<nlohmann::json, std::string> status = std::unexpected(std::string("no answer"));
  for (const auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
    if ((status = driver.call("GET", "/status"))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!status) return std::unexpected("WebKitWebDriver did not start: " + status.error());
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", HUB_EXECUTABLE}, {"args", nlohmann::json::array()}}}}}}}};
  auto session = driver.call("POST", "/session", capabilities);
  if (!session) return std::unexpected(session.error());
  const std::string base = "/session/" + (*session)["sessionId"].get<std::string>();
  auto answers = [&]() -> std::expected<nlohmann::json, std::string> {
    if (auto set = driver.call("POST", base + "/timeouts", {{"script", 120000}}); !set) return std::unexpected(set.error());
    const nlohmann::json loaded = {
        {"script", "return document.readyState === 'complete' && location.protocol === 'app:';"},
        {"args", nlohmann::json::array()}};
    if (auto ready = eventually_true(driver, base + "/execute/sync", loaded, kLoadTimeout); !ready)
      return std::unexpected("the hub's page did not load: " + ready.error());
    auto recorded = driver.call("POST", base + "/execute/async",
                                {{"script", kRecordingScript}, {"args", {kOnceCommands, kPerAppCommands}}});
    if (!recorded) return std::unexpected(recorded.error());
    return checked_answers(*recorded);
  }();
  (void)driver.call("DELETE", base);
  return answers;
}

// Starts the hub under WebKitWebDriver in the benchmark's own folders and environment, posts
// the page's start-up calls and writes the answers to `path`. Recorded at each run, so the
// reference answers what this build of the hub answers here and now.
std::expected<std::size_t, std::string> record_hub_answers(const std::filesystem::path& path) {
  const int port = free_loopback_port();
  auto driver_process = start(Program{"WebKitWebDriver", {"/usr/bin/WebKitWebDriver", fmt::format("--port={}", port)}, {}, {}});
  if (!driver_process) return std::unexpected(driver_process.error());
  WebDriver driver(port);
  auto answers = ask_hub(driver);
  end_tree(driver_process->pid, process_tree(driver_process->pid));
  ::close(driver_process->output);
  if (!answers) return std::unexpected(answers.error());
  std::ofstream(path) << answers->dump(2) << '\n';
  return answers->size();
}

// ---- report -------------------------------------------------------------------------------

std::vector<double> startups(const std::vector<Sample>& samples) {
  std::vector<double> values;
  for (const auto& sample : samples) values.push_back(sample.startup_ms);
  return values;
}

std::vector<double> values_of(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> values;
  for (const auto& sample : samples) values.push_back(sample.*field);
  return values;
}

std::vector<double> mib(const std::vector<Sample>& samples, double Sample::*total) {
  std::vector<double> values;
  for (const auto& sample : samples) values.push_back(sample.*total / 1024);
  return values;
}

std::vector<double> pss_mib(const std::vector<Sample>& samples, const std::string& process = {}) {
  std::vector<double> values;
  for (const auto& sample : samples) {
    if (process.empty()) {
      values.push_back(sample.pss_kib / 1024);
    } else {
      auto found = sample.pss_kib_by_process.find(process);
      values.push_back(found == sample.pss_kib_by_process.end() ? 0 : found->second / 1024);
    }
  }
  return values;
}

std::string idle_by_process(const std::vector<Sample>& samples) {
  std::map<std::string, std::vector<double>> rates;
  for (const auto& sample : samples)
    for (const auto& [name, rate] : sample.idle_cpu_by_process) rates[name].push_back(rate);
  std::string parts;
  for (const auto& [name, values] : rates) parts += fmt::format("{} {:.1f}  ", name, median(values));
  return parts;
}

void print_idle_report(const std::vector<Program>& programs, const std::vector<std::vector<Sample>>& samples) {
  fmt::print("\nidle, CPU ms per second of wall, untouched after the sample (median, lowest, highest)   by process\n");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    const auto rates = values_of(samples[p], &Sample::idle_cpu_ms_per_s);
    const auto [low, high] = std::ranges::minmax(rates);
    fmt::print("{:<22} {:>9.1f} {:>9.1f} {:>9.1f}   {}\n", programs[p].name, median(rates), low, high,
               idle_by_process(samples[p]));
  }
  std::vector<double> differences;
  for (std::size_t r = 0; r < samples[0].size(); ++r)
    differences.push_back(samples[0][r].idle_cpu_ms_per_s - samples[1][r].idle_cpu_ms_per_s);
  fmt::print("idle, hub (target at most 100 ms/s):             {:.1f} ms/s\n",
             median(values_of(samples[0], &Sample::idle_cpu_ms_per_s)));
  fmt::print("per round, median of idle CPU hub - reference with the same page: {:+.1f} ms/s\n", median(differences));
}

void print_behind_report(const std::vector<Program>& programs, const std::vector<std::vector<Sample>>& samples) {
  fmt::print("\nidle behind another window, CPU ms per second of wall with another window focused "
             "(median, lowest, highest)   by process\n");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    if (!programs[p].idles_behind_another_window) continue;
    const auto rates = values_of(samples[p], &Sample::behind_cpu_ms_per_s);
    const auto [low, high] = std::ranges::minmax(rates);
    std::map<std::string, std::vector<double>> by_process;
    for (const auto& sample : samples[p])
      for (const auto& [name, rate] : sample.behind_cpu_by_process) by_process[name].push_back(rate);
    std::string parts;
    for (const auto& [name, values] : by_process) parts += fmt::format("{} {:.1f}  ", name, median(values));
    fmt::print("{:<22} {:>9.1f} {:>9.1f} {:>9.1f}   {}\n", programs[p].name, median(rates), low, high, parts);
  }
  fmt::print("idle behind another window, hub (target at most 20 ms/s): {:.1f} ms/s\n",
             median(values_of(samples[0], &Sample::behind_cpu_ms_per_s)));
}

void print_report(const std::vector<Program>& programs, const std::vector<std::vector<Sample>>& samples, int rounds) {
  fmt::print("\n{:<22} {:>12} {:>8} {:>8} {:>8} {:>9} {:>9} {:>11}   PSS by process (MiB)\n", "program",
             "start-up ms", "PSS MiB", "USS MiB", "RSS MiB", "distinct", "peak USS", "settled +ms");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::map<std::string, double> names;
    for (const auto& sample : samples[p])
      for (const auto& [name, kib] : sample.pss_kib_by_process) names[name] = 0;
    std::string parts;
    for (const auto& [name, unused] : names)
      parts += fmt::format("{} {:.1f}  ", name, median(pss_mib(samples[p], name)));
    fmt::print("{:<22} {:>12.0f} {:>8.1f} {:>8.1f} {:>8.1f} {:>9.1f} {:>9.1f} {:>11.0f}   {}\n", programs[p].name,
               median(startups(samples[p])), median(pss_mib(samples[p])), median(mib(samples[p], &Sample::uss_kib)),
               median(mib(samples[p], &Sample::rss_kib)), median(mib(samples[p], &Sample::distinct_kib)),
               median(mib(samples[p], &Sample::peak_uss_kib)),
               median(values_of(samples[p], &Sample::settled_ms)), parts);
  }
  const double hub_ms = median(startups(samples[0])), dist_ms = median(startups(samples[1])),
               empty_ms = median(startups(samples[2]));
  const double hub_mib = median(pss_mib(samples[0])), dist_mib = median(pss_mib(samples[1])),
               empty_mib = median(pss_mib(samples[2]));
  fmt::print("\nstart-up, hub / reference with the same page:  {:.2f}x   (target at most 1.10x)\n", hub_ms / dist_ms);
  fmt::print("start-up, hub / reference with an empty page:  {:.2f}x\n", hub_ms / empty_ms);
  fmt::print("PSS, hub - reference with the same page:       {:+.1f} MiB (target at most +10 MiB)\n",
             hub_mib - dist_mib);
  fmt::print("PSS of the own process, hub - reference with the same page: {:+.1f} MiB\n",
             median(pss_mib(samples[0], kOwnProcess)) - median(pss_mib(samples[1], kOwnProcess)));
  fmt::print("PSS, hub / reference with an empty page:       {:.2f}x   (target at most 1.25x)\n", hub_mib / empty_mib);
  fmt::print("USS, hub - reference with the same page:       {:+.1f} MiB\n",
             median(mib(samples[0], &Sample::uss_kib)) - median(mib(samples[1], &Sample::uss_kib)));
  fmt::print("USS, hub / reference with an empty page:       {:.2f}x\n",
             median(mib(samples[0], &Sample::uss_kib)) / median(mib(samples[2], &Sample::uss_kib)));
  // Paired within each round: the three starts of a round ran under much the same load.
  fmt::print("distinct pages, hub - reference with the same page: {:+.1f} MiB\n",
             median(mib(samples[0], &Sample::distinct_kib)) - median(mib(samples[1], &Sample::distinct_kib)));
  fmt::print("distinct pages, hub / reference with an empty page: {:.2f}x\n",
             median(mib(samples[0], &Sample::distinct_kib)) / median(mib(samples[2], &Sample::distinct_kib)));
  std::vector<double> startup_ratios, pss_differences, uss_differences, distinct_differences;
  for (std::size_t r = 0; r < samples[0].size(); ++r) {
    startup_ratios.push_back(samples[0][r].startup_ms / samples[1][r].startup_ms);
    pss_differences.push_back((samples[0][r].pss_kib - samples[1][r].pss_kib) / 1024);
    uss_differences.push_back((samples[0][r].uss_kib - samples[1][r].uss_kib) / 1024);
    distinct_differences.push_back((samples[0][r].distinct_kib - samples[1][r].distinct_kib) / 1024);
  }
  fmt::print("per round, median of start-up hub / reference with the same page: {:.2f}x\n", median(startup_ratios));
  fmt::print("per round, median of PSS hub - reference with the same page:      {:+.1f} MiB\n",
             median(pss_differences));
  fmt::print("per round, median of USS hub - reference with the same page:      {:+.1f} MiB\n",
             median(uss_differences));
  fmt::print("per round, median of distinct pages hub - reference, same page: {:+.1f} MiB\n",
             median(distinct_differences));
  fmt::print("first full frame of the reference with the same page: median +{:.0f} ms after its load\n",
             median(values_of(samples[1], &Sample::painted_ms)));
  fmt::print("PSS, reference same page / empty page:         {:.2f}x\n", dist_mib / empty_mib);
  print_idle_report(programs, samples);
  print_behind_report(programs, samples);
  fmt::print("(medians of {} interleaved rounds after one warm-up round)\n", rounds);
}

// The hub has WebKit paint its page's layers on the CPU. The references that show the same
// page are started the same way, so that the difference between them is the native side; the
// empty page keeps WebKit's defaults, as a bare WebKit window has them.
constexpr const char* kPaintLikeTheHub = "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1";

std::vector<Program> programs(const std::filesystem::path& answers) {
  return {
      {"hub", {HUB_EXECUTABLE}, {"TRVN_HUB_LOG=warn,framework::window=debug", "NO_COLOR=1"}, "page load finished", false,
       true},
      {"reference, same page", {REFERENCE_WINDOW, PAGE_DIST, answers.string()}, {kPaintLikeTheHub}, "load-finished", true},
      {"reference, empty page", {REFERENCE_WINDOW, "--empty"}, {}, "load-finished", true},
      // Its own data folders: the background choice it stores must not reach the other
      // reference, which shares the page's local storage otherwise.
      {"reference, pan off",
       {REFERENCE_WINDOW, "--still-background", PAGE_DIST, answers.string()},
       {kPaintLikeTheHub, "XDG_DATA_HOME=" + (answers.parent_path() / "pan-off").string(),
        "XDG_CACHE_HOME=" + (answers.parent_path() / "pan-off").string()},
       "load-finished",
       true},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const auto idle_span = std::chrono::seconds(argc > 2 ? std::max(1, std::atoi(argv[2])) : kDefaultIdleSeconds);
  ::unsetenv("TRVN_HUB_MANIFEST_URL");
  ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");  // the empty page gets WebKit's own choice
  const auto home = bench::private_home("page-bench");
  const auto answers = home / "hub-answers.json";
  auto recorded = record_hub_answers(answers);
  if (!recorded) {
    std::fprintf(stderr, "recording the hub's answers: %s\n", recorded.error().c_str());
    std::filesystem::remove_all(home);
    return 1;
  }
  fmt::print("recorded the hub's answers to {} calls for the reference\n", *recorded);
  const auto all = programs(answers);
  std::vector<std::vector<Sample>> samples(all.size());
  fmt::print("{:<6} {:<22} {:>12} {:>8} {:>8} {:>8} {:>9} {:>9} {:>11} {:>11} {:>12}\n", "round", "program",
             "start-up ms", "PSS MiB", "USS MiB", "RSS MiB", "distinct", "peak USS", "settled +ms", "painted +ms",
             "idle CPU ms/s");
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms caches and is not counted
    for (std::size_t turn = 0; turn < all.size(); ++turn) {
      const std::size_t p = (turn + static_cast<std::size_t>(round)) % all.size();
      auto sample = run_once(all[p], idle_span);
      if (!sample) {
        std::fprintf(stderr, "%s: %s\n", all[p].name.c_str(), sample.error().c_str());
        std::filesystem::remove_all(home);
        return 1;
      }
      fmt::print("{:<6} {:<22} {:>12.0f} {:>8.1f} {:>8.1f} {:>8.1f} {:>9.1f} {:>9.1f} {:>11.0f} {:>11} {:>12.1f}{}\n",
                 round == 0 ? "warm" : std::to_string(round), all[p].name, sample->startup_ms, sample->pss_kib / 1024,
                 sample->uss_kib / 1024, sample->rss_kib / 1024, sample->distinct_kib / 1024,
                 sample->peak_uss_kib / 1024, sample->settled_ms,
                 sample->painted_ms < 0 ? std::string("-") : fmt::format("{:.0f}", sample->painted_ms),
                 sample->idle_cpu_ms_per_s, sample->settled ? "" : "  (memory never settled)");
      if (sample->behind_cpu_ms_per_s >= 0)
        fmt::print("{:<6} {:<22} idle behind another window: {:.1f} CPU ms/s\n", round == 0 ? "warm" : std::to_string(round),
                   all[p].name, sample->behind_cpu_ms_per_s);
      std::fflush(stdout);
      if (round > 0) samples[p].push_back(std::move(*sample));
    }
  }
  std::filesystem::remove_all(home);
  print_report(all, samples, rounds);
  return 0;
}
