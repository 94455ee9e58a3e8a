/*
 * Writes a minimal application bundle for tests: a folder named after the bundle that holds a
 * property-list file and a shell-script executable. info_plist assembles the XML from the spec and
 * leaves out any unset value, and write_bundle writes that file and the script, creating folders
 * as needed, then marks the script executable.
 */
#include "vendor_standin/bundle.hpp"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

namespace vendor_standin {
namespace {

// Escapes only &, < and >, which is enough for element text; quotes pass through because no value
// goes into an attribute.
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

// An absent value drops the key as well, so the dict never holds a key without a string.
void add_key(std::string& plist, const char* key, const std::optional<std::string>& value) {
  if (!value) return;
  plist += "  <key>" + std::string(key) + "</key>\n  <string>" + xml_escaped(*value) + "</string>\n";
}

std::expected<void, std::string> write_text(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected("cannot create " + path.parent_path().string() + ": " + error.message());
  // trunc replaces any earlier file, and binary writes the text without newline translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream is tested after closing so that failures which only appear when buffered text is
  // flushed are caught.
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace

std::string info_plist(const BundleSpec& bundle) {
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

std::expected<std::filesystem::path, std::string> write_bundle(const std::filesystem::path& folder,
                                                               const BundleSpec& bundle) {
  // E.g. name "Demo" in folder "out" gives "out/Demo.app", with files at Contents/Info.plist and
  // Contents/MacOS/<executable>.
  const auto root = folder / (bundle.name + ".app");
  if (auto written = write_text(root / "Contents" / "Info.plist", info_plist(bundle)); !written)
    return std::unexpected(written.error());
  const auto executable = root / "Contents" / "MacOS" / bundle.executable;
  // A /bin/sh line is prepended, so bundle.script holds only the commands.
  if (auto written = write_text(executable, "#!/bin/sh\n" + bundle.script); !written)
    return std::unexpected(written.error());
  // chmod runs after writing, so the 0755 mode does not depend on the umask at creation.
  if (::chmod(executable.c_str(), 0755) != 0) return std::unexpected("cannot make " + executable.string() + " executable");
  return root;
}

}  // namespace vendor_standin
