#include "sample_bundle.hpp"

#include <stdexcept>

#include "vendor_standin/bundle.hpp"

namespace test_support {
namespace {

std::string default_script(const SampleBundle& bundle) {
  // The bundle is <folder>/<name>.app and the script <bundle>/Contents/MacOS/<exe>.
  return "dir=$(cd \"$(dirname \"$0\")/../../..\" && pwd)\necho $$ > \"$dir/" + bundle.executable + ".ran\"\n";
}

vendor_standin::BundleSpec spec_of(const SampleBundle& bundle) {
  return {.name = bundle.name,
          .bundle_id = bundle.bundle_id,
          .version = bundle.version,
          .executable = bundle.executable,
          .script = bundle.script.value_or(default_script(bundle))};
}

}  // namespace

std::string sample_info_plist(const SampleBundle& bundle) { return vendor_standin::info_plist(spec_of(bundle)); }

std::filesystem::path write_sample_bundle(const std::filesystem::path& folder, const SampleBundle& bundle) {
  auto written = vendor_standin::write_bundle(folder, spec_of(bundle));
  if (!written) throw std::runtime_error(written.error());
  return *written;
}

}  // namespace test_support
