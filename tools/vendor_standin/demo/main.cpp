// vendor-standin: a local stand-in for the vendor's download server, so that the hub can
// install, update and launch applications without network access.
//
//   vendor-standin [--state-dir DIR] [--env-file PATH]
//   vendor-standin --state-dir DIR --publish-next
//
// Starts an HTTPS server on 127.0.0.1 with a certificate authority and a signing key, and
// publishes version 1.0.0 of the three sample applications. The environment a hub needs to
// use it (TRVN_HUB_MANIFEST_URL, SSL_CERT_FILE) is printed as NAME=value lines and, with
// --env-file, written to PATH once everything is published. SIGUSR1 publishes the next
// release of every application (1.1.0, 1.2.0, ...); SIGINT, SIGTERM or SIGHUP stop the server.
//
// Without --state-dir the authority and key are made for this run alone, and the
// authority's files are removed when the server stops. With it, the authority, the key and
// every published release are kept in DIR (see kept_folder.hpp): a later run serves them all
// again, on a new port, so a hub that installed a release sees the next one as an update.
// --publish-next stores the next release in DIR and exits; while a stand-in serves DIR, it
// asks that one to publish it and waits until it has.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "kept_folder.hpp"
#include "sample_apps.hpp"
#include "scratch_folder.hpp"
#include "vendor_standin/authority.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: vendor-standin [--state-dir DIR] [--env-file PATH]\n"
    "       vendor-standin --state-dir DIR --publish-next";

struct Options {
  fs::path state_dir;
  fs::path env_file;
  bool publish_next = false;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--env-file" && i + 1 < argc) {
      options.env_file = argv[++i];
    } else if (arg == "--state-dir" && i + 1 < argc) {
      // Absolute, so that the environment handed out names the authority from anywhere.
      std::error_code error;
      options.state_dir = fs::absolute(argv[++i], error);
      if (error) return std::unexpected("cannot resolve " + std::string(argv[i]) + ": " + error.message());
    } else if (arg == "--publish-next") {
      options.publish_next = true;
    } else {
      return std::unexpected(std::string(kUsage));
    }
  }
  if (options.publish_next && (options.state_dir.empty() || !options.env_file.empty())) {
    return std::unexpected(std::string(kUsage));
  }
  return options;
}

std::string environment_text(const vendor_standin::Vendor& vendor) {
  std::string text;
  for (const auto& [name, value] : vendor.environment()) text += name + "=" + value + "\n";
  return text;
}

// Written beside and renamed into place, so a reader never sees half of it.
std::expected<void, std::string> write_env_file(const fs::path& path, const std::string& text) {
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    out.close();
    if (!out) return std::unexpected("cannot write " + partial.string());
  }
  std::error_code error;
  fs::rename(partial, path, error);
  if (error) return std::unexpected("cannot rename " + partial.string() + ": " + error.message());
  return {};
}

// Hands out the environment once everything is published.
std::expected<void, std::string> announce(const vendor_standin::Vendor& vendor, const Options& options) {
  const std::string environment = environment_text(vendor);
  std::cout << environment << std::flush;
  if (options.env_file.empty()) return {};
  return write_env_file(options.env_file, environment);
}

// ---- releases made for this run alone ----

class FreshReleases {
 public:
  explicit FreshReleases(const fs::path& scratch) : scratch_(scratch) {}

  std::expected<void, std::string> publish(vendor_standin::Vendor& vendor, int release_number) {
    const std::string version = vendor_demo::version_of(release_number);
    for (const auto& app : vendor_demo::sample_apps()) {
      auto artifact = vendor_demo::artifact_of(app, version, scratch_);
      auto published = artifact ? vendor_demo::publish(vendor, app, version, std::move(*artifact))
                                : std::unexpected(artifact.error());
      if (!published) return std::unexpected("cannot publish " + app.id + " " + version + ": " + published.error());
      std::cout << "published " << app.id << " " << version << std::endl;
    }
    return {};
  }

 private:
  fs::path scratch_;
};

// ---- releases kept in the state folder ----

class KeptReleases {
 public:
  explicit KeptReleases(const fs::path& folder) : folder_(folder) {}

  // Serves every stored release, oldest first, so the newest is the one offered.
  std::expected<int, std::string> publish_stored(vendor_standin::Vendor& vendor) {
    auto stored = vendor_demo::stored_releases(folder_);
    if (stored.empty()) {
      if (auto kept = vendor_demo::store_release(folder_, 0); !kept) return std::unexpected(kept.error());
      stored.push_back(0);
    }
    for (const int release_number : stored) {
      if (auto published = serve_stored(vendor, release_number); !published) return std::unexpected(published.error());
    }
    return stored.back();
  }

  std::expected<void, std::string> publish(vendor_standin::Vendor& vendor, int release_number) {
    if (auto kept = vendor_demo::store_release(folder_, release_number); !kept) return std::unexpected(kept.error());
    return serve_stored(vendor, release_number);
  }

