#include "vendor_standin/minisign.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace vendor_standin {
namespace {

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

std::string blake2b_512(std::string_view data) {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  return std::string(as_text(digest.data(), digest.size()));
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::expected<SigningKey, std::string> SigningKey::generate() {
  if (sodium_init() < 0) return std::unexpected("libsodium could not be initialised");
  SigningKey key;
  randombytes_buf(key.key_id_.data(), key.key_id_.size());
  if (crypto_sign_keypair(key.public_key_.data(), key.secret_key_.data()) != 0) {
    return std::unexpected("libsodium could not make a key pair");
  }
  return key;
}

std::string SigningKey::key_id_hex() const {
  std::uint64_t number = 0;
  for (std::size_t i = key_id_.size(); i-- > 0;) number = (number << 8) | key_id_[i];
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(number));
  return text;
}

std::string SigningKey::public_key_file() const {
  const std::string line = std::string("Ed") + std::string(as_text(key_id_.data(), key_id_.size())) +
                           std::string(as_text(public_key_.data(), public_key_.size()));
  return "untrusted comment: minisign public key " + key_id_hex() + "\n" + base64(line) + "\n";
}

std::string SigningKey::public_key_base64() const { return base64(public_key_file()); }

std::string SigningKey::sign(std::string_view data, SignatureForm form, std::string_view trusted_comment) const {
  const bool prehashed = form == SignatureForm::Prehashed;
  const std::string signature = prehashed ? ed25519(blake2b_512(data), secret_key_) : ed25519(data, secret_key_);
  const std::string signature_line =
      std::string(prehashed ? "ED" : "Ed") + std::string(as_text(key_id_.data(), key_id_.size())) + signature;
  const std::string global = ed25519(signature + std::string(trusted_comment), secret_key_);
  return "untrusted comment: signature from minisign secret key\n" + base64(signature_line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

std::string SigningKey::sign(std::string_view data, SignatureForm form) const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return sign(data, form, "timestamp:" + std::to_string(seconds) + "\tfile:artifact");
}

}  // namespace vendor_standin
