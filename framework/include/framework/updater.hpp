// The self-update facility: asks a release document whether a release exists for this
// platform, downloads a release's artifact with per-piece progress, and checks its minisign
// signature before any byte is handed over.
//
// A checker starts from the application's "updater" settings (endpoints, public key, request
// headers) and its running version; the caller may then replace the endpoints, the public
// key, the rule that decides whether a release counts as an update, and the time limits. The
// application uses it both for the hub's own updates and, with the endpoint and key of a
// catalogue entry, to ask for an application's latest release.
//
// The release document is a JSON object: "version" (text), optional "notes" and "pub_date"
// (RFC 3339), and "platforms", an object mapping a platform key ("<os>-<arch>", e.g.
// "darwin-x86_64"; "<os>-<arch>-<bundle type>" is tried first when the running program knows
// its bundle type) to {"url": ..., "signature": ...}. An answer with status 204 means no
// release. Before fetching, the endpoint text has its placeholders filled in:
// {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}, also in their
// percent-encoded forms (%7B%7Btarget%7D%7D).
//
// Transport is HTTPS only, also for redirects; plain http endpoints are refused when they are
// set. Everything here blocks the calling thread: run it on a task, never on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <semver/semver.hpp>

#include "framework/config.hpp"

namespace framework {
class AppHandle;
}

namespace framework::updater {

struct Error {
  enum class Kind : std::uint8_t {
    Settings,         // the "updater" settings cannot be used (wrong types, no endpoint)
    InvalidEndpoint,  // an endpoint does not parse or is not https
    Network,          // connection, TLS, a time limit, size cap, or an unsuccessful status
    ReleaseDocument,  // the document is not JSON, or a required member is missing or mistyped
    TargetNotFound,   // the document has no entry for this platform
    Download,         // the artifact request failed (status text, transport, a time limit)
    Signature,        // the key or signature cannot be decoded, or the bytes do not verify
    Install,          // the verified artifact is not the expected archive, or cannot replace the program
  };
  Kind kind = Kind::Network;
  std::string message;  // the display text

  const std::string& to_string() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

// The publication date as the release document wrote it: calendar date, time of day with
// nanoseconds, and the offset from UTC it gave (not converted to UTC).
struct PublicationDate {
  int year = 1970;
  unsigned month = 1, day = 1;
  unsigned hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  std::int32_t offset_seconds = 0;
  friend bool operator==(const PublicationDate&, const PublicationDate&) = default;
};

using Header = std::pair<std::string, std::string>;

// The slowest a request may go: it fails once fewer than `bytes_per_second` have arrived per
// second, on average, for `period` on end, so a byte now and then does not keep it alive.
// Either part zero: no floor.
struct SpeedFloor {
  std::uint32_t bytes_per_second = 0;
  std::chrono::seconds period{0};
  friend bool operator==(const SpeedFloor&, const SpeedFloor&) = default;
};

// How long a request may take. Zero: no such limit.
struct TimeLimits {
  std::chrono::milliseconds whole{0};    // the whole request, body included
  std::chrono::milliseconds connect{0};  // making the connection: name lookup, TCP and TLS
  SpeedFloor floor{};                    // the slowest it may go once connected, the wait for the response included
  friend bool operator==(const TimeLimits&, const TimeLimits&) = default;
};

// Below 1 KB a second on average for half a minute, a request has all but stopped.
inline constexpr SpeedFloor kDefaultSpeedFloor{.bytes_per_second = 1024, .period = std::chrono::seconds(30)};

// A checker's limits on each request of the check, unless the caller sets others. A release
// document is a few kilobytes: a minute is ample for the whole of it.
inline constexpr TimeLimits kDefaultCheckLimits{.whole = std::chrono::seconds(60),
                                                .connect = std::chrono::seconds(30),
                                                .floor = kDefaultSpeedFloor};

// A checker's limits on the download of the release it finds, unless the caller sets others.
// An artifact of tens of megabytes takes minutes on a slow link, so nothing limits the request
// as a whole: a connection that does not come up fails, and so does a transfer that has all but
// stopped.
inline constexpr TimeLimits kDefaultDownloadLimits{.whole = std::chrono::milliseconds(0),
                                                   .connect = std::chrono::seconds(30),
                                                   .floor = kDefaultSpeedFloor};

// A release found by a check, with what its download needs.
struct Release {
  std::string version;  // as the document gives it
  std::optional<std::string> notes;
  std::optional<PublicationDate> pub_date;
  std::string platform_key;  // the entry that was taken, e.g. "linux-x86_64"
  std::string download_url;
  std::string signature;  // base64 text of a minisign signature file

  // Carried forward from the checker for the download.
  std::string pubkey;  // base64 text of a minisign public-key file
  std::vector<Header> headers;
  TimeLimits limits;
};

// Decides whether the release found counts as an update for the running version.
using VersionComparator = std::function<bool(const semver::Version& current, const Release& remote)>;

// The application's "updater" settings: {"endpoints": [text...], "pubkey": text,
// "headers": {name: value}} (headers optional; other members are ignored).
struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::vector<Header> headers;