 private:
  std::expected<void, std::string> serve_stored(vendor_standin::Vendor& vendor, int release_number) {
    const std::string version = vendor_demo::version_of(release_number);
    for (const auto& app : vendor_demo::sample_apps()) {
      auto artifact = vendor_demo::stored_artifact(folder_, release_number, app);
      auto published = artifact ? vendor_demo::publish(vendor, app, version, std::move(*artifact))
                                : std::unexpected(artifact.error());
      if (!published) return std::unexpected("cannot publish " + app.id + " " + version + ": " + published.error());
      std::cout << "published " << app.id << " " << version << std::endl;
    }
    return {};
  }

  fs::path folder_;
};

// Blocked in every thread (the server's threads inherit the mask) and taken by sigwait.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, signal);
  return set;
}

// Publishes the release after `last_release` on every SIGUSR1 until a signal to stop.
template <class Releases>
int serve(vendor_standin::Vendor& vendor, Releases& releases, int last_release, const sigset_t& signals) {
  for (int release_number = last_release + 1;; ++release_number) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return 1;
    if (signal != SIGUSR1) return 0;
    if (auto published = releases.publish(vendor, release_number); !published) {
      std::cerr << "vendor-standin: " << published.error() << "\n";
      return 1;
    }
  }
}

int fail(const std::string& message) {
  std::cerr << "vendor-standin: " << message << "\n";
  return 1;
}

int serve_for_this_run(const Options& options, const sigset_t& signals) {
  vendor_standin::ScratchFolder scratch("vendor-standin-bundles");
  if (scratch.path().empty()) return fail("cannot make a temporary folder");
  auto vendor = vendor_standin::Vendor::start();
  if (!vendor) return fail(vendor.error());
  FreshReleases releases(scratch.path());
  if (auto published = releases.publish(**vendor, 0); !published) return fail(published.error());
  if (auto announced = announce(**vendor, options); !announced) return fail(announced.error());
  return serve(**vendor, releases, 0, signals);
}

int serve_kept(const Options& options, const sigset_t& signals) {
  const fs::path& folder = options.state_dir;
  auto lock = vendor_demo::FolderLock::take(folder);
  if (!lock) {
    const auto& refusal = lock.error();
    return fail(refusal.message + (refusal.holder ? " (process " + std::to_string(*refusal.holder) + ")" : ""));
  }
  vendor_demo::remove_unfinished_releases(folder);
  auto key = vendor_demo::kept_signing_key(folder);
  if (!key) return fail(key.error());
  auto authority = vendor_standin::kept_authority(folder / "authority");
  if (!authority) return fail(authority.error());
  auto vendor = vendor_standin::Vendor::start(*authority, std::move(*key));
  if (!vendor) return fail(vendor.error());
  KeptReleases releases(folder);
  auto last_release = releases.publish_stored(**vendor);
  if (!last_release) return fail(last_release.error());
  if (auto announced = announce(**vendor, options); !announced) return fail(announced.error());
  return serve(**vendor, releases, *last_release, signals);
}

int report_published(int release_number) {
  std::cout << "published " << vendor_demo::version_of(release_number) << std::endl;
  return 0;
}

// Asks the stand-in serving the folder to publish its next release; waits until it is stored.
int ask_server_to_publish(const fs::path& folder, pid_t server) {
  const auto stored = vendor_demo::stored_releases(folder);
  const int next = stored.empty() ? 1 : stored.back() + 1;
  if (::kill(server, SIGUSR1) != 0) return fail("cannot signal vendor-standin (process " + std::to_string(server) + ")");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now_stored = vendor_demo::stored_releases(folder);
    if (!now_stored.empty() && now_stored.back() >= next) return report_published(now_stored.back());
    if (::kill(server, 0) != 0) return fail("vendor-standin (process " + std::to_string(server) + ") stopped");
    std::this_thread::sleep_for(50ms);
  }
  return fail("vendor-standin (process " + std::to_string(server) + ") published nothing within a minute");
}

int publish_next(const Options& options) {
  const fs::path& folder = options.state_dir;
  auto lock = vendor_demo::FolderLock::take(folder);
  if (!lock) {
    if (lock.error().holder) return ask_server_to_publish(folder, *lock.error().holder);
    return fail(lock.error().message);
  }
  vendor_demo::remove_unfinished_releases(folder);
  auto stored = vendor_demo::stored_releases(folder);
  // The first release is the one a stand-in serves when it finds none.
  if (stored.empty()) {
    if (auto kept = vendor_demo::store_release(folder, 0); !kept) return fail(kept.error());
    stored.push_back(0);
  }
  const int next = stored.back() + 1;
  if (auto kept = vendor_demo::store_release(folder, next); !kept) return fail(kept.error());
  return report_published(next);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << options.error() << "\n";
    return 2;
  }
  if (options->publish_next) return publish_next(*options);

  const sigset_t signals = handled_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return options->state_dir.empty() ? serve_for_this_run(*options, signals) : serve_kept(*options, signals);
}
