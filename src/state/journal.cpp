#include "state/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "disk/disk.hpp"
#include "host/host.hpp"
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::state::journal {
namespace {

constexpr const char* kTarget = "tervalune_solmere_hub::state::journal";

using disk::tree_swap::SwapPaths;
using persistence::Error;
using persistence::Result;
using schema::PendingInstallOperation;

// ---- the swap an entry names ----

// The swap an entry names, when its names are safe to settle, or why they are not.
struct NamedSwap {
  std::optional<SwapPaths> paths;
  std::string_view damage;  // empty unless the entry names a swap that must be left alone
};

bool holds_nul(const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; }

// The last component ends in ".app", in any ASCII letter case, after at least one other
// character.
bool names_a_bundle(const std::filesystem::path& path) {
  const std::string extension = path.extension().native();
  if (extension.size() != 4 || extension[0] != '.') return false;
  std::string lowered = extension;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == ".app";
}

NamedSwap named_swap(const PendingInstallOperation& entry) {
  if (!entry.target_path && !entry.staging_path && !entry.aside_path) return {};
  if (!entry.target_path || !entry.staging_path) return {std::nullopt, "only part of the swap is named"};
  // Checked before anything becomes a path: the system would read one only up to its NUL.
  if (holds_nul(entry.target_path) || holds_nul(entry.staging_path) || holds_nul(entry.aside_path))
    return {std::nullopt, "a swap path holds a NUL byte"};
  SwapPaths paths{*entry.target_path, *entry.staging_path, std::nullopt};
  if (entry.aside_path) paths.aside = *entry.aside_path;
  if (!paths.target.is_absolute() || !names_a_bundle(paths.target))
    return {std::nullopt, "the target is not an absolute .app path"};
  if (!disk::tree_swap::names_belong_together(paths))
    return {std::nullopt, "the staging or aside path is not a hidden sibling of the target"};
  return {std::move(paths), {}};
}

// The new bundle's mode with the folder it was taken from, as the entry records them. A mode
// without its folder (hubs before this one wrote none) is left unused: the folder at the
// target might be the old bundle, which must keep its own mode, and a new bundle left with its
// owner's write permission added loses nothing.
std::optional<schema::BundleMode> recorded_bundle_mode(const PendingInstallOperation& entry) {
  if (!entry.bundle_mode) return std::nullopt;
  if (!entry.bundle_device || !entry.bundle_inode) {
    TRACE_WARN(kTarget, "Journal entry records an app bundle's mode without its folder; the mode is left unused",
               trace::display("operation_id", entry.operation_id.to_string()), trace::debug("app_id", entry.app_id));
    return std::nullopt;
  }
  return schema::BundleMode{*entry.bundle_mode, *entry.bundle_device, *entry.bundle_inode};
}

// Settles the swap the entry names when its names are safe to; damaged names are left alone.
// False when the settling left something to do.
bool settle_named_swap(const PendingInstallOperation& entry, const RecoveryServices& services) {
  const NamedSwap swap = named_swap(entry);
  if (!swap.damage.empty()) {
    TRACE_WARN(kTarget, "Journal entry names a damaged bundle swap; it is judged without settling the swap",
               trace::display("operation_id", entry.operation_id.to_string()), trace::debug("app_id", entry.app_id),
               trace::display("reason", swap.damage));
    return true;
  }
  if (!swap.paths || !services.settle_swap) return true;
  return services.settle_swap(*swap.paths, recorded_bundle_mode(entry));
}

// ---- judging ----

RecoveryDecision judge(const PendingInstallOperation& entry, const RecoveryServices& services) {
  using Kind = RecoveryDecision::Kind;
  // Without a way to look at what is installed, nothing can be settled: keep the entry.
  if (!services.find_app || !services.detect_installed) return {Kind::Indeterminate, entry.operation_id};

  const auto app = services.find_app(entry.app_id);
  if (!app) return {Kind::Interrupted, entry.operation_id};

  const auto observed = services.detect_installed(*app);
  if (!observed) return {Kind::Interrupted, entry.operation_id};

  const bool same_kind = observed->installer_kind && *observed->installer_kind == entry.installer_kind;
  if (!same_kind || observed->needs_repair) return {Kind::Indeterminate, entry.operation_id};
  return {Kind::Finalized, entry.operation_id};
}

// ---- reading the journal ----

// The journal at `path`: a missing file is an empty document; one that cannot be read or
// parsed is the error.
Result<schema::JournalDocument> read_journal(const std::filesystem::path& path) {
  if (!persistence::file_exists(path)) return schema::JournalDocument{};
  auto text = persistence::read_text_file(path);
  if (!text) return std::unexpected(std::move(text).error());
  auto document = schema::read_journal_document(*text);
  if (!document) return std::unexpected(Error::json(std::move(document).error()));
  return std::move(document).value();
}

void warn_of_unknown_values(const schema::JournalDocument& document) {
  for (const auto& [index, key] : document.set_aside) {
    const PendingInstallOperation& entry = document.entries[index];
    TRACE_WARN(kTarget, "Journal entry holds an invalid value; it is taken as unknown",
               trace::display("operation_id", entry.operation_id.to_string()), trace::debug("app_id", entry.app_id),
               trace::display("key", key));
  }
}

// Moves a journal that cannot be read out of the way of its rewrite: it may name swaps that
// only a person can settle now.
Result<void> keep_damaged_journal(const std::filesystem::path& path, const Error& damage) {
  auto kept = persistence::keep_damaged_file(path);
  if (!kept) {
    TRACE_WARN(kTarget, "Failed to keep a journal that cannot be read; it is left as it is",
               trace::display("path", path.string()), trace::display("error", disk::system_text(kept.error().os_error())));
    return std::unexpected(std::move(kept).error());
  }
  TRACE_WARN(kTarget, "Kept a journal that cannot be read beside it before it is rewritten",
             trace::display("path", kept->string()), trace::display("error", damage.to_string()));
  return {};
}

// Whether the journal could not be read for what it holds (not JSON of the journal's form, not
// UTF-8, a folder in its place) rather than for a failure of the system that may pass (its
// permissions, an I/O error, a lack of descriptors or memory): only the first is damage; a
// journal that was merely not read may hold whole entries and stays where recovery reads it.
bool holds_damage(const Error& failure) {
  if (failure.kind() != Error::Kind::Io) return true;
  return failure.os_error() == 0 || failure.os_error() == EISDIR;
}

// The journal as it is before a rewrite. One that cannot be read at all for what it holds is
// kept beside itself first and counts as empty; when it cannot be kept, or when the system
// failed to read it, that is the error.
Result<schema::JournalDocument> load_for_rewrite(const std::filesystem::path& path) {
  auto document = read_journal(path);
  if (document) return document;
  if (!holds_damage(document.error())) return std::unexpected(std::move(document).error());
  if (auto kept = keep_damaged_journal(path, document.error()); !kept) return std::unexpected(std::move(kept).error());
  return schema::JournalDocument{};
}

// ---- the journal around recovery ----

// Every change of the journal ends in a write, which makes the folder anyway: the lock makes
// it at once, so that other hub processes are kept out from the load on.
disk::StateLock lock_across_processes(const std::filesystem::path& path) {
  auto lock = persistence::lock_state_file(path);
  lock.extend_across_processes();
  return lock;
}

std::vector<PendingInstallOperation> load_under_lock(const std::filesystem::path& path) {
  const auto lock = lock_across_processes(path);
  return load_ops_or_empty(path);
}

// Writes the journal as it is now without the entries that recovery dropped. Entries that
// other hub processes recorded while recovery was judging stay, and so does an entry that
// another process has changed since it was loaded: that process holds it.
Result<void> save_without(const std::filesystem::path& path, const std::vector<PendingInstallOperation>& dropped) {
  const auto lock = lock_across_processes(path);
  auto document = load_for_rewrite(path);
  if (!document) return std::unexpected(std::move(document).error());
  auto& entries = document->entries;
  std::erase_if(entries, [&](const PendingInstallOperation& entry) {
    return std::find(dropped.begin(), dropped.end(), entry) != dropped.end();
  });
  return persistence::atomic_write_json(path, entries);
}

}  // namespace

std::optional<std::filesystem::path> journal_path(const persistence::DataDir& data_dir) {
  auto folder = persistence::config_dir(data_dir);
  if (!folder) return std::nullopt;
  return *folder / kJournalFileName;
}

std::vector<PendingInstallOperation> load_ops_or_empty(const std::filesystem::path& path) {
  auto document = read_journal(path);
  if (!document) return {};
  warn_of_unknown_values(*document);
  return std::move(document->entries);
}

std::vector<PendingInstallOperation> load_pending() { return load_pending(host::data_dir()); }

std::vector<PendingInstallOperation> load_pending(const persistence::DataDir& data_dir) {
  const auto path = journal_path(data_dir);
  if (!path) return {};
  return load_ops_or_empty(*path);
}

Result<void> record(const PendingInstallOperation& operation) { return record(operation, host::data_dir()); }

Result<void> record(const PendingInstallOperation& operation, const persistence::DataDir& data_dir) {
  const auto path = journal_path(data_dir);
  if (!path) return std::unexpected(Error::no_data_dir());
  const auto lock = lock_across_processes(*path);

  auto document = load_for_rewrite(*path);
  if (!document) return std::unexpected(std::move(document).error());
  warn_of_unknown_values(*document);
  auto& entries = document->entries;
  auto existing = std::find_if(entries.begin(), entries.end(), [&](const PendingInstallOperation& entry) {
    return entry.operation_id == operation.operation_id;
  });
  if (existing != entries.end()) {
    *existing = operation;
  } else {
    entries.push_back(operation);
  }
  return persistence::atomic_write_json(*path, entries);
}

Result<void> remove(const schema::Uuid& operation_id) { return remove(operation_id, host::data_dir()); }

Result<void> remove(const schema::Uuid& operation_id, const persistence::DataDir& data_dir) {
  const auto path = journal_path(data_dir);
  if (!path) return std::unexpected(Error::no_data_dir());
  const auto lock = lock_across_processes(*path);

  auto document = load_for_rewrite(*path);
  if (!document) return std::unexpected(std::move(document).error());
  warn_of_unknown_values(*document);
  auto& entries = document->entries;
  std::erase_if(entries, [&](const PendingInstallOperation& entry) { return entry.operation_id == operation_id; });
  return persistence::atomic_write_json(*path, entries);
}

std::string_view variant_name(RecoveryDecision::Kind kind) {
  switch (kind) {
    case RecoveryDecision::Kind::Finalized: return "Finalized";
    case RecoveryDecision::Kind::Interrupted: return "Interrupted";
    case RecoveryDecision::Kind::Indeterminate: break;
  }
  return "Indeterminate";
}

std::string debug_string(const RecoveryDecision& decision) {
  std::string text(variant_name(decision.kind));
  text += '(';
  text += decision.operation_id.to_string();
  text += ')';
  return text;
}

Result<std::vector<RecoveryDecision>> recover_on_startup(const RecoveryServices& services,
                                                         const persistence::DataDir& data_dir) {
  const auto path = journal_path(data_dir);
  if (!path) return std::unexpected(Error::no_data_dir());

  std::vector<RecoveryDecision> decisions;
  std::vector<PendingInstallOperation> dropped;
  for (const auto& entry : load_under_lock(*path)) {
    // Held while the entry is settled and judged, so that no hub process starts an install
    // or uninstall of the application in between.
    const AppMark mark = services.mark_app_busy ? services.mark_app_busy(entry.app_id) : AppMark{};
    if (mark.held_elsewhere) {
      TRACE_DEBUG(kTarget, "Journal entry left to the hub process that is installing its application",
                  trace::display("operation_id", entry.operation_id.to_string()), trace::debug("app_id", entry.app_id));
      continue;
    }
    const bool settled = settle_named_swap(entry, services);
    auto decision = judge(entry, services);
    if (!settled) {
      TRACE_INFO(kTarget, "Journal entry kept until its bundle swap is settled",
                 trace::display("operation_id", entry.operation_id.to_string()), trace::debug("app_id", entry.app_id));
    } else if (decision.kind != RecoveryDecision::Kind::Indeterminate) {
      dropped.push_back(entry);
    }
    decisions.push_back(decision);
  }

  if (auto written = save_without(*path, dropped); !written) return std::unexpected(std::move(written).error());
  return decisions;
}

}  // namespace tervalune_solmere_hub::state::journal
