// The local vendor stand-in, seen the way the hub sees it: through the project's own HTTPS
// client with the test authority trusted, the catalogue reader, the minisign command and
// libarchive's reader. Each answer mode is driven through the client too.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "host/host.hpp"
#include "http/client.hpp"
#include "loopback_servers.hpp"
#include "manifest/model.hpp"
#include "sample_bundle.hpp"
#include "vendor_standin/artifact.hpp"
#include "vendor_standin/authority.hpp"
#include "vendor_standin/minisign.hpp"
#include "vendor_standin/vendor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempFolder;
using vendor_standin::SignatureForm;
using vendor_standin::Vendor;

// Limits for every request the hub's client makes here: a 20 s timeout and a body cap of 64 × 1024
// × 1024 = 67,108,864 bytes.
constexpr http::RequestLimits kLimits{.timeout = 20s, .max_body_bytes = 64u * 1024u * 1024u};

// Vendor::start reports failure as an error value; throwing its text makes the fixture's member
// initializer fail the test rather than leave a null server.
std::unique_ptr<Vendor> start_vendor() {
  auto vendor = Vendor::start();
  if (!vendor) throw std::runtime_error("the vendor stand-in did not start: " + vendor.error());
  return std::move(*vendor);
}

// Bad input is recorded as a non-fatal failure and yields an empty string instead of throwing, so
// the calling test runs on to its other checks.
std::string from_base64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not base64: " << text;
    return {};
  }
  bytes.resize(length);
  return bytes;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The exit status of `minisign -V` on the files (0: the signature holds).
int minisign_verify(const fs::path& folder, const std::string& public_key_file, const std::string& data,
                    const std::string& signature_file, const std::string& extra_flags = "") {
  // The three files are written under fixed names, replacing those of any earlier call, so one
  // folder serves a run of checks.
  test_support::write_file(folder / "key.pub", public_key_file);
  test_support::write_file(folder / "data", data);
  test_support::write_file(folder / "data.minisig", signature_file);
  // extra_flags lands before -p, e.g. "-H" to accept only prehashed signatures; -q keeps minisign
  // quiet on success.
  const std::string command = "minisign -V -q " + extra_flags + " -p " + quoted(folder / "key.pub") + " -m " +
                              quoted(folder / "data") + " -x " + quoted(folder / "data.minisig") + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not the exit code; a command ended by a signal gives -1,
  // which never equals 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One entry of a tar.gz, as libarchive reads it.
struct Entry {
  std::string path;
  // The file type bits libarchive reports, compared against AE_IFREG, AE_IFDIR or AE_IFLNK.
  mode_t type = 0;
  // Permission bits only, e.g. 0755.
  mode_t permissions = 0;
  // Left empty unless the entry is a symbolic link.
  std::string link_target;
  std::string data;
};

std::vector<Entry> read_archive(const std::string& bytes) {
  std::vector<Entry> entries;
  // Only the gzip filter and the tar format are enabled, so any other compression or format cannot
  // be read.
  archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  if (archive_read_open_memory(in, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    ADD_FAILURE() << "not a readable archive: " << archive_error_string(in);
    archive_read_free(in);
    return entries;
  }
  archive_entry* header = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(in, &header)) == ARCHIVE_OK) {
    Entry entry{archive_entry_pathname(header), archive_entry_filetype(header), archive_entry_perm(header), {}, {}};
    if (const char* target = archive_entry_symlink(header)) entry.link_target = target;
    char buffer[4096];
    // The whole entry is read in 4096-byte blocks before the next header; directories and links
    // give no data.
    for (la_ssize_t n; (n = archive_read_data(in, buffer, sizeof buffer)) > 0;) entry.data.append(buffer, n);
    entries.push_back(std::move(entry));
  }
  // The loop has to end on ARCHIVE_EOF; a warning or error that ends it earlier fails here, with
  // libarchive's text.
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(in);
  // Filter 0 is the outermost one; a plain tar would read fine but fail this check.
  EXPECT_EQ(archive_filter_code(in, 0), ARCHIVE_FILTER_GZIP);
  archive_read_free(in);
  return entries;
}

