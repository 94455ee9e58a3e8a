#include "state/journal.hpp"

#include <algorithm>

#include "host/host.hpp"

namespace tervalune_solmere_hub::state::journal {
namespace {

using persistence::Error;
using persistence::Result;
using schema::PendingInstallOperation;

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

}  // namespace

std::optional<std::filesystem::path> journal_path(const persistence::DataDir& data_dir) {
  auto folder = persistence::config_dir(data_dir);
  if (!folder) return std::nullopt;
  return *folder / kJournalFileName;
}

std::vector<PendingInstallOperation> load_ops_or_empty(const std::filesystem::path& path) {
  if (!persistence::file_exists(path)) return {};
  auto loaded = persistence::load_json_file<std::vector<PendingInstallOperation>>(path);
  if (!loaded) return {};
  return std::move(loaded).value();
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
  auto lock = persistence::lock_state_file(*path);
  // Every change of the journal ends in a write, which makes the folder anyway: make it now,
  // so that other hub processes are kept out from the load on.
  lock.extend_across_processes();

  auto entries = load_ops_or_empty(*path);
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
  auto lock = persistence::lock_state_file(*path);
  // Every change of the journal ends in a write, which makes the folder anyway: make it now,
  // so that other hub processes are kept out from the load on.
  lock.extend_across_processes();

  auto entries = load_ops_or_empty(*path);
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
  auto lock = persistence::lock_state_file(*path);
  // Every change of the journal ends in a write, which makes the folder anyway: make it now,
  // so that other hub processes are kept out from the load on.
  lock.extend_across_processes();

  std::vector<RecoveryDecision> decisions;
  std::vector<PendingInstallOperation> kept;
  for (const auto& entry : load_ops_or_empty(*path)) {
    if (services.settle_swap && entry.target_path && entry.staging_path) services.settle_swap(entry);
    auto decision = judge(entry, services);
    if (decision.kind == RecoveryDecision::Kind::Indeterminate) kept.push_back(entry);
    decisions.push_back(decision);
  }

  if (auto written = persistence::atomic_write_json(*path, kept); !written) return std::unexpected(std::move(written).error());
  return decisions;
}

}  // namespace tervalune_solmere_hub::state::journal
