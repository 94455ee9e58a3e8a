// vendor-standin: a local stand-in for the vendor's download server, so that the hub can
// install, update and launch applications without network access.
//
//   vendor-standin [--env-file PATH]
//
// Starts an HTTPS server on 127.0.0.1 with a certificate authority and a signing key made for
// this run, and publishes version 1.0.0 of the three sample applications. The environment a
// hub needs to use it (TRVN_HUB_MANIFEST_URL, SSL_CERT_FILE) is printed as NAME=value lines and,
// with --env-file, written to PATH once everything is published. SIGUSR1 publishes the next
// release of every application (1.1.0, 1.2.0, ...); SIGINT, SIGTERM or SIGHUP stop the server
// and remove the authority's files.
#include <signal.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "sample_apps.hpp"
#include "scratch_folder.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path env_file;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--env-file" && i + 1 < argc) {
      options.env_file = argv[++i];
    } else {
      return std::unexpected("usage: vendor-standin [--env-file PATH]");
    }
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

std::expected<void, std::string> publish_release(vendor_standin::Vendor& vendor, int release_number,
                                                 const fs::path& scratch) {
  const std::string version = vendor_demo::version_of(release_number);
  for (const auto& app : vendor_demo::sample_apps()) {
    auto published = vendor_demo::publish(vendor, app, version, scratch);
    if (!published) return std::unexpected("cannot publish " + app.id + " " + version + ": " + published.error());
    std::cout << "published " << app.id << " " << version << std::endl;
  }
  return {};
}

// Blocked in every thread (the server's threads inherit the mask) and taken by sigwait.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, signal);
  return set;
}

int serve(vendor_standin::Vendor& vendor, const sigset_t& signals, const fs::path& scratch) {
  for (int release_number = 1;; ++release_number) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return 1;
    if (signal != SIGUSR1) return 0;
    if (auto published = publish_release(vendor, release_number, scratch); !published) {
      std::cerr << "vendor-standin: " << published.error() << "\n";
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << options.error() << "\n";
    return 2;
  }
  const sigset_t signals = handled_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vendor_standin::ScratchFolder scratch("vendor-standin-bundles");
  if (scratch.path().empty()) {
    std::cerr << "vendor-standin: cannot make a temporary folder\n";
    return 1;
  }
  auto vendor = vendor_standin::Vendor::start();
  if (!vendor) {
    std::cerr << "vendor-standin: " << vendor.error() << "\n";
    return 1;
  }
  if (auto published = publish_release(**vendor, 0, scratch.path()); !published) {
    std::cerr << "vendor-standin: " << published.error() << "\n";
    return 1;
  }
  const std::string environment = environment_text(**vendor);
  std::cout << environment << std::flush;
  if (!options->env_file.empty()) {
    if (auto written = write_env_file(options->env_file, environment); !written) {
      std::cerr << "vendor-standin: " << written.error() << "\n";
      return 1;
    }
  }
  return serve(**vendor, signals, scratch.path());
}