const Entry* find_entry(const std::vector<Entry>& entries, const std::string& path) {
  for (const auto& entry : entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

mode_t permissions_on_disk(const fs::path& path) {
  struct stat info {};
  // lstat reads a symbolic link itself rather than its target.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // 07777 keeps the permissions plus the setuid, setgid and sticky bits, and drops the file type.
  return info.st_mode & 07777;
}

std::string this_build_platform_key() {
  // The key joins the build target's release OS name and architecture with a dash, the form
  // release documents use to list platforms.
  const host::Target target = host::build_target();
  return std::string(target.release_os) + "-" + std::string(target.arch);
}

// ---- keys and signatures against the minisign command ----

TEST(VendorStandinMinisign, PublicKeyHasMinisignsFileFormAndBase64Length) {
  auto key = vendor_standin::SigningKey::generate();
  ASSERT_TRUE(key) << key.error();
  const std::string file = key->public_key_file();
  // Minisign's public key file names the key id in hexadecimal on its first line.
  const std::string first_line = "untrusted comment: minisign public key " + key->key_id_hex() + "\n";
  ASSERT_TRUE(file.starts_with(first_line)) << file;
  ASSERT_TRUE(file.ends_with("\n"));
  // The text between that first line and the final newline is the base64 key line.
  const std::string key_line = from_base64(file.substr(first_line.size(), file.size() - first_line.size() - 1));
  // 42 bytes: a two-byte algorithm, the 8-byte key id and the 32-byte Ed25519 public key.
  ASSERT_EQ(key_line.size(), 42u);
  EXPECT_EQ(key_line.substr(0, 2), "Ed");
  // The printed id is the 8 id bytes read as a little-endian number, in hexadecimal without
  // leading zeros (one id in sixteen starts with one).
  std::uint64_t id = 0;
  // Walks bytes 9 down to 2, so byte 2 ends up lowest: the little-endian id.
  for (int i = 9; i >= 2; --i) id = (id << 8) | static_cast<unsigned char>(key_line[i]);
  std::ostringstream id_hex;
  id_hex << std::uppercase << std::hex << id;
  EXPECT_EQ(id_hex.str(), key->key_id_hex());
  // The first line is 39 characters plus 15 or 16 hex digits and a newline, and the key line is 56
  // base64 characters and a newline, so the file is 112 or 113 bytes; both encode to 38 × 4 = 152
  // characters.
  EXPECT_EQ(key->public_key_base64().size(), 152u);
  // The base64 form is the whole public key file, the way the catalogue carries it.
  EXPECT_EQ(from_base64(key->public_key_base64()), file);

  auto other = vendor_standin::SigningKey::generate();
  ASSERT_TRUE(other);
  // Two generated keys must differ in id and in file.
  EXPECT_NE(other->key_id_hex(), key->key_id_hex());
  EXPECT_NE(other->public_key_file(), file);
}

// One signature form, the algorithm bytes minisign writes for it, and what minisign -H makes of
// it.
struct SignatureCase {
  const char* name;
  SignatureForm form;
  const char* algorithm;          // the first two bytes of the signature line
  bool passes_prehashed_only;     // minisign -H accepts only prehashed signatures
};

class VendorStandinSignatures : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(VendorStandinSignatures, VerifyWithTheMinisignCommandAndFailOnAnyChange) {
  const SignatureCase& c = GetParam();
  auto key = vendor_standin::SigningKey::generate();
  ASSERT_TRUE(key) << key.error();
  std::string data(70'000, '\0');
  // 70,000 bytes with byte i = (131·i + 7) mod 256; as 131 is odd, every run of 256 bytes holds
  // each value once.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131u + 7u) & 0xFF);
  // The third argument is the trusted comment, stored on the third line after "trusted comment: ",
  // tab included.
  const std::string signature = key->sign(data, c.form, "timestamp:1700000000\tfile:Quennet.app.tar.gz");

  // The file's lines: untrusted comment, signature, trusted comment, global signature.
  std::vector<std::string> lines;
  // Cuts the file at each line feed; text after the last one would not be collected.
  for (std::size_t at = 0, end; (end = signature.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(signature.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 4u) << signature;
  EXPECT_TRUE(lines[0].starts_with("untrusted comment: "));
  EXPECT_EQ(from_base64(lines[1]).substr(0, 2), c.algorithm);
  EXPECT_EQ(lines[2], "trusted comment: timestamp:1700000000\tfile:Quennet.app.tar.gz");

  TempFolder folder;
  EXPECT_EQ(minisign_verify(folder.path(), key->public_key_file(), data, signature), 0);
  // Compares the -H verdict rather than the exit code: -H must pass the prehashed form and refuse
  // the legacy one.
  EXPECT_EQ(minisign_verify(folder.path(), key->public_key_file(), data, signature, "-H") == 0,
            c.passes_prehashed_only);

  std::string changed_data = data;
  // Flips the lowest bit of byte 12,345.
  changed_data[12'345] ^= 0x01;
  EXPECT_NE(minisign_verify(folder.path(), key->public_key_file(), changed_data, signature), 0);
  // The global signature covers the trusted comment.
  std::string changed_comment = signature;
  // Swaps the first occurrence of a seven-letter word from the trusted comment for another of the
  // same length; the data and its signature are untouched, so only the global signature can refuse
  // the result.
  changed_comment.replace(changed_comment.find("Quennet"), 7, "Brassel");
  EXPECT_NE(minisign_verify(folder.path(), key->public_key_file(), data, changed_comment), 0);
  auto stranger = vendor_standin::SigningKey::generate();
  ASSERT_TRUE(stranger);
  // A different key's public key must refuse the unchanged data and signature.
  EXPECT_NE(minisign_verify(folder.path(), stranger->public_key_file(), data, signature), 0);
}

// The name lambda gives the instances the names "prehashed" and "legacy".
INSTANTIATE_TEST_SUITE_P(VendorStandin, VendorStandinSignatures,
                         ::testing::Values(SignatureCase{"prehashed", SignatureForm::Prehashed, "ED", true},
                                           SignatureCase{"legacy", SignatureForm::Legacy, "Ed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- keys kept on disk ----

// The exit status of `command` run by the shell with its output dropped.
int run_quietly(const std::string& command) {
  // Standard output and error are dropped; the exit status is read the same way as in
  // minisign_verify.
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VendorStandinMinisign, SecretKeyFileSignsWithTheMinisignCommandAndReadsBackAsTheSameKey) {
  TempFolder folder;
  auto key = vendor_standin::SigningKey::generate();
  ASSERT_TRUE(key) << key.error();
  // Writing the generated secret key where minisign reads it checks that the file is in minisign's
  // own format.
  test_support::write_file(folder.path() / "key.sec", key->secret_key_file());
  test_support::write_file(folder.path() / "key.pub", key->public_key_file());
  test_support::write_file(folder.path() / "data", "kept from one run to the next");
  // Without -x, minisign writes data.minisig beside the data, and -V then reads it by the same
  // default.
  ASSERT_EQ(run_quietly("minisign -S -s " + quoted(folder.path() / "key.sec") + " -m " + quoted(folder.path() / "data")),
            0);
  EXPECT_EQ(run_quietly("minisign -V -q -p " + quoted(folder.path() / "key.pub") + " -m " + quoted(folder.path() / "data")),
            0);

  // Reading the file back must rebuild the same public key and a signer whose output minisign
  // accepts.
  auto read_back = vendor_standin::SigningKey::from_secret_key_file(key->secret_key_file());
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(read_back->public_key_file(), key->public_key_file());
  // Here the data is the four bytes "data", not the file written earlier.
  EXPECT_EQ(minisign_verify(folder.path(), key->public_key_file(), "data", read_back->sign("data")), 0);
}

TEST(VendorStandinMinisign, SecretKeyMadeByTheMinisignCommandReadsAsItsKeyPair) {
  TempFolder folder;
  const fs::path secret = folder.path() / "made.key";
  const fs::path public_key = folder.path() / "made.pub";
  // -W writes the secret key unencrypted, so it can be read without a password.
  ASSERT_EQ(run_quietly("minisign -G -W -p " + quoted(public_key) + " -s " + quoted(secret)), 0);
  auto key = vendor_standin::SigningKey::from_secret_key_file(test_support::read_file(secret));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->public_key_file(), test_support::read_file(public_key));
  EXPECT_EQ(minisign_verify(folder.path(), test_support::read_file(public_key), "data", key->sign("data")), 0);
}

TEST(VendorStandinMinisign, DamagedOrForeignSecretKeyFilesAreRefused) {
  auto key = vendor_standin::SigningKey::generate();
  ASSERT_TRUE(key) << key.error();
  const std::string text = key->secret_key_file();
  // Offset of the second line, where the encoded secret key starts.
  const std::size_t payload = text.find('\n') + 1;
  std::string damaged = text;
  // A character well inside the secret key: the checksum no longer matches.
  damaged[payload + 120] = damaged[payload + 120] == 'A' ? 'B' : 'A';
  // Drops the last ten characters and puts a newline back: a payload cut short.
  std::string cut = text.substr(0, text.size() - 10) + "\n";
  // Every input must be refused: the damaged and cut files, a second line that is not base64, a
  // public key file and an empty string.
  for (const std::string& bad : {damaged, cut, std::string("untrusted comment: x\nnot base64!\n"), key->public_key_file(),
                                 std::string()}) {
    EXPECT_FALSE(vendor_standin::SigningKey::from_secret_key_file(bad)) << bad;
  }
}

TEST(VendorStandinAuthority, KeptAuthorityIsReusedWhileValidAndMadeAgainWhenAboutToExpire) {
  TempFolder folder;
  auto first = vendor_standin::kept_authority(folder.path());
  ASSERT_TRUE(first) << first.error();
  // Both private keys must be readable and writable by their owner only.
  for (const fs::path& key : {first->ca_key, first->leaf_key}) EXPECT_EQ(permissions_on_disk(key), 0600u) << key;
  const std::string ca = test_support::read_file(first->ca_certificate);
  const std::string leaf = test_support::read_file(first->leaf_certificate);

  // A second call on the same folder must reuse the files byte for byte.
  auto again = vendor_standin::kept_authority(folder.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(test_support::read_file(again->ca_certificate), ca);
  EXPECT_EQ(test_support::read_file(again->leaf_certificate), leaf);

  // One that ends within a day is replaced by a fresh one, which the next call keeps.
  ASSERT_TRUE(vendor_standin::make_authority(folder.path(), std::chrono::hours(12)));
  const std::string expiring = test_support::read_file(first->ca_certificate);
  // Because the kept authority now ends within a day, this call must make a new one.
  auto renewed = vendor_standin::kept_authority(folder.path());
  ASSERT_TRUE(renewed) << renewed.error();
  const std::string renewed_ca = test_support::read_file(renewed->ca_certificate);
  EXPECT_NE(renewed_ca, expiring);
  // -attime checks the chain 300 days ahead, 300 × 24 × 3600 = 25,920,000 seconds from now, so the
  // renewed certificates must last at least that long.
  EXPECT_EQ(run_quietly("openssl verify -CAfile " + quoted(renewed->ca_certificate) + " -attime " +
                        std::to_string(std::time(nullptr) + 300L * 24 * 3600) + " " + quoted(renewed->leaf_certificate)),
            0);
  // The renewed authority must in turn be kept, not made again.
  auto kept = vendor_standin::kept_authority(folder.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(test_support::read_file(kept->ca_certificate), renewed_ca);
}

// ---- the bundle archive ----

TEST(VendorStandinArtifact, BundleArchiveKeepsFoldersFilesModesAndLinks) {
  TempFolder folder;
  const test_support::SampleBundle sample;
  const fs::path bundle = test_support::write_sample_bundle(folder.path() / "build", sample);
  // A relative link to the executable beside it, so the archive has to store links as links.
  fs::create_symlink(sample.executable, bundle / "Contents" / "MacOS" / "current");

  // The folder is given with and without a trailing slash; both must give the same entries.
  for (const fs::path& given : {bundle, fs::path(bundle.string() + "/")}) {
    SCOPED_TRACE(given.string());
    auto bytes = vendor_standin::archive_bundle(given);
    ASSERT_TRUE(bytes) << bytes.error();
    const auto entries = read_archive(*bytes);

    std::vector<std::string> paths;
    for (const auto& entry : entries) paths.push_back(entry.path);
    const std::string root = sample.name + ".app/";
    // Paths are relative to the bundle's parent folder, folder entries end in a slash, and the
    // order must match exactly.
    EXPECT_EQ(paths, (std::vector<std::string>{root, root + "Contents/", root + "Contents/Info.plist",
                                               root + "Contents/MacOS/", root + "Contents/MacOS/current",
                                               root + "Contents/MacOS/" + sample.executable}));

    const Entry* plist = find_entry(entries, root + "Contents/Info.plist");
    ASSERT_NE(plist, nullptr);
    EXPECT_EQ(plist->type, AE_IFREG);
    EXPECT_EQ(plist->data, test_support::sample_info_plist(sample));
    // Info.plist keeps whatever mode it has on disk.
    EXPECT_EQ(plist->permissions, permissions_on_disk(bundle / "Contents" / "Info.plist"));

    const Entry* executable = find_entry(entries, root + "Contents/MacOS/" + sample.executable);
    ASSERT_NE(executable, nullptr);
    EXPECT_EQ(executable->type, AE_IFREG);
    // The executable must carry 0755 in the archive.
    EXPECT_EQ(executable->permissions, 0755u);
    EXPECT_EQ(executable->data, test_support::read_file(bundle / "Contents" / "MacOS" / sample.executable));

    const Entry* link = find_entry(entries, root + "Contents/MacOS/current");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->type, AE_IFLNK);
    // The link target stays relative: just the executable's name.
    EXPECT_EQ(link->link_target, sample.executable);
    EXPECT_EQ(find_entry(entries, root + "Contents/")->type, AE_IFDIR);
  }

  // A bundle folder that does not exist yields an error rather than bytes.
  EXPECT_FALSE(vendor_standin::archive_bundle(folder.path() / "missing.app"));
}

// ---- the server as the hub sees it ----

class VendorStandinServer : public ::testing::Test {
 protected:
  // A failed request is recorded as a non-fatal failure and gives an empty body, so the caller's
  // later checks still run.
  std::string fetch(const std::string& path) {
    auto body = http::get(vendor_->url(path), kLimits);
    if (!body) {
      ADD_FAILURE() << path << ": " << body.error().message;
      return {};
    }
    return *body;
  }

  // The server's port, as its URLs give it.
  std::string port_text() const { return std::to_string(vendor_->port()); }

  TempFolder folder_;
  // Declared after folder_, so the server is destroyed before the folder; start_vendor throws if
  // the server cannot start.
  std::unique_ptr<Vendor> vendor_ = start_vendor();
};

TEST_F(VendorStandinServer, PublishedAppReachesTheHubAsCatalogueEntryReleaseDocumentAndSignedArtifact) {
  test_support::SampleBundle sample;
  sample.name = "Tervalune Quennet";
  const fs::path bundle = test_support::write_sample_bundle(folder_.path(), sample);
  // Published from the bundle folder, so the artifact is a tar.gz of it.
  auto published = vendor_->publish_app({.id = "quennet",
                                         .display_name = "Quennet",
                                         .bundle_name = sample.name,
                                         .version = "1.4.0",
                                         .artifact = vendor_standin::BundleFolder{bundle},
                                         .bundle_id = sample.bundle_id,
                                         .notes = "Faster start."});
  ASSERT_TRUE(published) << published.error();
  // A second application comes after the first; publishing one again replaces its entry. This
  // one names its artifact itself and asks for a migration strategy.
  const auto lumaro = vendor_->publish_app({.id = "lumaro", .display_name = "Lumaro", .bundle_name = "Lumaro",
                                            .version = "0.1.0", .artifact = vendor_standin::RawBytes{"not an archive"},
                                            .artifact_name = "Lumaro.msi",
                                            .migration_strategy = tervalune_solmere_hub::manifest::MigrationStrategy::UninstallThenInstall});
  ASSERT_TRUE(lumaro) << lumaro.error();
  EXPECT_EQ(lumaro->artifact_path, "/software/lumaro/releases/0.1.0/Lumaro.msi");
  EXPECT_THAT(lumaro->release_document, testing::HasSubstr(R"("url": ")" + vendor_->url(lumaro->artifact_path) + R"(")"));
  // Publishing the first app again leaves it first in the catalogue, as the checks below show.
  ASSERT_TRUE(vendor_->publish_app({.id = "quennet", .display_name = "Quennet", .bundle_name = sample.name,
                                    .version = "1.4.0", .artifact = vendor_standin::BundleFolder{bundle},
                                    .bundle_id = sample.bundle_id, .notes = "Faster start."}));

  // The catalogue, through the override the hub reads.
  const auto environment = vendor_->environment();
  // Exactly two variables: the trust file and the catalogue URL the hub reads.
  ASSERT_EQ(environment.size(), 2u);
  EXPECT_EQ(environment.at("SSL_CERT_FILE"), vendor_->ca_certificate().string());
  const auto body = http::get(environment.at("TRVN_HUB_MANIFEST_URL"), kLimits);
  ASSERT_TRUE(body) << body.error().message;
  // Parsed with the hub's own manifest reader.
  const auto catalogue = tervalune_solmere_hub::manifest::parse_app_manifest(*body);
  ASSERT_TRUE(catalogue) << catalogue.error().to_string();
  ASSERT_EQ(catalogue->apps.size(), 2u);
  EXPECT_EQ(catalogue->apps[1].id, "lumaro");
  ASSERT_TRUE(catalogue->apps[1].installation && catalogue->apps[1].installation->macos);
  EXPECT_EQ(catalogue->apps[1].installation->macos->migration_strategy,
            tervalune_solmere_hub::manifest::MigrationStrategy::UninstallThenInstall);
  // Only the macOS installation is given; the other platforms stay empty.
  EXPECT_FALSE(catalogue->apps[1].installation->windows || catalogue->apps[1].installation->linux);
  const auto& entry = catalogue->apps[0];
  EXPECT_EQ(entry.id, "quennet");
  EXPECT_EQ(entry.display_name, "Quennet");
  EXPECT_EQ(entry.updater_latest_json_url, vendor_->url("/software/quennet/updater/latest.json"));
  ASSERT_TRUE(entry.updater_pubkey);
  // The whole public key file in base64, which the key test above works out to 152 characters.
  EXPECT_EQ(entry.updater_pubkey->size(), 152u);
  ASSERT_TRUE(entry.detection && entry.detection->macos_identity);
  EXPECT_EQ(entry.detection->macos, sample.name);
  EXPECT_EQ(entry.detection->macos_identity->bundle_id, sample.bundle_id);
  // The first app asks for no installation strategy, so it carries none.
  EXPECT_FALSE(entry.installation);
  // The parsed catalogue must equal the server's own model of it.
  EXPECT_EQ(*catalogue, vendor_->catalogue());

  // The release document names this build's platform.
  const auto release = nlohmann::json::parse(fetch(published->release_path));
  EXPECT_EQ(release.at("version"), "1.4.0");
  EXPECT_EQ(release.at("notes"), "Faster start.");
  EXPECT_TRUE(release.at("pub_date").is_string());
  // One platform only: this build's.
  ASSERT_EQ(release.at("platforms").size(), 1u);
  const auto& platform = release.at("platforms").at(this_build_platform_key());
  const std::string artifact_url = platform.at("url");
  // The space in the bundle name is percent-encoded in the artifact URL.
  EXPECT_TRUE(artifact_url.ends_with("/Tervalune%20Quennet.app.tar.gz")) << artifact_url;

  // The artifact, fetched from the URL the document gives, verifies with the catalogue's key.
  const auto artifact = http::get(artifact_url, kLimits);
  ASSERT_TRUE(artifact) << artifact.error().message;
  // Comparing with == inside EXPECT_TRUE prints no artifact bytes on failure.
  EXPECT_TRUE(*artifact == published->artifact);
  // Both the key and the signature are decoded from base64 back into the files minisign reads.
  EXPECT_EQ(minisign_verify(folder_.path() / "check", from_base64(*entry.updater_pubkey), *artifact,
                            from_base64(platform.at("signature"))),
            0);
  const auto entries = read_archive(*artifact);
  const Entry* plist = find_entry(entries, sample.name + ".app/Contents/Info.plist");
  ASSERT_NE(plist, nullptr);
  EXPECT_EQ(plist->data, test_support::sample_info_plist(sample));
  const Entry* executable = find_entry(entries, sample.name + ".app/Contents/MacOS/" + sample.executable);
  ASSERT_NE(executable, nullptr);
  // All three execute bits must be set; the rest of the mode is not checked.
  EXPECT_EQ(executable->permissions & 0111, 0111u);

  // The log shows what was fetched, with the request headers.
  EXPECT_EQ(vendor_->request_count(std::string(Vendor::kCataloguePath)), 1u);
  EXPECT_EQ(vendor_->request_count(published->release_path), 1u);
  const auto artifact_requests = vendor_->requests(published->artifact_path);
  ASSERT_EQ(artifact_requests.size(), 1u);
  EXPECT_EQ(artifact_requests[0].method, "GET");
  // The header is looked up in upper case; the Host header names localhost and the server's port.
  EXPECT_EQ(artifact_requests[0].header("HOST"), "localhost:" + port_text());
  EXPECT_EQ(vendor_->requests().size(), 3u);
}

TEST_F(VendorStandinServer, HubReleaseDocumentCarriesBothSignatureForms) {
  for (const SignatureForm form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    // The hub's release path is fixed, so each pass replaces the previous document at the same
    // place.
    auto published = vendor_->publish_hub({.version = "0.6.0",
                                           .artifact = vendor_standin::RawBytes{std::string("hub update\0bytes", 16)},
                                           .signature_form = form});
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(published->release_path, Vendor::kHubReleasePath);
    const auto release = nlohmann::json::parse(fetch(std::string(Vendor::kHubReleasePath)));
    EXPECT_EQ(release.at("version"), "0.6.0");
    // Without notes, the document has no notes field at all.
    EXPECT_FALSE(release.contains("notes"));
    const auto& platform = release.at("platforms").at(this_build_platform_key());
    const auto artifact = http::get(platform.at("url").get<std::string>(), kLimits);
    ASSERT_TRUE(artifact) << artifact.error().message;
    EXPECT_EQ(*artifact, std::string("hub update\0bytes", 16));
    // The hub's artifact is signed with the server's own signing key.
    EXPECT_EQ(minisign_verify(folder_.path(), vendor_->signing_key().public_key_file(), *artifact,
                              from_base64(platform.at("signature"))),
              0);
  }
}

// ---- answer modes ----

struct Seen {
  std::string body;
  std::size_t pieces = 0;
  // One entry per piece: the body length the client announced with it, or nothing.
  std::vector<std::optional<std::uint64_t>> totals;
  std::chrono::steady_clock::time_point asked;        // when the request was made
  std::chrono::steady_clock::time_point first, last;  // arrival of the first and the last piece
};

http::BodyReceiver keep_into(Seen& seen) {
  // The receiver holds seen by reference, so seen must outlive the request. pieces++ == 0 is true
  // only on the first call, which sets first. It always asks for more.
  return [&seen](std::string_view piece, const http::Progress& progress) {
    seen.body += piece;
    seen.last = std::chrono::steady_clock::now();
    if (seen.pieces++ == 0) seen.first = seen.last;
    seen.totals.push_back(progress.total);
    return http::Flow::Continue;
  };
}

std::string patterned(std::size_t size) {
  std::string body(size, '\0');
  // The i/251 term shifts the pattern every 251 bytes, so it does not repeat every 256: byte 0 is
  // 0, but byte 256 is (1792 + 1) mod 256 = 1.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7u + i / 251u) & 0xFF);
  return body;
}

// One answer mode and what the hub's streaming client must make of it. The cases below give the
// fields in order, so a case that stops before min_spread waits for nothing.
struct ModeCase {
  const char* name;
  vendor_standin::Response response;
  std::optional<http::Error::Kind> error;  // nothing: the request succeeds
  long status;                             // the final status, or the status of an HttpStatus error
  std::size_t min_pieces;                  // a success arrives in at least this many pieces
  bool announces_total;                    // every piece of a success carries the body's length
  // The least time between the request and the last piece: the server's pauses added up. Counted
  // from the request rather than the first piece, which a busy machine may hand the client late.
  std::chrono::milliseconds min_spread{0};
};

class VendorStandinModes : public VendorStandinServer, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(VendorStandinModes, BodyArrivesAsTheModeSays) {
  const ModeCase& c = GetParam();
  // The answer for /m is set before the request is made.
  vendor_->set_response("/m", c.response);
  Seen seen;
  seen.asked = std::chrono::steady_clock::now();
  const auto result = http::get_streamed(vendor_->url("/m"), kLimits, keep_into(seen));
  EXPECT_EQ(vendor_->request_count("/m"), 1u);
  if (c.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.error) << result.error().message;
    EXPECT_EQ(result.error().status, c.status);
    // A failure may still hand over part of the body; what arrived must be a strict prefix of the
    // answer.
    EXPECT_LT(seen.body.size(), c.response.body.size());
    EXPECT_TRUE(c.response.body.starts_with(seen.body));
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, c.status);
  EXPECT_TRUE(seen.body == c.response.body);
  EXPECT_GE(seen.pieces, c.min_pieces);
  // Only modes that pause are timed.
  if (c.min_spread > std::chrono::milliseconds::zero()) {
    EXPECT_GE(seen.last - seen.asked, c.min_spread);
  }
  // With announces_total each piece must carry the full body size; otherwise each must carry none.
  for (const auto& total : seen.totals) {
    EXPECT_EQ(total, c.announces_total ? std::optional<std::uint64_t>(c.response.body.size()) : std::nullopt);
  }
}

using vendor_standin::Response;
// slow_drip sends 5,000 bytes in 1,000-byte pieces every 40 ms, and the case asks for at least 4 ×
// 40 = 160 ms. stalled sends 20,000 bytes, pauses 300 ms and sends the rest. cut_short closes
// after 20,000 of 50,000 bytes, which gives a transport error with status 0.
INSTANTIATE_TEST_SUITE_P(
    VendorStandin, VendorStandinModes,
    ::testing::Values(
        ModeCase{"all_at_once", Response{.body = patterned(100'000)}, std::nullopt, 200, 1, true},
        ModeCase{"not_found", Response{.status = 404, .body = "gone"}, http::Error::Kind::HttpStatus, 404, 0, false},
        ModeCase{"server_error", Response{.status = 500, .body = "broken"}, http::Error::Kind::HttpStatus, 500, 0, false},
        ModeCase{"no_content", Response{.status = 204}, std::nullopt, 204, 0, false},
        ModeCase{"chunked", Response{.body = patterned(100'000), .delivery = vendor_standin::Chunked{}}, std::nullopt,
                 200, 2, false},
        ModeCase{"slow_drip",
                 Response{.body = patterned(5'000), .delivery = vendor_standin::Drip{.piece_bytes = 1'000, .interval = 40ms}},
                 std::nullopt, 200, 3, true, 4 * 40ms},
        ModeCase{"cut_short", Response{.body = patterned(50'000), .delivery = vendor_standin::CutShort{.sent_bytes = 20'000}},
                 http::Error::Kind::Transport, 0, 0, false},
        ModeCase{"stalled",
                 Response{.body = patterned(50'000), .delivery = vendor_standin::Stall{.sent_bytes = 20'000, .pause = 300ms}},
                 std::nullopt, 200, 2, true, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VendorStandinServer, FixedAnswerCarriesItsHeadersAndTheLogKeepsTheRequestHeaders) {
  vendor_->set_response("/h", Response{.status = 203,
                                       .body = "{}",
                                       .content_type = "application/json",
                                       .headers = {{"Cache-Control", "no-store"}, {"X-Release-Channel", "beta"}}});
  // Another client, verifying the server against the CA file alone.
  httplib::SSLClient client("localhost", vendor_->port());
  client.set_ca_cert_path(vendor_->ca_certificate().c_str());
  client.enable_server_certificate_verification(true);
  // The custom request header must show up in the log.
  const auto answer = client.Get("/h", httplib::Headers{{"X-Probe", "42"}});
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 203);
  EXPECT_EQ(answer->body, "{}");
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(answer->get_header_value("X-Release-Channel"), "beta");

  const auto logged = vendor_->requests("/h");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].path, "/h");
  // Log lookups ignore the case of header names; a header that was never sent gives nullopt.
  EXPECT_EQ(logged[0].header("x-probe"), "42");
  EXPECT_EQ(logged[0].header("X-Absent"), std::nullopt);
}

TEST_F(VendorStandinServer, UnknownPathIsNotFound) {
  const auto result = http::get(vendor_->url("/nothing/here"), kLimits);
  ASSERT_FALSE(result.has_value());
  // A path without a set answer gets 404, and the request is still logged.
  EXPECT_EQ(result.error().status, 404);
  EXPECT_EQ(vendor_->request_count("/nothing/here"), 1u);
}

TEST_F(VendorStandinServer, HeldResponseWaitsUntilReleased) {
  vendor_->set_response("/held", Response{.body = "at last", .held = true});
  auto answer = std::async(std::launch::async, [&] { return http::get(vendor_->url("/held"), kLimits); });
  // Waiting until the server has the request means that from here on only holding can delay the
  // answer.
  ASSERT_TRUE(vendor_->wait_for_requests("/held", 1, 10s));
  // 200 ms with no answer counts as held.
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout) << "answered before the release";
  vendor_->release("/held");
  const auto result = answer.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "at last");
  // Once released, later requests are not held.
  EXPECT_EQ(http::get(vendor_->url("/held"), kLimits).value_or(""), "at last");
}

TEST_F(VendorStandinServer, EndingTheVendorLetsHeldAndDrippingRequestsGo) {
  vendor_->set_response("/held", Response{.body = "never", .held = true});
  vendor_->set_response("/drip", Response{.body = patterned(1'000'000),
                                          .delivery = vendor_standin::Drip{.piece_bytes = 10, .interval = 1s}});
  auto held = std::async(std::launch::async, [&] { return http::get(vendor_->url("/held"), kLimits); });
  auto drip = std::async(std::launch::async, [&] { return http::get(vendor_->url("/drip"), kLimits); });
  ASSERT_TRUE(vendor_->wait_for_requests("/held", 1, 10s));
  ASSERT_TRUE(vendor_->wait_for_requests("/drip", 1, 10s));
  // Destroys the server while both requests are in progress.
  vendor_.reset();
  const auto held_result = held.get();
  ASSERT_FALSE(held_result.has_value());
  EXPECT_EQ(held_result.error().status, 503);
  const auto drip_result = drip.get();
  ASSERT_FALSE(drip_result.has_value());
  EXPECT_EQ(drip_result.error().kind, http::Error::Kind::Transport) << drip_result.error().message;
}

// ---- trust ----

TEST_F(VendorStandinServer, OneTrustFileServesTheStandInTheTestServersAndChildProcesses) {
  // The other loopback servers of the tests use the same authority, so both are trusted here.
  test_support::TlsTestServer other;
  other.server().Get("/c", [](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
  other.start();
  // value_or gives "refused" when the request fails, so any trust failure shows as a mismatch.
  EXPECT_EQ(http::get(other.url("/c"), kLimits).value_or("refused"), "other");
  vendor_->set_response("/c", Response{.body = "vendor"});
  EXPECT_EQ(http::get(vendor_->url("/c"), kLimits).value_or("refused"), "vendor");
  // EXPECT_EQ compares the pointer from getenv with the std::string by content.
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), vendor_->ca_certificate().string());

  // A child process verifies the server with the environment it is given, and not without it.
  const std::string port = port_text();
  const auto child_verifies = [&](const std::string& trust_file) {
    // env -u SSL_CERT_DIR removes the certificate folder so only the given file can supply trust.
    // -verify_return_error makes openssl exit nonzero when verification fails, and
    // -verify_hostname requires the certificate to name localhost.
    const std::string command = "env -u SSL_CERT_DIR SSL_CERT_FILE=" + quoted(fs::path(trust_file)) +
                                " openssl s_client -connect 127.0.0.1:" + port +
                                " -servername localhost -verify_hostname localhost -verify_return_error"
                                " </dev/null >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  EXPECT_TRUE(child_verifies(vendor_->environment().at("SSL_CERT_FILE")));
  // /dev/null holds no certificates, so the same connection must fail.
  EXPECT_FALSE(child_verifies("/dev/null"));
}

}  // namespace
