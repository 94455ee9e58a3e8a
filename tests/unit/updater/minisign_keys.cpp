/*
 * Makes minisign key pairs and signatures for tests by running the minisign command on files in
 * temporary folders. It hands the resulting files back as base64 text, using libsodium's original
 * base64 variant in both directions. A MinisignKey keeps its folder for its whole life, so sign()
 * can reuse the secret key file that the constructor wrote there, while each signature gets a
 * folder of its own. Any command that fails throws.
 */
#include "minisign_keys.hpp"

#include <cstdlib>
#include <stdexcept>

#include <sodium.h>

namespace updater_test {
namespace {

void run(const std::string& command) {
  // Standard input comes from /dev/null so the command cannot sit waiting for an answer; its
  // output is dropped and only a nonzero exit status counts.
  if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

MinisignKey::MinisignKey() {
  const auto pub = folder_.path() / "key.pub";
  const auto sec = folder_.path() / "key.sec";
  // -W writes the secret key unencrypted, which lets sign() use it without a password.
  run("minisign -G -W -p " + quoted(pub) + " -s " + quoted(sec));
  pubkey_ = to_base64(test_support::read_file(pub));
}

std::string MinisignKey::sign(std::string_view bytes, SignatureForm form) const {
  test_support::TempFolder work;
  const auto data = work.path() / "artifact";
  const auto signature = work.path() / "artifact.minisig";
  test_support::write_file(data, bytes);
  run(std::string("minisign -S") + (form == SignatureForm::Legacy ? " -l" : "") + " -s " +
      quoted(folder_.path() / "key.sec") + " -x " + quoted(signature) + " -m " + quoted(data));
  return to_base64(test_support::read_file(signature));
}

std::string to_base64(std::string_view bytes) {
  // The libsodium length includes a terminating NUL: 3 bytes give 4 characters plus the NUL, a
  // buffer of 5 that is cut back to 4 below.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string from_base64(std::string_view text) {
  // Base64 never decodes to more bytes than it has characters, so the text's size is enough room;
  // length reports how many were written.
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64");
  }
  bytes.resize(length);
  return bytes;
}

std::vector<std::uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace updater_test
