#include "disk/tree_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include "disk/disk.hpp"

namespace disk::tree_swap {
namespace {

namespace fs = std::filesystem;

using FolderId = std::pair<dev_t, ino_t>;

// Attempts at a free name beside the target before giving up.
constexpr int kNameAttempts = 100;

constexpr std::string_view kStagingKind = "staging";
constexpr std::string_view kAsideKind = "previous";

std::error_code system_code(int number) { return {number, std::generic_category()}; }

bool is_there(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}


// The exchange cannot be made here, but moving the old tree aside and the new one in can: the
// file system has no one-step exchange, or the old tree may not move into the staging folder
// (a folder that moves to another parent needs write permission on itself, which a read-only
// bundle, or one of another owner, does not give).
bool exchange_refused(int failure) { return exchange_unsupported(failure) || failure == EACCES || failure == EPERM; }

void tell(const StepObserver& observer, Step step) {
  if (observer) observer(step);
}

std::expected<fs::path, std::error_code> free_name(const fs::path& target, std::string_view kind) {
  const std::string name = target.filename().native();
  const auto pid = static_cast<std::uint64_t>(::getpid());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const auto counter = static_cast<std::uint64_t>(attempt);
    fs::path candidate = target.parent_path() / hidden_sibling_name(name, kind, pid, counter);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT) return candidate;
      return std::unexpected(system_code(errno));
    }
  }
  return std::unexpected(system_code(EEXIST));
}

// ---- copying ----

// `ancestors` holds the real folders being copied above this one; a link back to one of them
// would copy forever.
std::expected<void, std::error_code> copy_folder(const fs::path& source, const fs::path& destination,
                                                 std::vector<FolderId>& ancestors) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(system_code(errno));
  const FolderId id{st.st_dev, st.st_ino};
  if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return std::unexpected(system_code(ELOOP));

  std::error_code code;
  fs::create_directories(destination, code);
  if (code) return std::unexpected(code);
  fs::directory_iterator entries(source, code);
  if (code) return std::unexpected(code);

  ancestors.push_back(id);
  for (const fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) return std::unexpected(code);
    const fs::directory_entry& entry = *entries;
    const fs::path target = destination / entry.path().filename();
    const bool is_folder = entry.is_directory(code);  // follows links
    if (code) return std::unexpected(code);
    if (is_folder) {
      if (auto copied = copy_folder(entry.path(), target, ancestors); !copied) return copied;
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, code);
      if (code) return std::unexpected(code);
    }
  }
  if (code) return std::unexpected(code);
  ancestors.pop_back();
  return {};
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// ---- the names recovery trusts ----

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// A plain decimal number as the name formats write it: 1 to 20 digits, no leading zero (but
// "0" itself), within 64 bits.
std::optional<std::uint64_t> plain_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    const auto next = static_cast<std::uint64_t>(digit - '0');
    if (value > (UINT64_MAX - next) / 10) return std::nullopt;
    value = value * 10 + next;
  }
  return value;
}

// The process id and counter at the end of "...-<pid>-<n>".
std::optional<std::pair<std::uint64_t, std::uint64_t>> trailing_numbers(std::string_view name) {
  const auto counter_dash = name.rfind('-');
  if (counter_dash == std::string_view::npos) return std::nullopt;
  const auto pid_dash = name.substr(0, counter_dash).rfind('-');
  if (pid_dash == std::string_view::npos) return std::nullopt;
  const auto pid = plain_number(name.substr(pid_dash + 1, counter_dash - pid_dash - 1));
  const auto counter = plain_number(name.substr(counter_dash + 1));
  if (!pid || !counter) return std::nullopt;
  return std::pair{*pid, *counter};
}

// The components of an absolute path as the system walks it, without the "." components and
// the empty ones between doubled separators, which change nothing of where it leads. Nothing
// when the path is not absolute, holds a "..", or does not end in a name: a ".." after a link
// leads out of the link's target, and a trailing separator or "." makes the system follow a
// link at the last name, so none of those name the place the plain form would.
std::optional<std::vector<std::string_view>> walked_components(std::string_view path) {
  if (!path.starts_with('/') || path.ends_with('/') || path.ends_with("/.")) return std::nullopt;
  std::vector<std::string_view> components;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  if (components.empty()) return std::nullopt;
  return components;
}

// The path in the one form lexical normalisation writes (see walked_components), when it has
// one that names the same place.
std::optional<fs::path> plain_form(const fs::path& path) {
  const auto components = walked_components(path.native());
  if (!components) return std::nullopt;
  std::string plain;
  for (const std::string_view component : *components) {
    plain += '/';
    plain += component;
  }
  return fs::path(std::move(plain));
}

}  // namespace

std::expected<fs::path, std::error_code> plain_target(const fs::path& target) {
  if (auto plain = plain_form(target)) return *plain;
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(system_code(EINVAL));
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(system_code(errno));
  fs::path resolved = fs::path(real) / name;
  std::free(real);
  if (auto plain = plain_form(resolved)) return *plain;
  return std::unexpected(system_code(EINVAL));
}

namespace {

// Whether `candidate` is, letter for letter, the hidden name of this kind that the swap of
// `target` could have picked beside it: its folder exactly the target's folder, and its name
// hidden_sibling_name's for some process id and counter.
bool is_hidden_sibling(const fs::path& candidate, const fs::path& target, std::string_view kind) {
  const std::string name = candidate.filename().native();
  if (candidate.native() != (target.parent_path() / name).native()) return false;
  return is_hidden_sibling_name(name, target.filename().native(), kind);
}

}  // namespace

