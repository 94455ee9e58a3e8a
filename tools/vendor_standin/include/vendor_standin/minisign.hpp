// Minisign signing with a key pair made at run time (libsodium). The secret key lives in
// memory only unless a caller writes out secret_key_file() (the demo keeps its key so that
// what it published stays valid from one run to the next).
//
// Forms produced:
// - public-key file: "untrusted comment: minisign public key <KEY ID>\n" + base64("Ed" ||
//   key id || public key) + "\n", where <KEY ID> is the 8-byte key id read as a little-endian
//   number in upper-case hex without leading zeros, as minisign prints it;
// - signature file: an untrusted comment line, base64(algorithm || key id || signature), a
//   "trusted comment: " line and base64(global signature), each line ended by a line feed.
//   Algorithm "ED" signs BLAKE2b-512 of the data (prehashed), "Ed" the data itself (legacy);
//   the global signature signs the signature followed by the trusted comment's text;
// - secret-key file: "untrusted comment: ...\n" + base64("Ed" || kdf "\0\0" (no password) ||
//   "B2" || salt (32) || opslimit (8) || memlimit (8) || key id || secret key (64) ||
//   BLAKE2b-256 of "Ed" || key id || secret key) + "\n": minisign's own passwordless form, so
//   `minisign -S -s <file>` signs with it.
// The catalogue's "updater_pubkey" and a release document's "signature" hold the base64 of
// the whole file text (standard alphabet, with padding).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vendor_standin {

enum class SignatureForm : std::uint8_t { Prehashed, Legacy };

class SigningKey {
 public:
  // A fresh key pair with a random key id.
  static std::expected<SigningKey, std::string> generate();
  // The key a passwordless minisign secret-key file holds (one written by secret_key_file(),
  // or by `minisign -G -W`).
  static std::expected<SigningKey, std::string> from_secret_key_file(std::string_view text);

  // The text of a passwordless minisign secret-key file for this key. Whoever writes it keeps
  // it private (mode 0600).
  std::string secret_key_file() const;

  // The key id as minisign prints it: 16 upper-case hex digits.
  std::string key_id_hex() const;
  // The text of the public-key file.
  std::string public_key_file() const;
  // base64 of public_key_file(): 152 characters.
  std::string public_key_base64() const;

  // The text of the signature file for `data`.
  std::string sign(std::string_view data, SignatureForm form, std::string_view trusted_comment) const;
  // The same with a trusted comment of minisign's usual form ("timestamp:<seconds>\tfile:artifact").
  std::string sign(std::string_view data, SignatureForm form = SignatureForm::Prehashed) const;

 private:
  SigningKey() = default;
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace vendor_standin
