#include "window.hpp"

#include "framework/acl.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <expected>
#include <mutex>

#include <fmt/format.h>
#include <sjson/value.hpp>
#include <text/utf8.hpp>
#include <trace/trace.hpp>

#include "barrier.hpp"
#include "script_batch.hpp"

namespace framework::gtk {
namespace {

constexpr std::string_view kTarget = "framework::window";
constexpr const char* kInvokeHandler = "invoke";

int g_open_windows = 0;

// ---- the embedded page under app://localhost/ ---------------------------------------------

void finish_with_asset(WebKitURISchemeRequest* request, const ServedAsset& asset) {
  auto* bytes = g_bytes_new(asset.bytes.data(), asset.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* assets = static_cast<const Assets*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = assets ? serve_asset(*assets, path ? path : "") : std::nullopt;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish_with_asset(request, *asset);
}

// ---- web view handle ----------------------------------------------------------------------

// Thread-safe; the view itself is touched only on the main thread. The view's weak-reference
// notification holds a strong reference to this handle until the view is finalised, so the
// handle is never destroyed while the view exists and its destructor touches no GObject,
// whichever thread releases it last.
class GtkWebview final : public Webview, public std::enable_shared_from_this<GtkWebview> {
 public:
  // Must be called on the main thread.
  static std::shared_ptr<GtkWebview> attach(std::string label, std::string window_label, WebKitWebView* view) {
    auto handle = std::shared_ptr<GtkWebview>(new GtkWebview(std::move(label), std::move(window_label), view));
    g_object_weak_ref(G_OBJECT(view), &GtkWebview::on_view_gone, new std::shared_ptr<GtkWebview>(handle));
    return handle;
  }

  const std::string& label() const override { return label_; }
  const std::string& window_label() const override { return window_label_; }

  // The view itself, or null once it has gone. Main thread only.
  WebKitWebView* view() const {
    std::lock_guard lock(mutex_);
    return view_;
  }

  std::string url() const override {
    std::lock_guard lock(mutex_);
    return url_;
  }

  std::expected<void, WebviewError> eval(std::string script) override {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      if (!view_) return std::unexpected(WebviewError{fmt::format("the web view `{}` has gone", label_)});
      schedule = pending_.add(std::move(script));
    }
    if (schedule) schedule_delivery();
    return {};
  }

  // Called on the main thread whenever the view commits a new page.
  void update_url() {
    std::lock_guard lock(mutex_);
    if (view_) {
      const char* uri = webkit_web_view_get_uri(view_);
      url_ = uri ? uri : "";
    }
  }

 private:
  GtkWebview(std::string label, std::string window_label, WebKitWebView* view)
      : label_(std::move(label)), window_label_(std::move(window_label)), view_(view) {}

  void schedule_delivery() {
    AppHandle::run_on_main_thread([self = shared_from_this()] { self->deliver_pending(); });
  }

  // On the main thread: everything queued so far, in as few evaluations as the batch's size
  // limit allows. All of it goes in this one turn: anything queued on the main thread after
  // the first of these scripts (a request's answer, say) must reach the page after them.
  void deliver_pending() {
    std::lock_guard lock(mutex_);
    if (!view_) return;
    while (auto script = pending_.take()) {
      webkit_web_view_evaluate_javascript(view_, script->c_str(), static_cast<gssize>(script->size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  // On the main thread, as the view is finalised.
  static void on_view_gone(gpointer data, GObject*) {
    auto* kept = static_cast<std::shared_ptr<GtkWebview>*>(data);
    {
      auto& self = **kept;
      std::lock_guard lock(self.mutex_);
      self.view_ = nullptr;
      self.pending_.clear();
    }
    delete kept;  // may destroy the handle: after the lock is released
  }

  const std::string label_;
  const std::string window_label_;
  mutable std::mutex mutex_;
  WebKitWebView* view_;
  std::string url_;
  detail::ScriptBatch pending_;
};

// What the window's signal handlers use. Each GObject whose handlers receive it keeps a
// reference (as object data, released after its handlers are gone), so it lives exactly as
// long as the last of them.
struct WindowState {
  AppHandle* app;  // lives until the process ends
  std::shared_ptr<GtkWebview> webview;
};

void keep_state_with(gpointer object, const std::shared_ptr<WindowState>& state) {
  g_object_set_data_full(G_OBJECT(object), "framework-window-state", new std::shared_ptr<WindowState>(state),
                         [](gpointer data) { delete static_cast<std::shared_ptr<WindowState>*>(data); });
}

// ---- the page-to-native bridge ------------------------------------------------------------

// Replies to one script message on the main thread with the text of an envelope that the
// page parses: {"ok":true,"value":…} or {"ok":false,"error":…}. Sending text rather than a
// script value keeps the members of every object in the order they were written.
// The reply value is made in the script context of the message it answers: WebKit
// serialises it with that context's engine, and a value from a context of our own (a
// separate script engine on the same thread) corrupted its allocator under a stream of
// large replies.
Responder::Answer reply_through(WebKitScriptMessageReply* reply, JSCContext* message_context) {
  webkit_script_message_reply_ref(reply);
  auto shared = std::shared_ptr<WebKitScriptMessageReply>(reply, webkit_script_message_reply_unref);
  auto context = std::shared_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(message_context)), g_object_unref);
  // A request is answered once. The references move into the main-thread job, so that
  // their last release happens on the main thread even when the responder itself is dropped
  // on a worker: neither object may be released on another thread.
  return [shared, context](bool ok, std::string json_text) mutable {
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + json_text + "}"
                              : "{\"ok\":false,\"error\":" + json_text + "}";
    AppHandle::run_on_main_thread([shared = std::move(shared), context = std::move(context),
                                   text = std::move(envelope)] {
      JSCValue* result = jsc_value_new_string(context.get(), text.c_str());
      webkit_script_message_reply_return_value(shared.get(), result);
      g_object_unref(result);
    });
  };
}

// One call as the page posted it.
struct InvokeMessage {
  std::string command;
  nlohmann::json args;
  std::optional<std::vector<std::uint8_t>> bytes;
};

std::string owned_text(char* text) {
  std::string owned(text ? text : "");
  g_free(text);
  return owned;
}

// The page posts a call as the JSON text of {cmd, args}: one string to read and one parse,
// where a script object would first be turned into JSON text by the engine and then parsed.
// A call whose arguments are bytes comes as an object {cmd, bytes} with the bytes as a string
// of character codes or, from older pages, as an array of numbers.
// The strict reader parses a large request about nine times as fast as nlohmann's own parser.
std::expected<nlohmann::json, std::string> parse_envelope(std::string_view text) {
  auto parsed = sjson::parse_value(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string())
    return std::unexpected("invalid invoke message");
  return std::move(*parsed);
}

std::vector<std::uint8_t> numbers_as_bytes(const nlohmann::json& numbers) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(numbers.size());
  for (const auto& item : numbers)
    bytes.push_back(item.is_number_unsigned() ? static_cast<std::uint8_t>(item.get<std::uint64_t>()) : 0);
  return bytes;
}

InvokeMessage from_envelope(nlohmann::json envelope) {
  InvokeMessage message{envelope["cmd"].get<std::string>(), nlohmann::json::object(), std::nullopt};
  if (auto bytes = envelope.find("bytes"); bytes != envelope.end() && bytes->is_array())
    message.bytes = numbers_as_bytes(*bytes);
  if (auto args = envelope.find("args"); args != envelope.end()) message.args = std::move(*args);
  return message;
}

// The page sends a byte body as a string of one character per byte (U+0000 to U+00FF), the
// cheapest form that crosses to this side as it stands; it arrives here as UTF-8.
std::expected<std::vector<std::uint8_t>, std::string> bytes_from_char_codes(std::string_view utf8) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const text::Decoded decoded = text::decode_utf8(utf8, at);
    if (!decoded.valid || decoded.code_point > 0xFF) return std::unexpected("invalid byte body");
    bytes.push_back(static_cast<std::uint8_t>(decoded.code_point));
    at += decoded.length;
  }
  return bytes;
}

// The UTF-8 of a script string, whole (a C string would end at the first U+0000), held
// without a copy for as long as the value lives.
class Utf8Text {
 public:
  explicit Utf8Text(JSCValue* string) : bytes_(jsc_value_to_string_as_bytes(string)) {}
  ~Utf8Text() {
    if (bytes_) g_bytes_unref(bytes_);
  }
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;

