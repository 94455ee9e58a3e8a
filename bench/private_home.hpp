// A throw-away home for the programs a benchmark starts, so that their caches and data go
// there and never into the user's own folders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace bench {

// Makes a fresh folder named <prefix>-XXXXXX below the temporary folder and points HOME and
// the XDG data, cache, config and state folders of this process (and so of its children) at it.
inline std::filesystem::path private_home(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  std::filesystem::path home = ::mkdtemp(pattern.data());
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
    ::setenv(name, home.c_str(), 1);
  return home;
}

}  // namespace bench