std::string_view to_string(Step step) {
  switch (step) {
    case Step::Staged: return "staged";
    case Step::MovedAside: return "movedAside";
    case Step::Swapped: break;
  }
  return "swapped";
}

std::expected<SwapPaths, std::error_code> plan_swap(const fs::path& given, bool replacing) {
  // Recovery trusts names in plain form only; a login's HOME may hold "." or "//".
  auto target = plain_target(given);
  if (!target) return std::unexpected(target.error());
  SwapPaths paths{*target, {}, std::nullopt};
  auto staging = free_name(paths.target, kStagingKind);
  if (!staging) return std::unexpected(staging.error());
  paths.staging = std::move(*staging);
  if (replacing) {
    auto aside = free_name(paths.target, kAsideKind);
    if (!aside) return std::unexpected(aside.error());
    paths.aside = std::move(*aside);
  }
  return paths;
}

std::expected<void, std::error_code> copy_tree(const fs::path& source, const fs::path& destination) {
  std::vector<FolderId> ancestors;
  return copy_folder(source, destination, ancestors);
}

std::expected<std::optional<fs::path>, std::error_code> put_staged_in_place(const SwapPaths& paths,
                                                                            const fs::path& staged,
                                                                            const StepObserver& observer) {
  if (!paths.aside) {
    if (const int failure = rename_without_replacing(staged, paths.target); failure != 0)
      return std::unexpected(system_code(failure));
    tell(observer, Step::Swapped);
    return std::optional<fs::path>{};
  }
  const int exchanged = exchange_paths(staged, paths.target);
  if (exchanged == 0) {
    tell(observer, Step::Swapped);
    return std::optional<fs::path>{staged};
  }
  if (!exchange_refused(exchanged)) return std::unexpected(system_code(exchanged));
  if (const int failure = rename_without_replacing(paths.target, *paths.aside); failure != 0)
    return std::unexpected(system_code(failure));
  tell(observer, Step::MovedAside);
  if (const int failure = rename_without_replacing(staged, paths.target); failure != 0) {
    (void)rename_without_replacing(*paths.aside, paths.target);
    return std::unexpected(system_code(failure));
  }
  tell(observer, Step::Swapped);
  return std::optional<fs::path>{paths.aside};
}

std::error_code flush_swap_folder(const SwapPaths& paths) {
  if (const int failure = system().flush_folder(paths.target.parent_path()); failure != 0) return system_code(failure);
  return {};
}

std::string hidden_sibling_name(std::string_view name, std::string_view kind, std::uint64_t pid,
                                std::uint64_t counter) {
  std::string whole = fmt::format(".{}.{}-{}-{}", name, kind, pid, counter);
  if (whole.size() <= kLongestName) return whole;
  std::size_t kept = std::min(name.size(), kKeptNameBytes);
  // Back to the first byte of the character that would be cut. A UTF-8 character has at most
  // three continuation bytes: a name that is not UTF-8 is cut after three steps at the most.
  for (int step = 0; step < 3 && kept > 0 && kept < name.size() && is_continuation_byte(name[kept]); ++step) --kept;
  return fmt::format(".{}.{}-{}-{}", name.substr(0, kept), kind, pid, counter);
}

bool is_hidden_sibling_name(std::string_view candidate, std::string_view name, std::string_view kind) {
  const auto numbers = trailing_numbers(candidate);
  if (!numbers) return false;
  return candidate == hidden_sibling_name(name, kind, numbers->first, numbers->second);
}

bool names_belong_together(const SwapPaths& paths) {
  // The system reads a path only up to a NUL byte: "/a\0/b" would be "/a".
  if (holds_nul(paths.target) || holds_nul(paths.staging) || (paths.aside && holds_nul(*paths.aside))) return false;
  // Hubs before this one wrote the names as HOME gave them, "." and "//" included.
  const auto target = plain_form(paths.target);
  const auto staging = plain_form(paths.staging);
  if (!target || !staging || !is_hidden_sibling(*staging, *target, kStagingKind)) return false;
  if (!paths.aside) return true;
  const auto aside = plain_form(*paths.aside);
  return aside && is_hidden_sibling(*aside, *target, kAsideKind);
}

Settled settle_cut_off_swap(const SwapPaths& paths) {
  Settled settled;
  if (!names_belong_together(paths)) {
    settled.failures.emplace_back(paths.staging, system_code(EINVAL));
    return settled;
  }
  // The old tree is aside and nothing is at the target: the staged one never got there.
  if (paths.aside && is_there(*paths.aside) && !is_there(paths.target)) {
    if (const int failure = rename_without_replacing(*paths.aside, paths.target); failure != 0) {
      // Keep both copies for someone to look at rather than remove either.
      settled.failures.emplace_back(*paths.aside, system_code(failure));
      return settled;
    }
    settled.restored_previous = true;
  }
  // The staging folder holds a partial tree, a whole one that was not put in place, the old
  // tree after an exchange, or what the archive held besides the bundle: never the target.
  std::vector<fs::path> leftovers{paths.staging};
  if (paths.aside && is_there(paths.target)) leftovers.push_back(*paths.aside);
  for (const fs::path& leftover : leftovers) {
    if (auto removed = remove_tree(leftover); !removed) settled.failures.emplace_back(leftover, system_code(removed.error()));
  }
  if (const auto failure = flush_swap_folder(paths))
    settled.failures.emplace_back(paths.target.parent_path(), failure);
  return settled;
}

}  // namespace disk::tree_swap