  std::string_view view() const {
    gsize size = 0;
    const auto* data = static_cast<const char*>(bytes_ ? g_bytes_get_data(bytes_, &size) : nullptr);
    return data ? std::string_view(data, size) : std::string_view();
  }

 private:
  GBytes* bytes_;
};

// The string under `name` of a script object, if it is one.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) text = std::string(Utf8Text(value).view());
  g_object_unref(value);
  return text;
}

std::expected<InvokeMessage, std::string> message_from_text(std::string_view text) {
  auto envelope = parse_envelope(text);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return from_envelope(std::move(*envelope));
}

std::expected<InvokeMessage, std::string> read_invoke_message(JSCValue* message) {
  if (jsc_value_is_string(message)) return message_from_text(Utf8Text(message).view());
  if (!jsc_value_is_object(message)) return std::unexpected("invalid invoke message");
  auto byte_text = string_property(message, "bytes");
  if (!byte_text) return message_from_text(owned_text(jsc_value_to_json(message, 0)));
  auto command = string_property(message, "cmd");
  if (!command) return std::unexpected("invalid invoke message");
  auto bytes = bytes_from_char_codes(*byte_text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return InvokeMessage{std::move(*command), nlohmann::json::object(), std::move(*bytes)};
}

gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* state = static_cast<WindowState*>(user_data);
  Responder responder(reply_through(reply, jsc_value_get_context(message)));
  auto call = read_invoke_message(message);
  if (!call) {
    responder.reject(call.error());
    return TRUE;
  }
  state->app->dispatch(Request{std::move(call->command), std::move(call->args), std::move(call->bytes),
                               state->webview, std::move(responder)});
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  // bench/page times start-up to this line.
  if (event == WEBKIT_LOAD_FINISHED) TRACE_DEBUG(kTarget, "page load finished");
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_STARTED) return;
  (void)detail::run_guarded("load-changed", [&] { static_cast<WindowState*>(user_data)->webview->update_url(); });
}

