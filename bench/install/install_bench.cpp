// One large install, side by side: the hub's install request against the shell pipeline
//   curl -o && minisign -V && bsdtar -xzf && mv
// on the same signed .tar.gz from the loopback vendor stand-in, the same pipeline with a
// `sync` before its `mv` (the hub makes the new bundle durable before it puts it in place, so
// this is the like-for-like figure), `bsdtar -xzf && sync` of the same archive alone, and
// (when built with the end-to-end test support) the same install asked for by the real page
// of the real hub under Xvfb, which prices the progress messages that cross into the page.
//
//   bench_install [megabytes of incompressible data in the bundle, default 300]
//   bench_install --files N   (a bundle of N small files, e.g. 100000)
//
// Each contender runs in a process of its own, so that its peak resident size is its own and
// not the vendor's (which keeps the artifact in memory to serve it).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "manifest/manifest.hpp"
#include "operations/install/install.hpp"
#include "sample_bundle.hpp"
#include "vendor_standin/vendor.hpp"

#include "hub_fixture.hpp"
#include "webdriver.hpp"
#include "xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tervalune_solmere_hub;
using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long peak_rss_kib_of_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---- the hub's pipeline, in a child process ----

// The page's web view reduced to a counter: it takes every channel message and keeps none,
// so the count costs no memory.
class CountingView : public framework::Webview {
 public:
  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return label_; }
  std::string url() const override { return "solmere://localhost/index.html"; }
  std::expected<void, framework::WebviewError> eval(std::string script) override {
    if (script.find("deliver(") == std::string::npos) return {};
    ++messages_;
    constexpr std::string_view kState = R"("state":")";
    const auto at = script.find(kState);
    if (at == std::string::npos) return {};
    const auto begin = at + kState.size();
    const std::string state = script.substr(begin, script.find('"', begin) - begin);
    const double now = milliseconds_since(start_);
    std::lock_guard lock(mutex_);
    // Messages of one state come from one thread: the CPU time it spent between the first and
    // the last of them, against the wall time, shows whether the download is held up by its
    // own work or by the network.
    const double cpu_now = thread_cpu_ms();
    if (state != last_state_) {
      // A state sent many times (downloading) also shows its last message: the gap from it to
      // the next state is what the step after the last piece costs.
      if (repeats_ > 1) {
        first_seen_.emplace_back(last_state_ + " (last)", last_ms_);
        busy_.emplace_back(last_state_, last_cpu_ms_ - first_cpu_ms_);
      }
      first_seen_.emplace_back(state, now);
      first_cpu_ms_ = cpu_now;
      last_state_ = state;
      repeats_ = 0;
    }
    ++repeats_;
    last_ms_ = now;
    last_cpu_ms_ = cpu_now;
    return {};
  }
  std::size_t messages() const { return messages_; }
  // For each repeated state, the sending thread's CPU milliseconds from its first to its last message.
  nlohmann::json sender_cpu() const {
    std::lock_guard lock(mutex_);
    nlohmann::json line = nlohmann::json::array();
    for (const auto& [state, ms] : busy_) line.push_back(fmt::format("{} {:.0f}", state, ms));
    return line;
  }
  // Marks a moment that is no message, e.g. a journal phase on disk.
  void mark(std::string what) {
    std::lock_guard lock(mutex_);
    first_seen_.emplace_back(std::move(what), milliseconds_since(start_));
  }
  // Each state when it was first sent (and a repeated one when it was last sent), in
  // milliseconds since the view was made.
  nlohmann::json timeline() const {
    std::lock_guard lock(mutex_);
    nlohmann::json line = nlohmann::json::array();
    for (const auto& [state, ms] : first_seen_) line.push_back(fmt::format("{} {:.0f}", state, ms));
    return line;
  }

 private:
  std::string label_ = "main";
  std::atomic<std::size_t> messages_{0};
  Clock::time_point start_ = Clock::now();
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, double>> first_seen_;
  std::string last_state_;
  std::size_t repeats_ = 0;
  double last_ms_ = 0;
  double first_cpu_ms_ = 0;
  double last_cpu_ms_ = 0;
  std::vector<std::pair<std::string, double>> busy_;
};

