/*
 * Recognises artifacts by fixed leading byte signatures. Each test compares a prefix of the buffer
 * with a constant array. bare_installer_kind tries the installer signatures in a fixed order and
 * stops at the first match. A buffer shorter than a signature never matches it.
 */
#include "magic.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tervalune_solmere_hub::operations::artifact {
namespace {

using state::schema::InstallerKind;

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& magic) {
  // The length check comes first, so std::equal never reads past a buffer shorter than the
  // signature.
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

constexpr std::array<std::uint8_t, 8> kCompoundFile{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::array<std::uint8_t, 2> kMz{'M', 'Z'};
constexpr std::array<std::uint8_t, 8> kAr{'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
constexpr std::array<std::uint8_t, 4> kRpm{0xED, 0xAB, 0xEE, 0xDB};
constexpr std::array<std::uint8_t, 4> kElf{0x7F, 'E', 'L', 'F'};
constexpr std::array<std::uint8_t, 2> kGzip{0x1F, 0x8B};
constexpr std::array<std::uint8_t, 4> kZipLocalHeader{'P', 'K', 0x03, 0x04};
constexpr std::array<std::uint8_t, 4> kZipEndRecord{'P', 'K', 0x05, 0x06};

// An ar archive is a Debian package when its first member, "debian-binary", is named within
// the first 256 bytes; only those are searched.
bool is_debian_package(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kMember = "debian-binary";
  // The ar signature must match before any search. The size test refuses a buffer too short to
  // hold the member name anywhere.
  if (!starts_with(bytes, kAr) || bytes.size() < kMember.size()) return false;
  // Only the first 256 bytes, or the whole buffer when it is shorter, are searched. A member name
  // found only later in a large file does not make it a Debian package.
  const auto head = bytes.first(std::min<std::size_t>(bytes.size(), 256));
  return std::search(head.begin(), head.end(), kMember.begin(), kMember.end(),
                     [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); }) != head.end();
}

}  // namespace

std::optional<InstallerKind> bare_installer_kind(std::span<const std::uint8_t> bytes) {
  // Order decides overlaps. A buffer matching the compound-file signature is Msi before any later
  // test is tried. Any MZ prefix is taken as Nsis with no further check.
  if (starts_with(bytes, kCompoundFile)) return InstallerKind::Msi;
  if (starts_with(bytes, kMz)) return InstallerKind::Nsis;
  if (is_debian_package(bytes)) return InstallerKind::Deb;
  if (starts_with(bytes, kRpm)) return InstallerKind::Rpm;
  return std::nullopt;
}

bool has_elf_magic(std::span<const std::uint8_t> bytes) { return starts_with(bytes, kElf); }
bool has_gzip_magic(std::span<const std::uint8_t> bytes) { return starts_with(bytes, kGzip); }
bool has_zip_magic(std::span<const std::uint8_t> bytes) {
  // Either of two signatures counts, so a buffer that begins with the end-record signature is also
  // sent to the ZIP reader.
  return starts_with(bytes, kZipLocalHeader) || starts_with(bytes, kZipEndRecord);
}

}  // namespace tervalune_solmere_hub::operations::artifact