void on_uri_changed(GObject*, GParamSpec*, gpointer user_data) {
  (void)detail::run_guarded("notify::uri", [&] { static_cast<WindowState*>(user_data)->webview->update_url(); });
}

// ---- automation (WebKitWebDriver) ---------------------------------------------------------

// The driver starts the program with an inspector address in the environment; only then
// is automation allowed, and the main view is handed to the automation session.
bool launched_by_webdriver() {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  return server != nullptr && *server != '\0';
}

WebKitWebView* g_automation_view = nullptr;

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g_automation_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tervalune-solmere-hub");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

WebKitWebContext* shared_web_context(const Assets* assets) {
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_app_scheme,
                                         const_cast<Assets*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  if (launched_by_webdriver()) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  return context;
}

void apply_window_settings(GtkWindow* window, const WindowConfig& config, const Context& context) {
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_keep_below(window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_accept_focus(window, config.focusable);
  gtk_window_set_focus_on_map(window, config.focus);
  if (config.x && config.y) gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (!config.maximizable || !config.resizable) {
    // A fixed-size window offers no maximise: the hints pin the size.
    GdkGeometry hints{};
    hints.min_width = hints.max_width = static_cast<int>(config.width);
    hints.min_height = hints.max_height = static_cast<int>(config.height);
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  if (!context.default_window_icon.empty()) {
    GBytes* bytes = g_bytes_new_static(context.default_window_icon.data(), context.default_window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, context.default_window_icon_width,
                                                context.default_window_icon_height, context.default_window_icon_width * 4);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
}

// ---- frames of the page -------------------------------------------------------------------

// WebKit does not say which frame posted a script message, and the origin of a request is
// read from the view's page; a document of another origin in a frame of the local page could
// therefore call everything the page may. So frames only ever hold documents of the local
// origin (blob: addresses the local page made itself included); data: and remote documents
// are refused before any of their script runs.
bool is_local_document(std::string_view uri) {
  if (uri.starts_with("blob:")) uri.remove_prefix(std::string_view("blob:").size());
  return acl::origin_from_uri(uri, kAppScheme, "localhost").is_local();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
  if (is_local_document(uri ? uri : "")) return FALSE;
  TRACE_WARN(kTarget, "refused a document of another origin in a frame", trace::display("uri", uri ? uri : ""));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitWebView* create_web_view(const WindowConfig& config, const Context& context, WindowState* state) {
  WebKitWebContext* web_context = shared_web_context(context.assets.get());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kInvokeHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke_message), state);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "is-controlled-by-automation", launched_by_webdriver(), nullptr));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
  if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
  return view;
}

