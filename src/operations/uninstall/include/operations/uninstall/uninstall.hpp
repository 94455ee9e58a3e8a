// Removing an installed application by its install record: the copy the record names is
// deleted permanently, then the record and the application's downloads folder are cleared.
// Neither the catalogue nor detection is consulted, and the operation journal is not touched.
//
// What is removed, by record:
// - an install identity `macApp`: the bundle folder it names (only a real folder whose name
//   ends in .app; a symbolic link or anything else is refused); `appImage`: the file it names;
//   the package identities of other systems fail with a fixed text;
// - no identity: the recorded path when it is an .app path, which is a folder or a symbolic
//   link to one (the link itself is removed, never what it points to). A regular file, even
//   one named like a bundle, is left where it is.
// A bundle folder is first renamed aside within its folder and then deleted, so a deletion
// that fails part-way never leaves half a bundle where the application was; the hidden name
// is recorded in the data folder first, so that a start after a crash finishes the deletion.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/coordinator/coordinator.hpp"
#include "state/persistence.hpp"
#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::uninstall {

// The operation as the install pipeline runs it (it holds the application's lock already).
std::expected<void, std::string> uninstall_app(const std::string& app_id);
std::expected<void, std::string> uninstall_app(const std::string& app_id, const state::persistence::DataDir& data_dir);

// The operation as the page's command runs it: refused with the coordinator's busy text
// ("operation already in progress") while a request holds the application's lock, which it
// holds itself while it runs, so an uninstall never races an install of the same application.
std::expected<void, std::string> uninstall_app_exclusively(coordinator::InstallCoordinator& coordinator,
                                                           const std::string& app_id);
std::expected<void, std::string> uninstall_app_exclusively(coordinator::InstallCoordinator& coordinator,
                                                           const std::string& app_id,
                                                           const state::persistence::DataDir& data_dir);

// Deletes the AppImage file of an `appImage` identity; a missing file is fine.
std::expected<void, std::string> uninstall_appimage_identity(const std::string& app_id, const std::filesystem::path& path);

// After a successful removal: clears the record and removes the downloads folder. Failures
// are logged; nothing is returned.
void clear_state_and_cleanup(const std::string& app_id, const state::persistence::DataDir& data_dir);

// Removes <downloads root>/<app id> when present. An id that is empty, "." or "..", or that
// holds a '/' or a NUL byte, names no folder and removes nothing.
void cleanup_downloads_for_app(const std::string& app_id, const state::persistence::DataDir& data_dir);

// The text form of an optional recorded path in the no-handler message: None, or
// Some("<path>") with the path's quotes, backslashes and control characters escaped.
std::string rendered_optional_path(const std::optional<std::string>& path);

namespace macos {

// Dispatches on the identity; does not clear the record. The bundle's removal is recorded in
// `data_dir` while it runs (the user's data folder when not given).
std::expected<void, std::string> uninstall_via_identity(const std::string& app_id,
                                                        const state::schema::InstalledIdentity& identity);
std::expected<void, std::string> uninstall_via_identity(const std::string& app_id,
                                                        const state::schema::InstalledIdentity& identity,
                                                        const state::persistence::DataDir& data_dir);

// Deletes the bundle folder of a `macApp` identity; a missing bundle is fine.
std::expected<void, std::string> uninstall_macos_bundle_identity(const std::string& app_id,
                                                                 const std::filesystem::path& path);
std::expected<void, std::string> uninstall_macos_bundle_identity(const std::string& app_id,
                                                                 const std::filesystem::path& path,
                                                                 const state::persistence::DataDir& data_dir);

// Deletes a recorded .app path, then clears the record and the downloads folder; any other
// path (or none) fails with the no-handler text.
std::expected<void, std::string> uninstall_via_path(const std::string& app_id, const std::optional<std::string>& path,
                                                    const state::persistence::DataDir& data_dir);

}  // namespace macos

// How a path is removed, with the system's error text on failure.
namespace removal {

// The path with trailing separators dropped, so that a symbolic link is acted on itself and
// never through to what it points to.
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

// Renames a folder aside (a hidden name in the same folder) and deletes it with everything
// in it; symbolic links inside are removed, never followed. The hidden name is written down
// first, with `app_id`, in the data folder's record of removals under way (see
// state::persistence::PendingRemoval), and the record is dropped once the folder is gone or
// when the rename fails. A record that cannot be written (a read-only state folder) is
// logged at WARN and the removal goes on unrecorded. When the rename fails nothing is
// deleted. When the deletion fails part-way, what is left stays under the hidden name and
// stays recorded, so that the next start removes it (finish_recorded_removals).
std::expected<void, std::string> remove_folder_via_aside(const std::filesystem::path& folder, const std::string& app_id,
                                                        const state::persistence::DataDir& data_dir);

// Removes one directory entry that is not a folder (a file or a symbolic link).
std::expected<void, std::string> remove_entry(const std::filesystem::path& path);

// The system's text of an error number: "<description> (os error <number>)".
std::string system_error_text(int error);

// After a crash: removes what the uninstalls recorded in this data folder moved aside and
// did not remove, one application at a time under its busy mark, held in `coordinator` and
// across hub processes. An application that is busy in this process or in another hub
// process is left alone: that holder may be removing it right now. A record is acted on only
// when it is one remove_folder_via_aside wrote (plain absolute paths, the hidden removal name
// of its bundle beside it), and only a folder of this user is removed, never through a link.
// Logged: INFO "Removed an app bundle left by an interrupted uninstall" (app_id, path); WARN
// "Failed to remove an app bundle left by an interrupted uninstall" (path, error), keeping the
// record for the next start; WARN "Left a path recorded by an interrupted uninstall in place"
// (app_id, path, reason) for anything else there (a link, a file, a FIFO, another user's
// folder) or a record of another form, whose record is dropped. A recorded path that is gone
// is dropped without a word.
void finish_recorded_removals(coordinator::InstallCoordinator& coordinator, const state::persistence::DataDir& data_dir);

}  // namespace removal

}  // namespace tervalune_solmere_hub::operations::uninstall
