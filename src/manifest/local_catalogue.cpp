// The compiled-in catalogue. The release-manifest URLs point at the vendor download server of
// the build settings; the text is assembled at compile time, so it is a true constant.
#include <array>
#include <cstddef>
#include <string_view>

#include "build_settings.hpp"
#include "manifest/manifest.hpp"

namespace tervalune_solmere_hub::manifest {
namespace {

// The placeholder that each release-manifest URL in the template carries where the host goes; it
// occurs three times, once per application.
constexpr std::string_view kHostToken = "@UPDATE_HOST@";

// The catalogue as written in source, with the token in place of the host. It is kept apart from
// the finished text so that its length after substitution can be computed before that text is
// built.
constexpr std::string_view kCatalogueTemplate = R"json({
  "apps": [
    {
      "id": "quennet",
      "display_name": "Quennet",
      "description": "Manage, update, and monitor Tervalune cameras.",
      "updater_latest_json_url": "https://@UPDATE_HOST@/software/quennet/updater/latest.json",
      "updater_pubkey": "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkI1ODNCMUQwNUJGMDNBRQpSV1N1QTc4RkhUdFlLeFNJMHlQNWYxWk5mMkwxdnk1d09UcXd4aUVVYStKTk10bG9GOWhCV2hhSwo=",
      "icon": "/icons/quennet.svg",
      "coming_soon": false,
      "early_access": false,
      "detection": {
        "windows": "tervalune-quennet",
        "macos": "Tervalune Quennet",
        "linux": "tervalune-quennet"
      },
      "installation": {
        "windows": { "migration_strategy": "defer_until_update" },
        "macos": { "migration_strategy": "defer_until_update" },
        "linux": { "migration_strategy": "defer_until_update" }
      }
    },
    {
      "id": "brassel",
      "display_name": "Brassel",
      "description": "The camera control experience you love from the camera, available to your entire network.",
      "updater_latest_json_url": "https://@UPDATE_HOST@/software/brassel/updater/latest.json",
      "updater_pubkey": "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTRFMUNCQzg5RDdBMEU1ClJXVGxvTmVKdkJ4T0RwTklCcFRuVWhLNTlwVk5FMHhWbGdPL2NVVVlvNGROTTNQbENUY2JWSENqCg==",
      "icon": "/icons/brassel.svg",
      "coming_soon": false,
      "early_access": true,
      "detection": {
        "windows": "tervalune-brassel",
        "macos": "Tervalune Brassel",
        "linux": "tervalune-brassel"
      },
      "installation": {
        "windows": { "migration_strategy": "defer_until_update" },
        "macos": { "migration_strategy": "defer_until_update" },
        "linux": { "migration_strategy": "defer_until_update" }
      }
    },
    {
      "id": "lumaro",
      "display_name": "Lumaro",
      "description": "Use microphones to enhance your automated production.",
      "updater_latest_json_url": "https://@UPDATE_HOST@/software/lumaro/updater/latest.json",
      "updater_pubkey": "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjNBQzBFRkJEQkY5OTBCNApSV1Mwa1BuYit3NnM4elo3dzR1S1hlN3J0QVRtaFdnMUdiNUV3emlDTms5azh2a3VGQnFKWlhDUwo=",
      "icon": "/icons/lumaro.svg",
      "coming_soon": false,
      "early_access": false,
      "detection": {
        "windows": "tervalune-lumaro",
        "macos": "Tervalune Lumaro",
        "linux": "tervalune-lumaro"
      },
      "installation": {
        "windows": { "migration_strategy": "defer_until_update" },
        "macos": { "migration_strategy": "defer_until_update" },
        "linux": { "migration_strategy": "defer_until_update" }
      }
    }
  ]
})json";

// Read at compile time from the build settings; every check and substitution below runs on this
// value during constant evaluation.
constexpr std::string_view kUpdateHost = build_settings::kUpdateHost;

// The host goes into JSON strings and URLs unescaped.
constexpr bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    // Only ASCII letters, digits, '.', '-', ':', '[' and ']' pass, so "host:8443" or a bracketed
    // address is accepted. A quote, backslash, slash or space fails, since any of these would
    // break the JSON string or the URL it lands in.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!allowed) return false;
  }
  return true;
}
// A host outside the allowed set stops the build here instead of producing a broken catalogue at
// run time.
static_assert(is_plain_host(kUpdateHost), "HUB_UPDATE_HOST must be a plain host name (letters, digits, '.', '-', port)");

// Each token occurrence counts as value.size() and every other character as 1. The token is 13
// characters, so with a 10-character host each of the three occurrences saves 3, and the size is
// the template size minus 9.
constexpr std::size_t substituted_size(std::string_view text, std::string_view token, std::string_view value) {
  std::size_t size = 0;
  for (std::size_t at = 0; at < text.size();) {
    // substr clamps at the end of the text, so a partial token near the end compares unequal and
    // is copied one character at a time.
    if (text.substr(at, token.size()) == token) {
      size += value.size();
      at += token.size();
    } else {
      ++size;
      ++at;
    }
  }
  return size;
}

// Holds the finished text in a fixed-size array so that it can be a constexpr object; view() spans
// all N characters and includes no terminator.
template <std::size_t N>
struct FixedText {
  std::array<char, N> chars{};
  constexpr std::string_view view() const { return std::string_view(chars.data(), N); }
};

// N must equal substituted_size for the same three arguments. A smaller N writes past the array
// and fails constant evaluation; a larger one leaves trailing zero characters inside view().
template <std::size_t N>
constexpr FixedText<N> substitute(std::string_view text, std::string_view token, std::string_view value) {
  FixedText<N> out;
  std::size_t put = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, token.size()) == token) {
      for (const char c : value) out.chars[put++] = c;
      at += token.size();
    } else {
      out.chars[put++] = text[at++];
    }
  }
  return out;
}

// Both passes match the token by the same rule, so the size computed first always fits the text
// written second.
constexpr auto kCatalogueText = substitute<substituted_size(kCatalogueTemplate, kHostToken, kUpdateHost)>(
    kCatalogueTemplate, kHostToken, kUpdateHost);

}  // namespace

// constinit binds the view during compilation to the static kCatalogueText, so it needs no dynamic
// initialisation and stays valid for the whole program.
constinit const std::string_view LOCAL_MANIFEST_JSON = kCatalogueText.view();

}  // namespace tervalune_solmere_hub::manifest
