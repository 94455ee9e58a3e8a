// Starts the real hub executable for end-to-end tests, with a private home and data folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace test_support {

struct HubRun {
  TempDir home;
  std::filesystem::path stdout_path = home.path() / "hub.stdout";
  std::filesystem::path stderr_path = home.path() / "hub.stderr";
  std::unique_ptr<Process> process;

  std::string out() const { return read_file(stdout_path); }
  std::string err() const { return read_file(stderr_path); }
};

// Environment for a hub run: a private HOME and XDG_DATA_HOME below `home`, the display,
// and whatever `extra` adds. The log filter and NO_COLOR are removed unless `extra` sets them.
std::unique_ptr<HubRun> start_hub(const std::optional<std::string>& display,
                                  const std::map<std::string, std::string>& extra = {},
                                  const std::vector<std::string>& args = {});

// The hub executable under test (compiled in by the build).
std::string hub_executable();

// Starts a small program on the framework (`argv`, e.g. the probe program with its page's
// option) as a user starts it, not through WebDriver, on `display`, with HOME, XDG_DATA_HOME
// and XDG_CACHE_HOME below `home`; its output goes to probe.stdout and probe.stderr there.
std::unique_ptr<Process> start_probe(const std::vector<std::string>& argv, const std::string& display,
                                     const std::filesystem::path& home);

}  // namespace test_support
