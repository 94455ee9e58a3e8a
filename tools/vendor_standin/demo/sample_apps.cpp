/*
 * Holds the three sample applications and turns each into a release: bundle_of writes its
 * shell-script bundle spec, artifact_of writes that bundle under a scratch folder and packs it
 * into .tar.gz bytes, and publish hands those bytes to the Vendor. Release numbers and versions
 * map both ways through version_of and release_number_of, so stored folders named by version can
 * be read back as numbers.
 */
#include "sample_apps.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "vendor_standin/artifact.hpp"

namespace vendor_demo {

std::span<const SampleApp> sample_apps() {
  // Built once on first call; the returned span points at this static array, so it stays valid for
  // the rest of the program.
  static const std::array<SampleApp, 3> apps{{
      {"quennet", "Quennet", "Tervalune Quennet", "com.tervalune.quennet", "quennet",
       "Manage, update, and monitor Tervalune cameras.", false},
      {"brassel", "Brassel", "Tervalune Brassel", "com.tervalune.brassel", "brassel",
       "The camera control experience you love from the camera, available to your entire network.", true},
      {"lumaro", "Lumaro", "Tervalune Lumaro", "com.tervalune.lumaro", "lumaro",
       "Use microphones to enhance your automated production.", false},
  }};
  return apps;
}

std::string version_of(int release_number) { return "1." + std::to_string(release_number) + ".0"; }

std::optional<int> release_number_of(std::string_view version) {
  if (!version.starts_with("1.") || !version.ends_with(".0")) return std::nullopt;
  // Strips the "1." prefix and ".0" suffix: "1.12.0" leaves "12".
  const std::string_view digits = version.substr(2, version.size() - 4);
  int number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole remainder must parse, so "1.2x.0" is refused; a leading minus parses but fails the
  // sign check.
  if (error != std::errc() || end != digits.data() + digits.size() || number < 0) return std::nullopt;
  // "1.01.0" reads as 1 but is not how release 1 is written.
  if (version_of(number) != version) return std::nullopt;
  return number;
}

vendor_standin::BundleSpec bundle_of(const SampleApp& app, const std::string& version) {
  // Names and versions are fixed words of this file, so they go into the script unquoted.
  const std::string title = app.display_name + " " + version;
  std::string script =
      "# " + title + ", a sample application of the local vendor stand-in.\n"
      "data=\"${XDG_DATA_HOME:-$HOME/.local/share}/Tervalune Demo\"\n"
      "mkdir -p \"$data\"\n"
      "echo \"$(date -u +%Y-%m-%dT%H:%M:%SZ) " + title + " started (pid $$)\" >> \"$data/launches.log\"\n"
      "if [ -n \"$DISPLAY\" ] && command -v xmessage >/dev/null 2>&1; then\n"
      "  exec xmessage -center -timeout 10 \"" + title +
      " is running: a sample application from the local vendor stand-in.\"\n"
      "fi\n";
  return {.name = app.bundle_name,
          .bundle_id = app.bundle_id,
          .version = version,
          .executable = app.executable,
          .script = std::move(script)};
}

std::expected<std::string, std::string> artifact_of(const SampleApp& app, const std::string& version,
                                                    const std::filesystem::path& scratch) {
  // One folder per application and version, so packing several releases in the same scratch folder
  // never mixes their files.
  const auto folder = scratch / app.id / version;
  auto bundle = vendor_standin::write_bundle(folder, bundle_of(app, version));
  if (!bundle) return std::unexpected(bundle.error());
  // The bundle folder is removed whether or not packing worked, and a removal failure is ignored;
  // the packing result, error included, is returned as is.
  auto artifact = vendor_standin::archive_bundle(*bundle);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return artifact;
}

std::expected<vendor_standin::Published, std::string> publish(vendor_standin::Vendor& vendor, const SampleApp& app,
                                                              const std::string& version, std::string artifact) {
  return vendor.publish_app({.id = app.id,
                             .display_name = app.display_name,
                             .bundle_name = app.bundle_name,
                             .version = version,
                             .artifact = vendor_standin::RawBytes{std::move(artifact)},
                             .description = app.description,
                             .early_access = app.early_access,
                             .notes = app.display_name + " " + version + " from the local vendor stand-in.",
                             .icon = "/icons/" + app.id + ".svg"});
}

}  // namespace vendor_demo