std::string page_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return fmt::format("{}/{}", kAppOrigin, url.starts_with('/') ? url.substr(1) : url);
}

void on_window_destroyed(GtkWidget*, gpointer) {
  if (--g_open_windows == 0) gtk_main_quit();
}

// ---- the registry -------------------------------------------------------------------------

// A window and the overlay that stacks its web views: the page fills the window, child views
// lie over it at the places they were given, the latest on top.
struct WindowEntry {
  GtkWindow* window;
  GtkOverlay* overlay;
  WindowConfig config;
};

// The application's windows and web views by label. Windows are used on the main thread
// only; web views are also listed from worker threads.
class Registry {
 public:
  void add_window(const std::string& label, WindowEntry entry) {
    std::lock_guard lock(mutex_);
    windows_.insert_or_assign(label, std::make_shared<WindowEntry>(std::move(entry)));
  }
  void remove_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  std::shared_ptr<WindowEntry> window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<std::string> window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, entry] : windows_) labels.push_back(label);
    return labels;
  }

  // False when the label is taken.
  bool add_webview(const std::shared_ptr<GtkWebview>& view) {
    std::lock_guard lock(mutex_);
    return webviews_.emplace(view->label(), view).second;
  }
  // Forgets the label only while it still names this very view.
  void remove_webview(const GtkWebview* view) {
    std::lock_guard lock(mutex_);
    if (auto it = webviews_.find(view->label()); it != webviews_.end() && it->second.get() == view) webviews_.erase(it);
  }
  bool has_webview(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return webviews_.contains(label);
  }
  std::shared_ptr<GtkWebview> webview(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    return it == webviews_.end() ? nullptr : it->second;
  }
  std::vector<WebviewRef> webviews(std::optional<std::string_view> of_window) const {
    std::lock_guard lock(mutex_);
    std::vector<WebviewRef> views;
    for (const auto& [label, view] : webviews_)
      if (!of_window || view->window_label() == *of_window) views.push_back(view);
    return views;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<GtkWebview>, std::less<>> webviews_;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

constexpr const char* kChildRectKey = "framework-child-rect";

// The overlay asks where each child view goes: at the rectangle it was given.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
  const auto* rect = static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(widget), kChildRectKey));
  if (rect == nullptr) return FALSE;
  *allocation = *rect;
  return TRUE;
}

// A view leaves the registry when its widget is destroyed: by close_webview, or with its window.
void on_view_destroyed(GtkWidget*, gpointer user_data) {
  (void)detail::run_guarded("view destroyed",
                            [&] { registry().remove_webview(static_cast<WindowState*>(user_data)->webview.get()); });
}

// A web view with the bridge, registered under `label` in the window `window_label`. The
// view is floating: the caller puts it into a container.
std::expected<WebKitWebView*, Error> make_registered_view(AppHandle& app, const std::string& label,
                                                          const std::string& window_label, const WindowConfig& settings) {
  if (registry().has_webview(label)) return std::unexpected(Error{fmt::format("a webview with label `{}` already exists", label), {}});
  auto state = std::make_shared<WindowState>(WindowState{&app, nullptr});
  WebKitWebView* view = create_web_view(settings, app.context(), state.get());
  state->webview = GtkWebview::attach(label, window_label, view);
  // The view's handlers and the content manager's script-message handler receive the state.
  keep_state_with(view, state);
  keep_state_with(webkit_web_view_get_user_content_manager(view), state);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state.get());
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), state.get());
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), state.get());
  registry().add_webview(state->webview);
  return view;
}

void on_registered_window_destroyed(GtkWidget*, gpointer label) {
  registry().remove_window(static_cast<const char*>(label));
}

void free_label(gpointer label, GClosure*) { g_free(label); }

}  // namespace

std::optional<Error> initialise() {
  if (gtk_init_check(nullptr, nullptr)) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  return Error{"failed to initialise the windowing system",
               {fmt::format("cannot open display: {}", display && *display ? display : "(DISPLAY is not set)")}};
}

