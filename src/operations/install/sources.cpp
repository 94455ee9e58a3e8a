// Alone in its file so that a test executable can link its own InstallSources::of_app in
// place of this one (see tests/e2e/CMakeLists.txt); the shipped hub always links this one.
#include "operations/install/install.hpp"

namespace tervalune_solmere_hub::operations::install {

InstallSources InstallSources::of_app(const framework::AppHandle& app) { return host_defaults(app); }

}  // namespace tervalune_solmere_hub::operations::install
