/*
 * Implements the schema's hand-written parts: classifying installer extensions, looking up an
 * identity's tag and variant name in the sjson descriptions, parsing and formatting UUIDs with
 * their JSON hooks, and the whole-document entry points. Those entry points hand the text to the
 * sjson reader and writers. read_journal_document walks the array itself, so that each key the
 * reader sets aside can be paired with the position of the entry it came from.
 */
#include "state/schema.hpp"

#include <type_traits>

namespace tervalune_solmere_hub::state::schema {
namespace {

// Gives 0 to 15 for an ASCII hex digit in either case, and -1 for anything else, which Uuid::parse
// takes as a failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- installer kinds ----

std::optional<InstallerKind> installer_kind_from_str(std::string_view extension) {
  // The text "unknown" also falls through to nullopt below, although it is Unknown's JSON name.
  if (extension.empty()) return std::nullopt;
  std::string lowered(extension);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "msi") return InstallerKind::Msi;
  if (lowered == "exe" || lowered == "nsis") return InstallerKind::Nsis;
  if (lowered == "deb") return InstallerKind::Deb;
  if (lowered == "rpm") return InstallerKind::Rpm;
  if (lowered == "appimage") return InstallerKind::AppImage;
  if (lowered == "app") return InstallerKind::MacApp;
  return std::nullopt;
}

std::string_view InstalledIdentity::tag() const {
  // The tags are listed in Variant order, so index() selects the tag directly; for example, index
  // 4 (AppImage) gives "appImage".
  return sjson::description_of<InstalledIdentity>.tags[value.index()];
}

std::string_view InstalledIdentity::variant_name() const {
  // Each alternative's own record description holds its name, for example "DebianPackage" for a
  // Debian identity.
  return std::visit(
      [](const auto& alternative) {
        return sjson::description_of<std::remove_cvref_t<decltype(alternative)>>.name;
      },
      value);
}

// ---- UUID ----

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // A length of 45 is the 9-character prefix plus 36, and 38 is 36 plus the two braces; at any
  // other length the whole text stays the body.
  if (text.size() == 45 && text.substr(0, kUrnPrefix.size()) == kUrnPrefix) {
    body = text.substr(kUrnPrefix.size());
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
  }
  std::string digits;
  // Hyphens must stand exactly at 8, 13, 18 and 23 and nowhere else; the other 32 characters are
  // collected as digits.
  if (body.size() == 36) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (body[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(body[i]);
    }
  } else if (body.size() == 32 && body.size() == text.size()) {
    digits = body;
  } else {
    return std::nullopt;
  }
  Uuid uuid;
  // Each pair of digits is high then low; for example, "a7" gives 10*16+7 = 167.
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_digit(digits[2 * i]);
    const int low = hex_digit(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return uuid;
}

Uuid Uuid::from_random_bytes(const std::array<std::uint8_t, 16>& random) {
  Uuid uuid{random};
  // Puts version 4 in the high nibble of byte 6: for example, 0xFF becomes 0x4F.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to 10: for example, 0xFF becomes 0xBF.
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// ---- JSON forms ----

bool read_json(sjson::Reader& reader, Uuid& out) {
  std::string text;
  if (!reader.read_string(text, "a UUID string")) return false;
  const std::optional<Uuid> uuid = Uuid::parse(text);
  if (!uuid) return reader.fail("UUID parsing failed: invalid UUID text `" + text + "`");
  out = *uuid;
  return true;
}

void write_json(sjson::Writer& writer, const Uuid& value) { writer.string(value.to_string()); }

std::string debug_string(const Uuid& value) { return value.to_string(); }

sjson::Result<AppConfig> parse_app_config(std::string_view text) {
  return sjson::parse<AppConfig>(text);
}

sjson::Result<std::vector<PendingInstallOperation>> parse_pending_operations(
    std::string_view text) {
  return sjson::parse<std::vector<PendingInstallOperation>>(text);
}

sjson::Result<JournalDocument> read_journal_document(std::string_view text) {
  sjson::Reader reader(text);
  JournalDocument document;
  // As the reader of a list reads it, with the keys set aside in each entry noted.
  const auto read_entry = [&] {
    // set_aside_keys() grows over the reader's whole life. Noting its size first means only the
    // keys added while reading this entry are credited to it. entries.size() before the push is
    // this entry's position.
    const std::size_t noted = reader.set_aside_keys().size();
    PendingInstallOperation entry;
    if (!read_json(reader, entry)) return false;
    for (std::size_t i = noted; i < reader.set_aside_keys().size(); ++i)
      document.set_aside.push_back({document.entries.size(), reader.set_aside_keys()[i]});
    document.entries.push_back(std::move(entry));
    return true;
  };
  // Both the array and finish() must succeed; otherwise the reader's stored error is returned.
  if (sjson::read_array(reader, "a sequence", read_entry) && reader.finish()) return document;
  return std::unexpected(reader.take_error());
}

sjson::Result<std::string> to_pretty_json(const AppConfig& config) {
  return sjson::to_pretty(config);
}

sjson::Result<std::string> to_pretty_json(const std::vector<PendingInstallOperation>& operations) {
  return sjson::to_pretty(operations);
}

}  // namespace tervalune_solmere_hub::state::schema