std::optional<Error> create_window(const std::shared_ptr<AppHandle>& app, const WindowConfig& config) {
  const Context& context = app->context();
  auto made = make_registered_view(*app, config.label, config.label, config);
  if (!made) return made.error();
  WebKitWebView* view = *made;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_window_settings(GTK_WINDOW(window), config, context);
  if (launched_by_webdriver() && g_automation_view == nullptr) {
    g_automation_view = view;
    // The page's view may be closed while the window stays: the pointer is then cleared.
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&g_automation_view));
  }
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(config.width), static_cast<int>(config.height));
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  registry().add_window(config.label, WindowEntry{GTK_WINDOW(window), GTK_OVERLAY(overlay), config});
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_registered_window_destroyed), g_strdup(config.label.c_str()),
                        free_label, static_cast<GConnectFlags>(0));
  ++g_open_windows;
  std::string url = page_url(config.url);
  TRACE_DEBUG(kTarget, "creating window", trace::display("label", config.label), trace::display("url", url));
  webkit_web_view_load_uri(view, url.c_str());
  if (config.visible) gtk_widget_show_all(window);
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  return std::nullopt;
}

void run_event_loop() { gtk_main(); }

int clamp_to_pixels(double value, int low, int high) {
  if (std::isnan(value)) return 0;
  // Clamped before the conversion: a double beyond the int range has no defined int value.
  const double clamped = std::clamp(std::round(value), static_cast<double>(low), static_cast<double>(high));
  return static_cast<int>(clamped);
}

std::expected<WebviewRef, Error> add_child_webview(AppHandle& app, std::string_view window_label,
                                                   const ChildWebview& child) {
  auto window = registry().window(window_label);
  if (!window) return std::unexpected(Error{fmt::format("runtime error: the window `{}` has gone", window_label), {}});
  auto made = make_registered_view(app, child.label, window->config.label, WindowConfig{});
  if (!made) return std::unexpected(std::move(made.error()));
  WebKitWebView* view = *made;
  constexpr int kMax = AppHandle::kMaxViewExtent;
  auto* rect = g_new(GdkRectangle, 1);
  rect->x = clamp_to_pixels(child.position.x, -kMax, kMax);
  rect->y = clamp_to_pixels(child.position.y, -kMax, kMax);
  rect->width = clamp_to_pixels(child.size.width, 0, kMax);
  rect->height = clamp_to_pixels(child.size.height, 0, kMax);
  g_object_set_data_full(G_OBJECT(view), kChildRectKey, rect, g_free);
  TRACE_DEBUG(kTarget, "adding a web view", trace::display("label", child.label),
              trace::display("window", window->config.label), trace::display("url", child.url));
  gtk_overlay_add_overlay(window->overlay, GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, child.url.c_str());
  return registry().webview(child.label);
}

std::vector<WebviewRef> webviews_of_window(std::string_view window_label) { return registry().webviews(window_label); }

std::vector<WebviewRef> all_webviews() { return registry().webviews(std::nullopt); }

WebviewRef find_webview(std::string_view label) { return registry().webview(label); }

std::expected<void, Error> close_webview(std::string_view label) {
  auto handle = registry().webview(label);
  WebKitWebView* view = handle ? handle->view() : nullptr;
  if (view == nullptr) return std::unexpected(Error{fmt::format("runtime error: the web view `{}` has gone", label), {}});
  gtk_widget_destroy(GTK_WIDGET(view));
  // Destroying the widget forgot it already, unless something keeps the widget from going.
  registry().remove_webview(handle.get());
  return {};
}

std::optional<ViewRect> webview_rect(std::string_view label) {
  auto handle = registry().webview(label);
  WebKitWebView* view = handle ? handle->view() : nullptr;
  if (view == nullptr) return std::nullopt;
  if (const auto* rect = static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(view), kChildRectKey)))
    return ViewRect{rect->x, rect->y, rect->width, rect->height};
  GtkAllocation allocation;
  gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
  return ViewRect{0, 0, allocation.width, allocation.height};
}

std::optional<WindowHandle> find_window(std::string_view label) {
  auto entry = registry().window(label);
  if (!entry) return std::nullopt;
  // The entry lives as long as the window: it is dropped only when the window is destroyed.
  return WindowHandle{entry->window, &entry->config};
}

std::vector<std::string> window_labels() { return registry().window_labels(); }

}  // namespace framework::gtk
