/*
 * Makes and reads minisign-compatible Ed25519 keys and signs data in minisign's text format, using
 * libsodium for keys, hashing and base64. A SigningKey holds a key id, a secret key and the
 * matching public key. generate draws these at random, and from_secret_key_file recovers them from
 * an unencrypted secret-key file. secret_key_file and public_key_file write them back in the same
 * layout. sign produces the signature line plus a trusted comment whose global signature covers
 * the data signature and the comment together.
 */
#include "vendor_standin/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace vendor_standin {
namespace {

// ed25519's 64-byte key parameter and the layouts below assume these libsodium sizes; a mismatch
// fails the build.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == 64);

std::string_view as_text(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// Ed25519 over `message`, detached.
std::string ed25519(std::string_view message, const std::array<unsigned char, 64>& secret_key) {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  return std::string(as_text(signature.data(), signature.size()));
}

// An unkeyed 64-byte BLAKE2b digest, which the prehashed form signs in place of the data.
std::string blake2b_512(std::string_view data) {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return std::string(as_text(digest.data(), digest.size()));
}

// The fields of a secret-key file's payload, in order, and their sizes.
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kSaltBytes = 32;
constexpr std::size_t kLimitBytes = 8;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kSecretKeyBytes = 64;
constexpr std::size_t kChecksumBytes = 32;
// Three two-byte algorithm fields, the salt and two limits precede the key id: 3×2 + 32 + 2×8 =
// 54, and the whole payload is 54 + 8 + 64 + 32 = 158 bytes.
constexpr std::size_t kKeyIdOffset = 3 * kAlgorithmBytes + kSaltBytes + 2 * kLimitBytes;
constexpr std::size_t kSecretKeyPayloadBytes = kKeyIdOffset + kKeyIdBytes + kSecretKeyBytes + kChecksumBytes;

// BLAKE2b-256 of "Ed" || key id || secret key: what minisign checks a secret key against.
std::string secret_key_checksum(std::string_view key_id, std::string_view secret_key) {
  // The hashed message is 2 + 8 + 64 = 74 bytes, digested to 32.
  const std::string message = "Ed" + std::string(key_id) + std::string(secret_key);
  std::array<unsigned char, kChecksumBytes> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  return std::string(as_text(digest.data(), digest.size()));
}

std::expected<std::string, std::string> from_base64(std::string_view text) {
  // Decoded bytes never outnumber the text, so text.size() always suffices; the buffer is trimmed
  // to the decoded length. No characters are ignored, so whitespace such as a trailing \r makes
  // decoding fail.
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected("the secret key is not base64");
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::string base64(std::string_view bytes) {
  // ENCODED_LEN counts the NUL that sodium_bin2base64 writes: 6 bytes give 8 characters plus 1, so
  // 9.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::expected<SigningKey, std::string> SigningKey::generate() {
  if (sodium_init() < 0) return std::unexpected("libsodium could not be initialised");
  SigningKey key;
  // The key id is 8 random bytes drawn separately from the key pair.
  randombytes_buf(key.key_id_.data(), key.key_id_.size());
  if (crypto_sign_keypair(key.public_key_.data(), key.secret_key_.data()) != 0) {
    return std::unexpected("libsodium could not make a key pair");
  }
  return key;
}

// Decodes the first line after the "untrusted comment:" line, which must end in a newline. Only
// the 158-byte layout with the six-byte prefix that secret_key_file writes is accepted. The public
// key is derived from the secret key, not read.
std::expected<SigningKey, std::string> SigningKey::from_secret_key_file(std::string_view text) {
  if (sodium_init() < 0) return std::unexpected("libsodium could not be initialised");
  const auto first_end = text.find('\n');
  if (!text.starts_with("untrusted comment:") || first_end == std::string_view::npos) {
    return std::unexpected("not a minisign secret-key file");
  }
  std::string_view line = text.substr(first_end + 1);
  // Without a second newline, find returns npos and the rest of the text is the line.
  line = line.substr(0, line.find('\n'));
  auto payload = from_base64(line);
  if (!payload) return std::unexpected(payload.error());
  if (payload->size() != kSecretKeyPayloadBytes || !payload->starts_with(std::string_view("Ed\0\0B2", 6))) {
    return std::unexpected("not a passwordless minisign Ed25519 secret key");
  }
  const std::string_view bytes = *payload;
  const std::string_view key_id = bytes.substr(kKeyIdOffset, kKeyIdBytes);
  const std::string_view secret_key = bytes.substr(kKeyIdOffset + kKeyIdBytes, kSecretKeyBytes);
  const std::string_view checksum = bytes.substr(kKeyIdOffset + kKeyIdBytes + kSecretKeyBytes);
  // minisign leaves the checksum of a passwordless key zero.
  if (checksum != secret_key_checksum(key_id, secret_key) && checksum != std::string(kChecksumBytes, '\0')) {
    return std::unexpected("the secret key does not match its checksum");
  }
  SigningKey key;
  std::copy(key_id.begin(), key_id.end(), key.key_id_.begin());
  std::copy(secret_key.begin(), secret_key.end(), key.secret_key_.begin());
  // libsodium's 64-byte secret key carries the public key in its second half, which this extracts.
  crypto_sign_ed25519_sk_to_pk(key.public_key_.data(), key.secret_key_.data());
  return key;
}

std::string SigningKey::secret_key_file() const {
  const std::string key_id(as_text(key_id_.data(), key_id_.size()));
  const std::string secret_key(as_text(secret_key_.data(), secret_key_.size()));
  std::string payload("Ed\0\0B2", 6);
  // Salt and both limits stay zero; the real checksum lets from_secret_key_file read the file
  // back.
  payload.append(kSaltBytes + 2 * kLimitBytes, '\0');
  payload += key_id + secret_key + secret_key_checksum(key_id, secret_key);
  return "untrusted comment: minisign secret key " + key_id_hex() + "\n" + base64(payload) + "\n";
}

std::string SigningKey::key_id_hex() const {
  std::uint64_t number = 0;
  // Bytes are taken last to first, so the id reads as little-endian: {01, 02, 0, …} becomes 0x201.
  for (std::size_t i = key_id_.size(); i-- > 0;) number = (number << 8) | key_id_[i];
  // Without leading zeros, as the minisign command prints it.
  char text[17];
  // 17 chars hold 16 hex digits plus the NUL.
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(number));
  return text;
}

// "Ed", the 8-byte id and the 32-byte public key: 42 bytes before base64.
std::string SigningKey::public_key_file() const {
  const std::string line = std::string("Ed") + std::string(as_text(key_id_.data(), key_id_.size())) +
                           std::string(as_text(public_key_.data(), public_key_.size()));
  return "untrusted comment: minisign public key " + key_id_hex() + "\n" + base64(line) + "\n";
}

// Base64 of the entire public-key file text, comment line included.
std::string SigningKey::public_key_base64() const { return base64(public_key_file()); }

// The prehashed form signs the BLAKE2b-512 digest and tags the line "ED", while the plain form
// signs the data under "Ed". The global signature covers the 64-byte signature followed by the
// trusted comment, so neither can change alone. The comment is written as one line, so it must
// hold no newline.
std::string SigningKey::sign(std::string_view data, SignatureForm form, std::string_view trusted_comment) const {
  const bool prehashed = form == SignatureForm::Prehashed;
  const std::string signature = prehashed ? ed25519(blake2b_512(data), secret_key_) : ed25519(data, secret_key_);
  const std::string signature_line =
      std::string(prehashed ? "ED" : "Ed") + std::string(as_text(key_id_.data(), key_id_.size())) + signature;
  const std::string global = ed25519(signature + std::string(trusted_comment), secret_key_);
  return "untrusted comment: signature from minisign secret key\n" + base64(signature_line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

// The trusted comment records the current Unix time in seconds and the fixed name "artifact".
std::string SigningKey::sign(std::string_view data, SignatureForm form) const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return sign(data, form, "timestamp:" + std::to_string(seconds) + "\tfile:artifact");
}

}  // namespace vendor_standin