// Installs the catalogue's "bulk" application below `work` and prints what it took as JSON.
int run_pipeline_child(const fs::path& work) {
  operations::install::InstallSources sources;
  sources.find_app = [](std::string_view id) { return manifest::get_app_config(id); };
  sources.data_dir = work / "data";
  sources.roots = {work / "no-system-applications", work / "home"};
  sources.resolve = [](const manifest::AppEntry& entry) {
    framework::updater::Settings hub;
    hub.endpoints = {"https://hub.example/latest.json"};
    return operations::release::resolve_catalog_release(framework::updater::CheckerBuilder(hub, *semver::parse("0.5.2")),
                                                        entry);
  };
  sources.download = operations::install::download_artifact;
  sources.uninstall = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  sources.temp_root = work / "tmp";
  fs::create_directories(sources.temp_root);
  operations::coordinator::InstallCoordinator coordinator;
  auto page = std::make_shared<CountingView>();
  sources.on_phase_recorded = [&page](state::schema::PendingInstallPhase phase) {
    page->mark(fmt::format("journal:{}", sjson::to_string(phase)));
  };

  const auto start = Clock::now();
  auto outcome = operations::install::install_or_update(coordinator, sources, "bulk", framework::Channel(1, page));
  const double wall_ms = milliseconds_since(start);
  nlohmann::json report = {{"ok", outcome.has_value()},
                           {"error", outcome ? "" : outcome.error().to_string()},
                           {"wall_ms", wall_ms},
                           {"peak_rss_kib", peak_rss_kib_of_self()},
                           {"messages", page->messages()},
                           {"timeline", page->timeline()},
                           {"sender_cpu", page->sender_cpu()}};
  std::printf("%s\n", report.dump().c_str());
  return outcome ? 0 : 1;
}

// ---- running the contenders ----

struct Run {
  double wall_ms = 0;
  long peak_rss_kib = 0;  // the largest process of the run (wait4's rusage)
  double started_ms_since_epoch = 0;
  int status = -1;
  std::string output;
};

// Runs `argv` with `env` added, its standard output captured, and times it from fork to reap.
Run run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const auto start = Clock::now();
  const double started_ms_since_epoch =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Run run;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  run.wall_ms = milliseconds_since(start);
  run.peak_rss_kib = usage.ru_maxrss;
  run.started_ms_since_epoch = started_ms_since_epoch;
  run.status = status;
  return run;
}

// "<step> <ms>" for each "<step> <nanoseconds since the epoch>" line the script printed, the
// milliseconds counted from the run's start.
std::string steps_of(const Run& run) {
  std::istringstream lines(run.output);
  std::string steps;
  std::string step;
  long long ns = 0;
  while (lines >> step >> ns) {
    steps += fmt::format("{} {:.0f}  ", step, static_cast<double>(ns) / 1e6 - run.started_ms_since_epoch);
  }
  return steps;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// What the bundle holds besides its executable and Info.plist.
struct BulkContents {
  std::size_t megabytes = 0;  // in one file of pseudo-random bytes, which gzip cannot shrink
  std::size_t files = 0;      // small files of 200 pseudo-random bytes, 1,000 to a folder
};

void write_small_files(const fs::path& resources, std::size_t count) {
  std::mt19937_64 random(20261217);
  std::array<std::uint64_t, 25> words{};
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path folder = resources / fmt::format("group-{:03}", i / 1000);
    if (i % 1000 == 0) fs::create_directories(folder);
    for (auto& word : words) word = random();
    std::ofstream(folder / fmt::format("file-{:06}", i), std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(sizeof words));
  }
}

