/*
 * Builds the status of one catalogue application by looking the id up in the catalogue, reading
 * its install record, looking for a copy on disk (falling back to the recorded path) and
 * reconciling the two. The record is then repaired, and only after that is the latest release
 * requested to choose the pending action. StatusSources holds every outside dependency, so the
 * host entry point and tests share one path through status_in_span, inside one trace span. The
 * reply is always derived from the reconciled state as it was read, never from the repaired
 * record, and to_compact_json serialises it for the page.
 */
#include "operations/status/status.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <host/host.hpp>
#include <text/utf8.hpp>
#include <trace/trace.hpp>

#include "operations/policy/policy.hpp"
#include "sjson/writer.hpp"

namespace tervalune_solmere_hub::operations::status {
namespace {

constexpr std::string_view kTarget = "tervalune_solmere_hub::operations::status";

using reconcile::ReconcileOutcome;
using state::persistence::DataDir;
using state::persistence::GuardedChange;

// Paths become valid UTF-8 text, so the JSON reply and a written record always hold text even when
// the path's bytes are not UTF-8.
std::string path_text(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

// The first record of the id exactly; none when apps.json cannot be read (the store logs why).
std::optional<AppInstallEntry> recorded_entry(std::string_view app_id, const DataDir& data_dir) {
  // A record that cannot be read is flattened into "no record", so reconciliation then sees only
  // what detection found.
  return state::persistence::load_install_entry(app_id, data_dir).value_or(std::nullopt);
}

std::optional<ObservedInstallation> observe(const manifest::AppEntry& app, const std::optional<AppInstallEntry>& entry,
                                            const detection::macos::SearchRoots& roots) {
  // A copy found in the search roots wins; the recorded path is probed only when the search finds
  // nothing and a record exists.
  if (auto found = detection::macos::detect(app, roots)) return found;
  if (entry) return probe_cached_path(*entry);
  return std::nullopt;
}

std::string trimmed_install_path(const AppInstallEntry& entry) {
  // Trimming makes a record of only whitespace count as empty, which both the probe and the
  // existence check rely on.
  return std::string(text::trim_unicode_whitespace(entry.install_path));
}

bool recorded_path_exists(const AppInstallEntry& entry) {
  const std::string path = trimmed_install_path(entry);
  std::error_code error;
  // The system would read a path with a NUL only up to it: such a record names nothing.
  return !path.empty() && path.find('\0') == std::string::npos && std::filesystem::exists(path, error);
}

// Replaces (or removes, given nothing) the record while it is still the one reconciled; a
// failure is logged with `failure_message`.
void change_record(std::string_view app_id, const ReconciledInstallState& reconciled,
                   const std::optional<AppInstallEntry>& replacement, std::string_view failure_message,
                   const DataDir& data_dir) {
  // A compare-and-replace against reconciled.entry: the store refuses the change when the record
  // on disk no longer equals it, which is logged at INFO; a store error is logged at WARN;
  // otherwise the record was replaced or removed.
  auto changed = state::persistence::replace_install_record_if_unchanged(app_id, reconciled.entry, replacement, data_dir);
  if (!changed) {
    TRACE_WARN(kTarget, failure_message, trace::display("app_id", app_id),
               trace::display("error", changed.error().to_string()));
  } else if (*changed == GuardedChange::RecordChanged) {
    TRACE_INFO(kTarget, "Install record changed while status was read — not repaired", trace::display("app_id", app_id));
  }
}

std::optional<InstallAction> pending_action_for(const StatusSources& sources, const manifest::AppEntry& app,
                                                const ReconciledInstallState& reconciled) {
  // May block on the network; this is why the whole call must run off the caller's thread.
  auto resolved = sources.resolve(app);
  // The release check logs its own failure; the status goes on without an action.
  if (!resolved) return std::nullopt;
  auto action = policy::determine_install_action(reconciled.observed, resolved->version, resolved->installer_hint);
  // When the policy cannot decide, pending_action stays empty and is left out of the JSON.
  if (!action) return std::nullopt;
  return *action;
}

std::expected<AppStatus, InstallErrorPayload> status_in_span(const StatusSources& sources, const std::string& app_id) {
  auto found = sources.find_app(app_id);
  // The catalogue is consulted before any record or disk work, so an unknown id touches nothing.
  if (!found) {
    // Whatever the catalogue's reason, the page is told the id is unknown.
    auto payload = InstallErrorPayload::from(error::Error{error::UnknownApp{app_id}});
    TRACE_ERROR(kTarget, "failed to get app status", trace::display("error", payload.to_string()));
    return std::unexpected(std::move(payload));
  }
  const auto& app = *found;
  auto entry = recorded_entry(app_id, sources.data_dir);
  auto observed = observe(app, entry, sources.roots);
  // Observation and record are moved in; from here on only the reconciled state is read.
  const auto reconciled = reconcile::reconcile_app_installation(std::move(observed), std::move(entry));
  // Before the release request, so the record is repaired even when that request is slow or
  // fails. The reply is built from the record as it was read, whatever the repair did.
  repair_cache(app_id, reconciled, sources.data_dir);
  return derive_app_status(reconciled, pending_action_for(sources, app, reconciled));
}

// The key is always written, with null when absent, unlike installer_kind and pending_action,
// which to_compact_json leaves out.
void write_optional_text(sjson::Writer& writer, std::string_view key, const std::optional<std::string>& value) {
  writer.key(key);
  if (value) writer.string(*value);
  else writer.null();
}

}  // namespace

std::string to_compact_json(const AppStatus& status) {
  sjson::Writer writer;
  writer.begin_object();
  writer.key("installed");
  writer.boolean(status.installed);
  write_optional_text(writer, "install_path", status.install_path);
  write_optional_text(writer, "installed_version", status.installed_version);
  if (status.installer_kind) {
    writer.key("installer_kind");
    writer.string(sjson::to_string(*status.installer_kind));
  }
  if (status.pending_action) {
    writer.key("pending_action");
    writer.string(sjson::to_string(*status.pending_action));
  }
  writer.end_object();
  // Texts are repaired by the writer and every value is plain, so this cannot fail.
  return writer.finish().value_or("null");
}

StatusSources StatusSources::of_app(const framework::AppHandle& app) {
  StatusSources sources;
  sources.find_app = [](std::string_view id) { return manifest::get_app_config(id); };
  sources.data_dir = host::data_dir();
  sources.roots = detection::macos::SearchRoots::from_host();
  // The lambda captures the AppHandle by reference, so these sources must not outlive the handle
  // they were built from.
  sources.resolve = [&app](const manifest::AppEntry& entry) { return release::resolve_catalog_release(app, entry); };
  // debug_quote escapes the identifier, so a quote in it cannot break the span's text.
  sources.app_debug = "AppHandle { identifier: " + trace::debug_quote(app.config().identifier) + " }";
  return sources;
}

std::expected<AppStatus, InstallErrorPayload> get_app_status(const framework::AppHandle& app, const std::string& app_id) {
  return get_app_status(StatusSources::of_app(app), app_id);
}

std::expected<AppStatus, InstallErrorPayload> get_app_status(const StatusSources& sources, const std::string& app_id) {
  // The span covers the catalogue lookup, the repair and the release request, so their log lines
  // nest under this application.
  TRACE_SPAN(span, trace::Level::Info, kTarget, "get_app_status", trace::debug_repr("app", sources.app_debug),
             trace::display("app_id", app_id));
  return status_in_span(sources, app_id);
}

std::optional<ObservedInstallation> probe_cached_path(const AppInstallEntry& entry) {
  const std::string path = trimmed_install_path(entry);
  // An empty or whitespace-only recorded path probes nothing.
  if (path.empty()) return std::nullopt;
  auto observed = detection::detect_at_path(path);
  if (observed) {
    TRACE_INFO(kTarget, "Confirmed installation from the recorded install path", trace::display("app_id", entry.app_id),
               trace::display("path", path));
  }
  return observed;
}

void repair_cache(std::string_view app_id, const ReconciledInstallState& reconciled, const DataDir& data_dir) {
  switch (reconciled.outcome) {
    // A consistent record needs no write.
    case ReconcileOutcome::Consistent:
      return;
    case ReconcileOutcome::Conflict:
      TRACE_WARN(kTarget, "Conflicting installations detected — cache not repaired", trace::display("app_id", app_id));
      return;
    // An untracked state with no observed copy has nothing to record, so it is left as it is.
    case ReconcileOutcome::Untracked:
      if (reconciled.observed) {
        change_record(app_id, reconciled, observed_to_entry(app_id, *reconciled.observed),
                      "Failed to persist auto-detected installation", data_dir);
      }
      return;
    // Stale has three cases: an observed copy replaces the record; a recorded path that still
    // exists is kept even though detection did not confirm a copy there; otherwise the record is
    // removed.
    case ReconcileOutcome::Stale:
      if (reconciled.observed) {
        change_record(app_id, reconciled, observed_to_entry(app_id, *reconciled.observed),
                      "Failed to update stale cache entry", data_dir);
      } else if (reconciled.entry && recorded_path_exists(*reconciled.entry)) {
        TRACE_DEBUG(kTarget, "Keeping cache entry — recorded install path still exists", trace::display("app_id", app_id));
      } else {
        change_record(app_id, reconciled, std::nullopt, "Failed to clear stale cache entry", data_dir);
      }
      return;
  }
}

AppInstallEntry observed_to_entry(std::string_view app_id, const ObservedInstallation& observed) {
  AppInstallEntry entry;
  entry.app_id = std::string(app_id);
  entry.install_path = path_text(observed.path);
  // With no detected version, installed_version keeps its default.
  if (observed.version) entry.installed_version = observed.version->to_string();
  entry.schema_version = 2;
  entry.installer_kind = observed.installer_kind;
  entry.install_identity = observed.identity;
  entry.artifact_url = std::nullopt;
  entry.last_verified_at = std::nullopt;
  return entry;
}

AppStatus derive_app_status(const ReconciledInstallState& reconciled, std::optional<InstallAction> pending_action) {
  const auto& observed = reconciled.observed;
  const auto& entry = reconciled.entry;
  AppStatus status;
  // installed reflects only this call's detection, never the record alone.
  status.installed = observed.has_value();
  if (observed) {
    status.install_path = path_text(observed->path);
  } else if (entry && !entry->install_path.empty()) {
    status.install_path = entry->install_path;
  }
  if (observed && observed->version) {
    status.installed_version = observed->version->to_string();
  } else if (entry && entry->installed_version && !entry->installed_version->empty()) {
    status.installed_version = entry->installed_version;
  }
  if (observed && observed->installer_kind) {
    status.installer_kind = observed->installer_kind;
  } else if (entry) {
    status.installer_kind = entry->installer_kind;
  }
  status.pending_action = pending_action;
  return status;
}

}  // namespace tervalune_solmere_hub::operations::status