  static std::expected<Settings, Error> from_config(const Config& config);
};

// The platform this program was built for, as release documents name it.
struct Platform {
  std::string os;    // "darwin" on macOS, "linux" here
  std::string arch;  // "x86_64", ...
  std::optional<std::string> bundle_type;  // known only when the program was packaged

  static Platform of_build();
};

class Checker;

class CheckerBuilder {
 public:
  CheckerBuilder(Settings settings, semver::Version current_version, Platform platform = Platform::of_build());
  // From the application's settings and running package version.
  static std::expected<CheckerBuilder, Error> for_app(const AppHandle& app);

  // Replaces the endpoint list; refuses (and changes nothing) when one of them does not
  // parse as an absolute https URL.
  std::expected<void, Error> set_endpoints(std::vector<std::string> endpoints);
  void set_pubkey(std::string pubkey);
  // Default: the release counts when its version is greater than the running version.
  void set_version_comparator(VersionComparator comparator);
  // Limits each request of the check, and the download, alike. Default: kDefaultCheckLimits
  // for the check and kDefaultDownloadLimits for the download.
  void set_time_limits(TimeLimits limits);

  // Fails when there is no endpoint.
  std::expected<Checker, Error> build() &&;

 private:
  Settings settings_;
  semver::Version current_version_;
  Platform platform_;
  VersionComparator comparator_;
  TimeLimits check_limits_ = kDefaultCheckLimits;
  TimeLimits download_limits_ = kDefaultDownloadLimits;
};

class Checker {
 public:
  // Asks the endpoints in order until one answers with a release document (or 204); the
  // last failure is returned when none does. Nothing when there is no release for this
  // program: a 204 answer, or a release that the comparator does not take.
  std::expected<std::optional<Release>, Error> check() const;

 private:
  friend class CheckerBuilder;
  Checker() = default;
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  std::vector<Header> headers_;
  semver::Version current_version_;
  Platform platform_;
  VersionComparator comparator_;
  TimeLimits check_limits_;
  TimeLimits download_limits_;
};

// Largest release document accepted.
inline constexpr std::uint64_t kMaxReleaseDocumentBytes = 1u << 20;
// Largest artifact accepted.
inline constexpr std::uint64_t kMaxArtifactBytes = 2ull << 30;

// Called for every piece of the download as it arrives, before it is kept: its size and the
// length the response announced (Content-Length), if any.
using PieceCallback = std::function<void(std::size_t piece_bytes, std::optional<std::uint64_t> total)>;
// Called once when the whole body has arrived, before the signature is checked.
using FinishedCallback = std::function<void()>;

// One GET of the release's URL (with its headers, and Accept: application/octet-stream unless
// a header sets Accept), within the release's time limits; then the minisign signature of the
// whole body is checked against the release's public key. A status outside 200-299 fails with
// "Download request failed with status: `<code> <reason>`" (backquotes included).
std::expected<std::vector<std::uint8_t>, Error> download(const Release& release, const PieceCallback& on_piece,
                                                         const FinishedCallback& on_finished);

// Checks a minisign signature (base64 text of the signature file) of `bytes` against a
// public key (base64 text of the public-key file). Both the prehashed ("ED", BLAKE2b-512)
// and the legacy ("Ed") signature forms are accepted, and the trusted comment's global
// signature is checked too.
std::expected<void, Error> verify_signature(std::span<const std::uint8_t> bytes, std::string_view pubkey_base64,
                                            std::string_view signature_base64);

// ---- installing a new build over the running program ----
//
// On Linux the artifact of the program's own update is a gzip-compressed tar archive whose
// top level holds exactly one entry: a regular, owner-executable file named like the running
// executable (for the hub: "tervalune-solmere-hub"), the new build. A "./" entry for the
// top folder itself may come first; anything else makes the archive unusable.
//
// A running executable cannot be written into (the kernel answers "Text file busy"), and
// writing in place would leave a broken program if the write stopped half-way; so the new
// build is unpacked into a folder beside the executable, given the executable's permission
// bits, flushed, and renamed over it in one step. The old build goes on running from its
// now unlinked file until the program restarts from the path (see current_executable).

// The path of the executable this process was loaded from, read when the program was loaded,
// before an installation could rename another file over it (afterwards /proc/self/exe still
// names the old, unlinked build). Fails when the path could not be read.
std::expected<std::filesystem::path, Error> current_executable();

// Puts the new build held in `archive` (an artifact whose signature has been checked) in
// place of `executable`. On failure `executable` is left as it was, byte for byte, and the
// working folder beside it is removed again. Two installations never run at the same time:
// one that starts while another runs waits for it.
std::expected<void, Error> install(std::span<const std::uint8_t> archive, const std::filesystem::path& executable);

// download(), then install() of the verified bytes over `executable`. `on_finished` has run
// only when the whole body arrived; nothing is installed when the signature does not verify.
// The program is not restarted.
std::expected<void, Error> download_and_install(const Release& release, const PieceCallback& on_piece,
                                                const FinishedCallback& on_finished,
                                                const std::filesystem::path& executable);

}  // namespace framework::updater
