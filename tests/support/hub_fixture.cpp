/*
 * Starts the hub executable, or another probe program, as a Process whose environment points HOME
 * and the XDG folders into a private home. Variables that could carry in the caller's display or
 * settings are removed first. The caller's extra values are applied last, and output goes to files
 * in that home.
 */
#include "hub_fixture.hpp"

namespace test_support {

// HUB_EXECUTABLE is a preprocessor macro holding the path.
std::string hub_executable() { return HUB_EXECUTABLE; }

std::unique_ptr<HubRun> start_hub(const std::optional<std::string>& display,
                                  const std::map<std::string, std::string>& extra,
                                  const std::vector<std::string>& args) {
  auto run = std::make_unique<HubRun>();
  std::filesystem::create_directories(run->home.path() / "data");
  Process::Options options;
  options.argv = {hub_executable()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env_set = {{"HOME", run->home.path().string()}, {"XDG_DATA_HOME", (run->home.path() / "data").string()},
                     {"XDG_CONFIG_HOME", (run->home.path() / "config").string()},
                     {"XDG_CACHE_HOME", (run->home.path() / "cache").string()}};
  // Removed so the inherited environment cannot set logging, colours, the display or the manifest
  // address; DISPLAY is set again below only when one is given.
  options.env_unset = {"TRVN_HUB_LOG", "NO_COLOR", "WAYLAND_DISPLAY", "DISPLAY", "TRVN_HUB_MANIFEST_URL"};
  if (display) options.env_set["DISPLAY"] = *display;
  // Applied last, so `extra` overrides any value above.
  for (const auto& [key, value] : extra) options.env_set[key] = value;
  options.stdout_path = run->stdout_path;
  options.stderr_path = run->stderr_path;
  run->process = std::make_unique<Process>(options);
  return run;
}

std::unique_ptr<Process> start_probe(const std::vector<std::string>& argv, const std::string& display,
                                     const std::filesystem::path& home) {
  Process::Options options;
  options.argv = argv;
  options.env_set = {{"DISPLAY", display}, {"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()},
                     {"XDG_CACHE_HOME", (home / "cache").string()}};
  options.env_unset = {"WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER"};
  options.stdout_path = home / "probe.stdout";
  options.stderr_path = home / "probe.stderr";
  return std::make_unique<Process>(options);
}

}  // namespace test_support