// A bundle whose executable is a small script and whose Resources hold `contents`.
fs::path make_bulk_bundle(const fs::path& folder, const BulkContents& contents) {
  test_support::SampleBundle sample;
  sample.name = "Bulk";
  sample.bundle_id = "com.tervalune.bulk";
  sample.version = "1.0.0";
  sample.executable = "bulk";
  const fs::path bundle = test_support::write_sample_bundle(folder, sample);
  fs::create_directories(bundle / "Contents" / "Resources");
  write_small_files(bundle / "Contents" / "Resources", contents.files);
  std::ofstream data(bundle / "Contents" / "Resources" / "data.bin", std::ios::binary);
  std::mt19937_64 random(20261216);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::size_t i = 0; i < contents.megabytes; ++i) {
    for (auto& word : block) word = random();
    data.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  return bundle;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double mib_of_bytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

long vm_hwm_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The real hub under Xvfb, asked by its page to install; its wall time from the request to
// the answer and the hub process's peak resident size.
std::optional<Run> run_through_the_page(const std::map<std::string, std::string>& vendor_environment,
                                        const fs::path& work) {
  auto xvfb = test_support::Xvfb::start();
  if (!xvfb) {
    fmt::print(stderr, "page run skipped: {}\n", xvfb.error());
    return std::nullopt;
  }
  const fs::path home = work / "page-home";
  fs::create_directories(home / "data");
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"XDG_DATA_HOME", (home / "data").string()},
                                            {"TMPDIR", work.string()},
                                            {"TRVN_HUB_LOG", "warn"},
                                            {"NO_COLOR", "1"}};
  for (const auto& [name, value] : vendor_environment) env[name] = value;
  test_support::WebDriverSession hub(
      {(*xvfb)->display(), test_support::hub_executable(), {}, env, home / "driver.out"});
  if (!hub.ok()) {
    fmt::print(stderr, "page run skipped: {}\n", hub.failure());
    return std::nullopt;
  }
  const auto start = Clock::now();
  // The page's receiver drops messages of a channel it did not make, after they crossed.
  const std::string reply =
      hub.invoke("install_or_update", {{"appId", "bulk"}, {"progressChannel", "__CHANNEL__:900"}});
  Run run;
  run.wall_ms = milliseconds_since(start);
  run.output = reply;
  const auto pid = hub.browser_pid();
  run.peak_rss_kib = pid ? vm_hwm_kib(*pid) : -1;
  run.status = reply.find(R"("ok":true)") != std::string::npos ? 0 : 1;
  return run;
}

// The vendor stand-in in a process of its own, made before this one holds anything large:
// whatever this process forks then starts small, and its peak resident size is its own.
struct VendorProcess {
  pid_t pid = -1;
  int keep_alive = -1;  // the vendor serves until this is closed
  std::map<std::string, std::string> environment;
  std::string artifact_url;
  std::size_t artifact_bytes = 0;

