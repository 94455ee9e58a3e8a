// Minisign key pairs and signatures made with the real minisign command in a throw-away
// folder, handed over the way release documents and settings carry them: base64 of the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"

namespace updater_test {

enum class SignatureForm { Prehashed, Legacy };

class MinisignKey {
 public:
  MinisignKey();  // a new unencrypted key pair; throws when minisign fails

  // Base64 text of the public-key file.
  const std::string& pubkey() const { return pubkey_; }
  // Base64 text of the signature file minisign writes for `bytes`.
  std::string sign(std::string_view bytes, SignatureForm form = SignatureForm::Prehashed) const;

 private:
  test_support::TempFolder folder_;
  std::string pubkey_;
};

std::string to_base64(std::string_view bytes);
std::string from_base64(std::string_view text);  // throws when it is not base64

std::vector<std::uint8_t> as_bytes(std::string_view text);

}  // namespace updater_test
