// Minisign signatures checked with libsodium: the public-key file, the signature file with its
// trusted comment, and both the prehashed and the legacy signature forms.
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "internal.hpp"

namespace framework::updater {
namespace {

// These are the sizes of the leading fields of a decoded key or signature line: the algorithm tag,
// then the key id, then the key or signature bytes.
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The key tag and the legacy signature tag are the same text and only the prehashed tag differs,
// so a signature's form is told apart by these two bytes alone.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";  // Ed25519 over BLAKE2b-512 of the data
constexpr std::string_view kLegacyAlgorithm = "Ed";     // Ed25519 over the data itself

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  // read_signature always overwrites this from the algorithm tag, so the default never decides the
  // form of a signature that was read.
  bool prehashed = true;
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  // This signs the signature bytes followed by the trusted comment text; see
  // trusted_comment_verifies.
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

Error signature_error(std::string message) { return Error{Error::Kind::Signature, std::move(message)}; }

// sodium_init runs once, on the first call, and its outcome is kept for every later call.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Base64 decodes to fewer bytes than its text has characters, so a buffer the size of the text
  // always suffices. It is then shrunk to the decoded length.
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The file's lines: line feeds or CR LF, the last line with or without its line end.
std::vector<std::string_view> lines_of(std::string_view file) {
  std::vector<std::string_view> lines;
  // A final line end adds no empty line: "a\nb\n" gives two lines, while "a\n\nb" gives three, the
  // middle one empty.
  while (!file.empty()) {
    const std::size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
  }
  return lines;
}

// A file given as base64 text, split into exactly `count` lines.
std::expected<std::vector<std::string_view>, Error> file_lines(std::string_view base64, std::string& file,
                                                                std::size_t count, std::string_view what) {
  auto decoded = decode_base64(base64);
  if (!decoded) return std::unexpected(signature_error(fmt::format("the {} is not valid base64 text", what)));
  // The returned views point into `file`, so the caller must keep that string alive for as long as
  // it reads the lines.
  file = std::move(*decoded);
  auto lines = lines_of(file);
  if (lines.size() != count) {
    return std::unexpected(
        signature_error(fmt::format("the {} has {} lines instead of {}", what, lines.size(), count)));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(signature_error(fmt::format("the {} does not start with an untrusted comment", what)));
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // This copies exactly N bytes. Every caller has already checked the decoded line's length, so
  // `bytes` holds at least N.
  std::memcpy(out.data(), bytes.data(), N);
}

std::expected<PublicKey, Error> read_public_key(std::string_view base64) {
  std::string file;
  auto lines = file_lines(base64, file, 2, "public key");
  if (!lines) return std::unexpected(std::move(lines).error());
  const auto key_line = decode_base64((*lines)[1]);
  // The line is 2 tag bytes plus 8 key id bytes plus 32 Ed25519 key bytes, 42 bytes in all.
  constexpr std::size_t kSize = kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
  if (!key_line || key_line->size() != kSize) {
    return std::unexpected(signature_error("the public key's key line is not a minisign key"));
  }
  if (std::string_view(*key_line).substr(0, kAlgorithmBytes) != kKeyAlgorithm) {
    return std::unexpected(signature_error("the public key is not an Ed25519 minisign key"));
  }
  PublicKey key;
  copy_into(key.key_id, std::string_view(*key_line).substr(kAlgorithmBytes, kKeyIdBytes));
  // This is the rest of the line after the tag and the key id. It is exactly the key's size
  // because the total length was checked above.
  copy_into(key.key, std::string_view(*key_line).substr(kAlgorithmBytes + kKeyIdBytes));
  return key;
}

std::expected<Signature, Error> read_signature(std::string_view base64) {
  std::string file;
  auto lines = file_lines(base64, file, 4, "signature");
  if (!lines) return std::unexpected(std::move(lines).error());

  const auto signature_line = decode_base64((*lines)[1]);
  // The line is 2 + 8 + 64 = 74 bytes for an Ed25519 signature.
  constexpr std::size_t kSize = kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES;
  if (!signature_line || signature_line->size() != kSize) {
    return std::unexpected(signature_error("the signature's signature line is not a minisign signature"));
  }
  const std::string_view line(*signature_line);
  Signature signature;
  const std::string_view algorithm = line.substr(0, kAlgorithmBytes);
  if (algorithm != kPrehashedAlgorithm && algorithm != kLegacyAlgorithm) {
    return std::unexpected(signature_error("the signature uses an unknown algorithm"));
  }
  signature.prehashed = algorithm == kPrehashedAlgorithm;
  copy_into(signature.key_id, line.substr(kAlgorithmBytes, kKeyIdBytes));
  copy_into(signature.signature, line.substr(kAlgorithmBytes + kKeyIdBytes));

  // The third line is the trusted comment, kept as text without its prefix; the fourth line is
  // that comment's signature.
  if (!(*lines)[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(signature_error("the signature has no trusted comment"));
  }
  signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  const auto global = decode_base64((*lines)[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(signature_error("the signature's trusted-comment signature is not an Ed25519 signature"));
  }
  copy_into(signature.global_signature, *global);
  return signature;
}

// Key ids as minisign prints them: the little-endian number in upper-case hexadecimal.
std::string key_id_text(const KeyId& id) {
  std::uint64_t number = 0;
  // The bytes are read from last to first, so the first byte is the least significant. For example
  // {0x34, 0x12, 0, …} gives "1234", with no leading zeros.
  for (std::size_t i = kKeyIdBytes; i-- > 0;) number = (number << 8) | id[i];
  return fmt::format("{:X}", number);
}

bool ed25519_verifies(const std::array<std::uint8_t, crypto_sign_BYTES>& signature, const std::uint8_t* message,
                      std::size_t length, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message, length, key.key.data()) == 0;
}

bool trusted_comment_verifies(const Signature& signature, const PublicKey& key) {
  // The signed text is the 64 signature bytes followed by the comment, which binds the comment to
  // this exact data signature.
  std::vector<std::uint8_t> signed_text(signature.signature.begin(), signature.signature.end());
  signed_text.insert(signed_text.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return ed25519_verifies(signature.global_signature, signed_text.data(), signed_text.size(), key);
}

struct KeyAndSignature {
  PublicKey key;
  Signature signature;
};

std::expected<KeyAndSignature, Error> read_key_and_signature(std::string_view pubkey_base64,
                                                             std::string_view signature_base64) {
  // Errors come in a fixed order: the library start, then the key, then the signature. A bad key
  // therefore hides a bad signature.
  if (!sodium_ready()) return std::unexpected(signature_error("the signature library could not be started"));
  auto key = read_public_key(pubkey_base64);
  if (!key) return std::unexpected(std::move(key).error());
  auto signature = read_signature(signature_base64);
  if (!signature) return std::unexpected(std::move(signature).error());
  return KeyAndSignature{*key, std::move(*signature)};
}

}  // namespace

namespace detail {

struct SignatureCheck::State {
  // This holds either the parsed key and signature or the first reading error, which finish()
  // reports.
  std::expected<KeyAndSignature, Error> read;
  crypto_generichash_state digest_state{};
  bool prehashed = false;
};

SignatureCheck::SignatureCheck(std::string_view pubkey_base64, std::string_view signature_base64)
    : state_(std::make_unique<State>(State{read_key_and_signature(pubkey_base64, signature_base64)})) {
  // Hashing starts only for a prehashed signature that was read without error. Otherwise add()
  // does nothing, and finish() either uses `whole` or returns the stored error.
  state_->prehashed = state_->read && state_->read->signature.prehashed;
  // This is unkeyed BLAKE2b with its largest digest, 64 bytes.
  if (state_->prehashed) crypto_generichash_init(&state_->digest_state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

SignatureCheck::~SignatureCheck() = default;
SignatureCheck::SignatureCheck(SignatureCheck&&) noexcept = default;
SignatureCheck& SignatureCheck::operator=(SignatureCheck&&) noexcept = default;

void SignatureCheck::add(std::span<const std::uint8_t> piece) {
  // A legacy signature is checked over `whole` at finish(), so pieces are hashed only for the
  // prehashed form.
  if (state_->prehashed) crypto_generichash_update(&state_->digest_state, piece.data(), piece.size());
}

std::expected<void, Error> SignatureCheck::finish(std::span<const std::uint8_t> whole) {
  if (!state_->read) return std::unexpected(state_->read.error());
  const auto& [key, signature] = *state_->read;
  // The key id is compared first, so a signature made by another key is reported as such, not as
  // bytes that fail to verify.
  if (signature.key_id != key.key_id) {
    return std::unexpected(signature_error(fmt::format("the signature was made with key {}, not with the public key {}",
                                                       key_id_text(signature.key_id), key_id_text(key.key_id))));
  }
  bool data_verified = false;
  if (state_->prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // The digest covers every piece added, in order; `whole` is not read on this path.
    crypto_generichash_final(&state_->digest_state, digest.data(), digest.size());
    data_verified = ed25519_verifies(signature.signature, digest.data(), digest.size(), key);
  } else {
    data_verified = ed25519_verifies(signature.signature, whole.data(), whole.size(), key);
  }
  if (!data_verified) {
    return std::unexpected(signature_error("the signature does not verify: the bytes are not the ones signed"));
  }
  // The trusted comment is checked only after the data verifies, so its error appears only for an
  // otherwise good signature.
  if (!trusted_comment_verifies(signature, key)) {
    return std::unexpected(signature_error("the signature's trusted comment does not verify"));
  }
  return {};
}

}  // namespace detail

std::expected<void, Error> verify_signature(std::span<const std::uint8_t> bytes, std::string_view pubkey_base64,
                                            std::string_view signature_base64) {
  // The whole body goes in as one piece and the same body goes to finish, so this path and the
  // streaming one give the same verdict for the same input.
  detail::SignatureCheck check(pubkey_base64, signature_base64);
  check.add(bytes);
  return check.finish(bytes);
}

}  // namespace framework::updater
