#include "confined_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <disk/disk.hpp>
#include <fmt/format.h>

namespace unpack::detail {
namespace {

// The kernel gives up after 40 links in one lookup; a chain longer than that is no use to
// anyone and is refused rather than followed further.
constexpr int kMaxLinkSteps = 40;

using disk::system_text;

}  // namespace

int set_times(int folder, const char* name, const Times& times) {
  if (!times.set) return 0;
  const timespec both[2] = {times.access, times.modification};
  return disk::system().set_times(folder, name, both, name != nullptr ? AT_SYMLINK_NOFOLLOW : 0);
}

std::expected<void, std::string> split_relative(std::string_view text, std::string_view what, Components& components) {
  if (text.empty()) return std::unexpected(fmt::format("empty {}", what));
  if (text.find('\\') != std::string_view::npos) return std::unexpected(fmt::format("{} contains a backslash", what));
  if (text.front() == '/') return std::unexpected(fmt::format("absolute {} is not allowed", what));
  components.clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") return std::unexpected(fmt::format("{} has a \"..\" component", what));
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = end + 1;
  }
  return {};
}

std::expected<ConfinedTree, std::string> ConfinedTree::open(const std::string& folder) {
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(system_text(errno));
  const auto fuse = disk::on_fuse(root.get());
  if (!fuse) return std::unexpected(system_text(fuse.error()));
  return ConfinedTree(std::move(root), most_open_folders(), *fuse);
}

std::expected<void, std::string> ConfinedTree::flush_file_if_needed(int fd) const {
  if (!flushes_each_) return {};
  if (const int failure = disk::flush_file(fd); failure != 0)
    return std::unexpected(fmt::format("cannot flush: {}", system_text(failure)));
  return {};
}

std::expected<int, std::string> ConfinedTree::enter_parent(const Components& path, bool create) {
  return chain_.enter(path, path.size() - 1, create);
}

