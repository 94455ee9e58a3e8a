#include "sample_bundle.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "files.hpp"

namespace test_support {
namespace {

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void add_key(std::string& plist, const char* key, const std::optional<std::string>& value) {
  if (!value) return;
  plist += "  <key>" + std::string(key) + "</key>\n  <string>" + xml_escaped(*value) + "</string>\n";
}

std::string default_script(const SampleBundle& bundle) {
  // The bundle is <folder>/<name>.app and the script <bundle>/Contents/MacOS/<exe>.
  return "dir=$(cd \"$(dirname \"$0\")/../../..\" && pwd)\necho $$ > \"$dir/" + bundle.executable + ".ran\"\n";
}

}  // namespace

std::string sample_info_plist(const SampleBundle& bundle) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  add_key(plist, "CFBundleName", bundle.name);
  add_key(plist, "CFBundleIdentifier", bundle.bundle_id);
  add_key(plist, "CFBundleShortVersionString", bundle.version);
  add_key(plist, "CFBundleExecutable", bundle.executable);
  add_key(plist, "CFBundlePackageType", std::string("APPL"));
  plist += "</dict>\n</plist>\n";
  return plist;
}

std::filesystem::path write_sample_bundle(const std::filesystem::path& folder, const SampleBundle& bundle) {
  const auto root = folder / (bundle.name + ".app");
  write_file(root / "Contents" / "Info.plist", sample_info_plist(bundle));
  const auto executable = root / "Contents" / "MacOS" / bundle.executable;
  write_file(executable, "#!/bin/sh\n" + bundle.script.value_or(default_script(bundle)));
  if (::chmod(executable.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + executable.string() + " executable");
  return root;
}

}  // namespace test_support