  ~VendorProcess() {
    if (keep_alive >= 0) ::close(keep_alive);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Makes the bundle, publishes it and writes the signature and public key files into `work`;
// answers with the vendor's environment, the artifact's URL and size, or an "error".
[[noreturn]] void serve_vendor(const fs::path& work, const BulkContents& contents, int answer, int keep_alive) {
  auto reply = [&](const nlohmann::json& info) {
    const std::string text = info.dump();
    (void)!::write(answer, text.data(), text.size());
    ::close(answer);
  };
  const fs::path bundle = make_bulk_bundle(work / "source", contents);
  auto vendor = vendor_standin::Vendor::start();
  if (!vendor) {
    reply({{"error", "vendor: " + vendor.error()}});
    ::_exit(1);
  }
  auto published = (*vendor)->publish_app({.id = "bulk",
                                           .display_name = "Bulk",
                                           .bundle_name = "Bulk",
                                           .version = "1.0.0",
                                           .artifact = vendor_standin::BundleFolder{bundle},
                                           .bundle_id = "com.tervalune.bulk"});
  if (!published) {
    reply({{"error", "publish: " + published.error()}});
    ::_exit(1);
  }
  fs::remove_all(work / "source");
  std::ofstream(work / "artifact.minisig") << published->signature_file;
  std::ofstream(work / "vendor.pub") << (*vendor)->signing_key().public_key_file();
  nlohmann::json environment = (*vendor)->environment();
  environment["SSL_CERT_FILE"] = (*vendor)->ca_certificate().string();
  reply({{"environment", environment},
         {"artifact_url", (*vendor)->url(published->artifact_path)},
         {"artifact_bytes", published->artifact.size()}});
  char ignored;
  while (::read(keep_alive, &ignored, 1) > 0) {
  }
  ::_exit(0);
}

std::expected<std::unique_ptr<VendorProcess>, std::string> start_vendor_process(const fs::path& work,
                                                                                const BulkContents& contents) {
  int answer[2];
  int keep_alive[2];
  if (::pipe2(answer, O_CLOEXEC) != 0 || ::pipe2(keep_alive, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    ::close(keep_alive[1]);
    serve_vendor(work, contents, answer[1], keep_alive[0]);
  }
  ::close(answer[1]);
  ::close(keep_alive[0]);
  auto process = std::make_unique<VendorProcess>();
  process->pid = child;
  process->keep_alive = keep_alive[1];
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(answer[0]);
  const auto info = nlohmann::json::parse(text, nullptr, false);
  if (info.is_discarded()) return std::unexpected("the vendor process gave no answer");
  if (info.contains("error")) return std::unexpected(info["error"].get<std::string>());
  process->environment = info["environment"].get<std::map<std::string, std::string>>();
  process->artifact_url = info["artifact_url"];
  process->artifact_bytes = info["artifact_bytes"];
  return process;
}

// The shell pipeline, with a `sync` before its `mv` when `durable`; the artifact stays in
// `shell` for the next contender.
std::expected<Run, std::string> run_shell_pipeline(const fs::path& shell, const VendorProcess& vendor,
                                                   const fs::path& work, bool durable) {
  std::error_code ignored;
  fs::remove_all(shell, ignored);
  fs::create_directories(shell / "Applications");
  const auto& env = vendor.environment;
  const std::string script = fmt::format(
      "set -e; cd {0}; curl -sS --fail --cacert {1} -o artifact.tar.gz {2} && echo curl $(date +%s%N) && "
      "minisign -Vq -m artifact.tar.gz -x {3} -p {4} && echo minisign $(date +%s%N) && "
      "mkdir unpacked && bsdtar -xzf artifact.tar.gz -C unpacked && echo bsdtar $(date +%s%N) && {5}"
      "mv unpacked/Bulk.app Applications/Bulk.app && echo mv $(date +%s%N)",
      quoted(shell), quoted(fs::path(env.at("SSL_CERT_FILE"))), vendor.artifact_url, quoted(work / "artifact.minisig"),
      quoted(work / "vendor.pub"), durable ? "sync && echo sync $(date +%s%N) && " : "");
  Run piped = run_process({"/bin/sh", "-c", script}, env);
  if (piped.status != 0 || !fs::exists(shell / "Applications" / "Bulk.app" / "Contents" / "Info.plist"))
    return std::unexpected(fmt::format("the shell pipeline failed (status {}): {}", piped.status, piped.output));
  fs::remove_all(shell / "Applications", ignored);
  return piped;
}

// `bsdtar -xzf && sync` of the artifact the shell pipeline left in `shell`.
std::expected<Run, std::string> run_bsdtar_and_sync(const fs::path& shell) {
  const std::string script = fmt::format("set -e; cd {0}; rm -rf alone; mkdir alone && bsdtar -xzf artifact.tar.gz -C alone && sync",
                                         quoted(shell));
  Run run = run_process({"/bin/sh", "-c", script}, {});
  if (run.status != 0) return std::unexpected(fmt::format("bsdtar -xzf && sync failed (status {})", run.status));
  std::error_code ignored;
  fs::remove_all(shell / "alone", ignored);
  return run;
}

int run_benchmark(const BulkContents& contents) {
  char pattern[] = "/var/tmp/bench-install-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path work(pattern);
  const fs::path self = fs::read_symlink("/proc/self/exe");

  fmt::print("making a bundle with {} MiB of incompressible data and {} small files...\n", contents.megabytes,
             contents.files);
  auto vendor = start_vendor_process(work, contents);
  if (!vendor) {
    fmt::print(stderr, "{}\n", vendor.error());
    return 1;
  }
  const std::size_t artifact_bytes = (*vendor)->artifact_bytes;
  fmt::print("artifact: {:.1f} MiB ({} bytes), signed\n", mib_of_bytes(artifact_bytes), artifact_bytes);
  auto env = (*vendor)->environment;

  // The shell pipelines, and bsdtar with sync alone on the artifact they fetched.
  const fs::path shell = work / "shell";
  const auto piped = run_shell_pipeline(shell, **vendor, work, /*durable=*/false);
  const auto synced = piped ? run_shell_pipeline(shell, **vendor, work, /*durable=*/true) : piped;
  const auto unpacked = synced ? run_bsdtar_and_sync(shell) : synced;
  for (const auto* failed : {&piped, &synced, &unpacked}) {
    if (!*failed) {
      fmt::print(stderr, "{}\n", failed->error());
      return 1;
    }
  }
  fs::remove_all(shell);
  const std::string shell_steps = steps_of(*synced);

  // The hub's pipeline.
  const fs::path hub = work / "pipeline";
  fs::create_directories(hub / "scratch");
  env["TMPDIR"] = (hub / "scratch").string();
  const Run ours = run_process({self.string(), "--pipeline-child", hub.string()}, env);
  const auto report = nlohmann::json::parse(ours.output, nullptr, false);
  if (ours.status != 0 || report.is_discarded() || !report["ok"].get<bool>()) {
    fmt::print(stderr, "the hub's pipeline failed (status {}): {}\n", ours.status, ours.output);
    return 1;
  }
  const bool installed = fs::exists(hub / "home" / "Applications" / "Tervalune" / "Bulk.app" / "Contents" / "Info.plist");
  fs::remove_all(hub);

  const double install_ms = report["wall_ms"];
  fmt::print("\n{:<42} {:>10} {:>14}\n", "", "wall ms", "peak RSS MiB");
  fmt::print("{:<42} {:>10.0f} {:>14.1f}\n", "shell: curl, minisign, bsdtar, mv", piped->wall_ms,
             mib(piped->peak_rss_kib));
  fmt::print("{:<42} {:>10.0f} {:>14.1f}\n", "shell: curl, minisign, bsdtar, sync, mv", synced->wall_ms,
             mib(synced->peak_rss_kib));
  fmt::print("{:<42} {:>10.0f} {:>14.1f}\n", "bsdtar -xzf && sync (the artifact alone)", unpacked->wall_ms,
             mib(unpacked->peak_rss_kib));
  fmt::print("{:<42} {:>10.0f} {:>14.1f}\n", "hub pipeline (install_or_update)", install_ms,
             mib(report["peak_rss_kib"].get<long>()));
  fmt::print("{:<42} {:>10.0f}\n", "  the same, whole child process", ours.wall_ms);
  fmt::print("shell (with sync) steps end at (ms from its start): {}\n", shell_steps);
  fmt::print("\nratio hub / shell with sync (wall): {:.2f} (goal at most 1.3)\n", install_ms / synced->wall_ms);
  fmt::print("ratio hub / shell without sync (wall): {:.2f}\n", install_ms / piped->wall_ms);
  fmt::print("ratio hub / bsdtar -xzf && sync (wall): {:.2f} (goal for many small files at most 1.5)\n",
             install_ms / unpacked->wall_ms);
  fmt::print("hub peak RSS minus artifact: {:.1f} MiB (goal at most 100)\n",
             mib(report["peak_rss_kib"].get<long>()) - mib_of_bytes(artifact_bytes));
  fmt::print("progress messages sent: {}\n", report["messages"].get<std::size_t>());
  fmt::print("first message of each state (ms into the request): {}\n", report["timeline"].dump());
  fmt::print("CPU of the thread sending each repeated state (ms): {}\n", report["sender_cpu"].dump());
  fmt::print("bundle installed: {}\n", installed ? "yes" : "NO");

  if (auto page = run_through_the_page((*vendor)->environment, work)) {
    fmt::print("\nthrough the real page: {:.0f} ms wall (ratio to shell with sync {:.2f}, to the pipeline alone {:.2f}), "
               "hub peak RSS {:.1f} MiB, answer {}\n",
               page->wall_ms, page->wall_ms / synced->wall_ms, page->wall_ms / install_ms, mib(page->peak_rss_kib),
               page->status == 0 ? "ok" : page->output);
  }
  vendor->reset();
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pipeline-child") return run_pipeline_child(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--files") return run_benchmark({.megabytes = 0, .files = std::stoul(argv[2])});
  return run_benchmark({.megabytes = argc > 1 ? std::stoul(argv[1]) : 300, .files = 0});
}