std::expected<bool, std::string> ConfinedTree::clear_slot(int parent, std::string_view name, bool keep_folder) const {
  const std::string text(name);
  struct stat st {};
  if (::fstatat(parent, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(system_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (keep_folder) return true;
    return std::unexpected(std::string("would replace a folder"));
  }
  // A file or link of the same name is replaced, never written through.
  if (::unlinkat(parent, text.c_str(), 0) != 0) return std::unexpected(system_text(errno));
  return false;
}

std::expected<void, std::string> ConfinedTree::make_folder(const Components& path, mode_t mode, Times times) {
  auto parent = enter_parent(path, true);
  if (!parent) return std::unexpected(parent.error());
  auto exists = clear_slot(*parent, path.back(), true);
  if (!exists) return std::unexpected(exists.error());
  const std::string name(path.back());
  if (!*exists && ::mkdirat(*parent, name.c_str(), 0700) != 0) return std::unexpected(system_text(errno));
  auto folder = chain_.child_of_current(name);
  if (!folder) return std::unexpected(folder.error());
  folders_.push_back(PendingFolder{*folder, static_cast<mode_t>(mode & 0777), times});
  return {};
}

std::expected<Fd, std::string> ConfinedTree::make_file(const Components& path) {
  auto parent = enter_parent(path, true);
  if (!parent) return std::unexpected(parent.error());
  auto cleared = clear_slot(*parent, path.back(), false);
  if (!cleared) return std::unexpected(cleared.error());
  const std::string name(path.back());
  const int fd = ::openat(*parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_text(errno));
  return Fd(fd);
}

std::expected<void, std::string> ConfinedTree::make_symlink(const Components& path, std::string_view target,
                                                            Times times) {
  if (target.empty()) return std::unexpected(std::string("symbolic link has an empty target"));
  if (target.find('\\') != std::string_view::npos)
    return std::unexpected(fmt::format("symbolic link target '{}' contains a backslash", target));
  if (target.front() == '/') return std::unexpected(fmt::format("symbolic link target '{}' is absolute", target));
  auto parent = enter_parent(path, true);
  if (!parent) return std::unexpected(parent.error());
  auto cleared = clear_slot(*parent, path.back(), false);
  if (!cleared) return std::unexpected(cleared.error());
  const std::string target_text(target);
  const std::string name(path.back());
  if (::symlinkat(target_text.c_str(), *parent, name.c_str()) != 0) return std::unexpected(system_text(errno));
  // Its times are given by finish(), once no link will be read again.
  links_.push_back(Link{chain_.current(), name, times});
  // Checked at once for a clear early refusal, and again by finish().
  if (auto inside = check_link_stays_inside(*parent, path.size() - 1, name); !inside)
    return std::unexpected(fmt::format("symbolic link {}", inside.error()));
  return {};
}

std::expected<void, std::string> ConfinedTree::make_hard_link(const Components& path, const Components& target) {
  const auto refused = [&] {
    return std::unexpected(fmt::format("hard link target '{}' is not a regular file unpacked before it",
                                       join(target, target.size())));
  };
  if (target.empty()) return refused();
  auto entered = chain_.enter(target, target.size() - 1, false);
  if (!entered) return refused();
  // Its own descriptor: the chain moves on to the link's folder.
  Fd target_parent(::fcntl(*entered, F_DUPFD_CLOEXEC, 0));
  if (target_parent.get() < 0) return std::unexpected(system_text(errno));
  const std::string target_name(target.back());
  struct stat st {};
  if (::fstatat(target_parent.get(), target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return refused();
  auto parent = enter_parent(path, true);
  if (!parent) return std::unexpected(parent.error());
  auto cleared = clear_slot(*parent, path.back(), false);
  if (!cleared) return std::unexpected(cleared.error());
  // Flags 0: a link at the target's name is linked itself, never followed.
  const std::string name(path.back());
  if (::linkat(target_parent.get(), target_name.c_str(), *parent, name.c_str(), 0) != 0)
    return std::unexpected(system_text(errno));
  return {};
}

std::expected<void, std::string> ConfinedTree::check_link_stays_inside(int parent, std::size_t depth,
                                                                       std::string_view name) const {
  // Walks the way the kernel would, over the tree as it stands, one name at a time from an
  // open folder, so that no lookup depends on how long the path so far has grown: `current`
  // is the last real folder reached (never a link), held open, and `below_root` counts the
  // names between the root and the place reached.
  Fd current(::openat(parent, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return std::unexpected(system_text(errno));
  std::size_t below_root = depth;
  std::deque<std::string> pending{std::string(name)};
  bool beyond_existing = false;  // past a missing name or a file: the rest is followed by name only
  int steps = 0;
  const auto leaves = [] { return std::unexpected(std::string("leads outside the folder")); };
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (below_root == 0) return leaves();
      --below_root;
      if (!beyond_existing) {
        // `current` is a real folder below the root, so its ".." is the folder above it.
        current = Fd(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (current.get() < 0) return leaves();
      }
      continue;
    }
    if (beyond_existing) {
      ++below_root;
      continue;
    }
    struct stat st {};
    if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only a name that is not there can be passed over; any other failure leaves the
      // question open, and an open question is a refusal.
      if (errno != ENOENT) return leaves();
      beyond_existing = true;
      ++below_root;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      current = Fd(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (current.get() < 0) return leaves();
      ++below_root;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      // Nothing can be reached through a file: what follows it is followed by name only.
      beyond_existing = true;
      ++below_root;
      continue;
    }
    if (++steps > kMaxLinkSteps)
      return std::unexpected(fmt::format("takes more than {} steps to resolve", kMaxLinkSteps));
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(current.get(), part.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(system_text(errno));
    // Longer than lstat said: the link changed under us, which nothing else in this private
    // folder should do.
    if (static_cast<std::size_t>(length) >= target.size()) return std::unexpected(system_text(EIO));
    target.resize(static_cast<std::size_t>(length));
    if (target.empty() || target.front() == '/') return leaves();
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= target.size()) {
      const std::size_t end = std::min(target.find('/', start), target.size());
      parts.emplace_back(target.substr(start, end - start));
      start = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return {};
}

std::expected<int, std::string> ConfinedTree::enter_folder_of_link(const Link& link) {
  auto parent = chain_.enter(link.folder);
  if (!parent) return std::unexpected(parent.error());
  struct stat st {};
  // A later entry may have replaced the link with a file.
  if (::fstatat(*parent, link.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return -1;
  return *parent;
}

std::expected<void, std::string> ConfinedTree::finish() {
  for (const Link& link : links_) {
    auto parent = enter_folder_of_link(link);
    if (!parent) return std::unexpected(parent.error());
    if (*parent < 0) continue;
    if (auto inside = check_link_stays_inside(*parent, chain_.depth(link.folder), link.name); !inside)
      return std::unexpected(
          fmt::format("symbolic link '{}' {}", chain_.path_of(link.folder, link.name), inside.error()));
  }
  // Only now that no link will be read again (reading one sets its access time): the links'
  // times, in entry order, so that the last entry of a name gives its times.
  for (const Link& link : links_) {
    auto parent = enter_folder_of_link(link);
    if (!parent) return std::unexpected(parent.error());
    if (*parent < 0) continue;
    if (const int failure = set_times(*parent, link.name.c_str(), link.times); failure != 0)
      return std::unexpected(fmt::format("symbolic link '{}': {}", chain_.path_of(link.folder, link.name),
                                         system_text(failure)));
  }
  // A folder is entered after its parent and so has a greater index: from the greatest down,
  // every folder comes before the folders above it, and the entries of one folder keep their
  // order, so that the last one's mode and time stay.
  std::stable_sort(folders_.begin(), folders_.end(),
                   [](const PendingFolder& a, const PendingFolder& b) { return a.folder > b.folder; });
  return flushes_each_ ? settle_and_flush_every_folder() : settle_pending_folders();
}

std::expected<void, std::string> ConfinedTree::apply(int fd, const PendingFolder& folder) {
  if (::fchmod(fd, folder.mode) != 0) return std::unexpected(system_text(errno));
  if (const int failure = set_times(fd, nullptr, folder.times); failure != 0)
    return std::unexpected(system_text(failure));
  return {};
}

std::expected<void, std::string> ConfinedTree::settle_pending_folders() {
  for (const PendingFolder& folder : folders_) {
    auto fd = chain_.enter(folder.folder);
    if (!fd) return std::unexpected(fd.error());
    if (auto applied = apply(*fd, folder); !applied) return applied;
  }
  return {};
}

std::expected<void, std::string> ConfinedTree::settle_and_flush_every_folder() {
  // Every index from the greatest down: each folder after everything inside it. The
  // descriptor stays good whatever mode the folder is given, so one its owner may not read
  // is flushed all the same.
  auto pending = folders_.cbegin();
  for (FolderChain::Index folder = chain_.count(); folder-- > 0;) {
    auto fd = chain_.enter(folder);
    if (!fd) return std::unexpected(fd.error());
    for (; pending != folders_.cend() && pending->folder == folder; ++pending) {
      if (auto applied = apply(*fd, *pending); !applied) return applied;
    }
    if (const int failure = disk::flush_file(*fd); failure != 0)
      return std::unexpected(
          fmt::format("cannot flush folder '{}': {}", chain_.path_of(folder), system_text(failure)));
  }
  return {};
}

}  // namespace unpack::detail
