// The file dialog on GTK 3: a GtkFileChooserDialog in open mode, made on the main thread; its
// answer reaches the waiting worker through a shared slot.
#include "framework/dialog.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <trace/trace.hpp>

#include "framework/app.hpp"

namespace framework::dialog {
namespace {

constexpr std::string_view kTarget = "framework::dialog";
constexpr std::string_view kPluginName = "dialog";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The user's answer, handed from the main thread to the waiting worker once.
class Answer {
 public:
  void give(std::optional<Picked> picked) {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    picked_ = std::move(picked);
    ready_.notify_all();
  }
  std::optional<Picked> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return given_; });
    return std::move(picked_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool given_ = false;
  std::optional<Picked> picked_;
};

// What the dialog's signal handlers share; owned by the dialog widget.
struct OpenDialog {
  std::shared_ptr<Answer> answer;
  std::vector<std::string> extensions;
  std::optional<std::filesystem::path> start_folder;
};

struct GFreer {
  void operator()(gchar* text) const noexcept { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreer>;

std::string file_name_of(const char* path) {
  std::string_view text(path);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

bool is_bundle_name(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && equal_ignoring_ascii_case(name.substr(dot + 1), "app");
}

// The chooser's current item as a local path, else as its URI.
std::optional<Picked> chosen_item(GtkFileChooser* chooser) {
  if (GText path{gtk_file_chooser_get_filename(chooser)}) return Picked{std::filesystem::path(path.get())};
  if (GText uri{gtk_file_chooser_get_uri(chooser)}) return Picked{Url{uri.get()}};
  return std::nullopt;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<OpenDialog*>(data);
  std::optional<Picked> picked;
  if (response == GTK_RESPONSE_ACCEPT) picked = chosen_item(GTK_FILE_CHOOSER(dialog));
  state->answer->give(std::move(picked));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The outermost folder of the path whose name is a bundle's, if any.
std::optional<std::filesystem::path> enclosing_bundle(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& component : folder) {
    prefix /= component;
    if (is_bundle_name(component.native())) return prefix;
  }
  return std::nullopt;
}

// Opening a bundle moves the chooser into it (or, when the location bar completes a path,
// into a folder inside it); that is taken as the pick of the bundle, which on macOS is one
// item that is never browsed into. A bundle the dialog was asked to start in is not a pick.
void on_folder_changed(GtkFileChooser* chooser, gpointer data) {
  auto* state = static_cast<OpenDialog*>(data);
  GText path{gtk_file_chooser_get_current_folder(chooser)};
  if (!path) return;
  const auto bundle = enclosing_bundle(path.get());
  if (!bundle || (state->start_folder && enclosing_bundle(*state->start_folder) == bundle)) return;
  TRACE_DEBUG(kTarget, "bundle opened in the file dialog", trace::display("path", bundle->string()));
  state->answer->give(Picked{*bundle});
  // Not destroyed inside the chooser's own signal: once this emission has ended.
  g_idle_add(
      [](gpointer widget) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(widget));
        g_object_unref(widget);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(chooser));
}

// A window that goes away without an answer (its parent closed) picks nothing.
void on_destroy(GtkWidget*, gpointer data) { static_cast<OpenDialog*>(data)->answer->give(std::nullopt); }

gboolean filter_matches(const GtkFileFilterInfo* info, gpointer data) {
  const auto* extensions = static_cast<const std::vector<std::string>*>(data);
  const char* name = info->display_name != nullptr ? info->display_name : info->filename;
  if (name == nullptr) return FALSE;
  return matches_extension(file_name_of(name), *extensions) ? TRUE : FALSE;
}

// The application's window that is in front, so the dialog stays above it.
GtkWindow* front_window() {
  GtkWindow* front = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) || gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
    if (front == nullptr || gtk_window_is_active(window)) front = window;
  }
  g_list_free(windows);
  return front;
}

void add_filter(GtkFileChooser* chooser, OpenDialog& state, const ExtensionFilter& filter) {
  state.extensions = filter.extensions;
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  gtk_file_filter_add_custom(gtk_filter, static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME),
                             filter_matches, &state.extensions, nullptr);
  gtk_file_chooser_add_filter(chooser, gtk_filter);
}

// On the main thread: makes and shows the dialog; returns at once.
void show_dialog(const OpenRequest& request, std::shared_ptr<Answer> answer) {
  GtkWidget* widget = gtk_file_chooser_dialog_new(request.title.c_str(), front_window(), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(widget);
  auto* state = new OpenDialog{std::move(answer), {}, request.start_folder};
  g_object_set_data_full(G_OBJECT(widget), "framework-open-dialog", state,
                         [](gpointer data) { delete static_cast<OpenDialog*>(data); });
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(widget), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
  if (request.filter) add_filter(chooser, *state, *request.filter);
  if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  g_signal_connect(widget, "response", G_CALLBACK(on_response), state);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), state);
  g_signal_connect(widget, "current-folder-changed", G_CALLBACK(on_folder_changed), state);
  gtk_widget_show(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

}  // namespace

bool matches_extension(std::string_view file_name, const std::vector<std::string>& extensions) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = file_name.substr(dot + 1);
  for (const auto& wanted : extensions) {
    if (equal_ignoring_ascii_case(extension, wanted)) return true;
  }
  return false;
}

std::expected<std::optional<Picked>, Error> pick_one(const AppHandle& app, const OpenRequest& request) {
  if (!app.has_plugin(kPluginName)) return std::unexpected(Error{"the file dialog plugin is not registered"});
  if (AppHandle::on_main_thread()) return std::unexpected(Error{"the file dialog cannot wait on the main thread"});
  auto answer = std::make_shared<Answer>();
  auto shown = AppHandle::run_on_main_thread_and_wait([&request, answer] { show_dialog(request, answer); });
  if (!shown) return std::unexpected(Error{std::move(shown.error().message)});
  return answer->wait();
}

}  // namespace framework::dialog
