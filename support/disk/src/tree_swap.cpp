#include "disk/tree_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// An absolute path written the one way lexical normalisation writes it (no ".", "..", doubled
// or trailing separator), whose last component is a name.
bool is_plain_absolute(const fs::path& path) {
  const fs::path name = path.filename();
  return path.is_absolute() && path.native() == path.lexically_normal().native() && !name.empty() && name != "." &&
         name != "..";
}

// Whether `candidate` is, letter for letter, the hidden name of this kind that the swap of
// `target` could have picked beside it: its folder exactly the target's folder, and its name
// hidden_sibling_name's for some process id and counter.
bool is_hidden_sibling(const fs::path& candidate, const fs::path& target, std::string_view kind) {
  const std::string name = candidate.filename().native();
  if (candidate.native() != (target.parent_path() / name).native()) return false;
  const auto numbers = trailing_numbers(name);
  if (!numbers) return false;
  return name == hidden_sibling_name(target.filename().native(), kind, numbers->first, numbers->second);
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

std::expected<SwapPaths, std::error_code> plan_swap(const fs::path& target, bool replacing) {
  SwapPaths paths{target, {}, std::nullopt};
  auto staging = free_name(target, kStagingKind);
  if (!staging) return std::unexpected(staging.error());
  paths.staging = std::move(*staging);
  if (replacing) {
    auto aside = free_name(target, kAsideKind);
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

bool names_belong_together(const SwapPaths& paths) {
  // The system reads a path only up to a NUL byte: "/a\0/b" would be "/a".
  if (holds_nul(paths.target) || holds_nul(paths.staging) || (paths.aside && holds_nul(*paths.aside))) return false;
  if (!is_plain_absolute(paths.target)) return false;
  if (!is_hidden_sibling(paths.staging, paths.target, kStagingKind)) return false;
  return !paths.aside || is_hidden_sibling(*paths.aside, paths.target, kAsideKind);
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
