// The reference for the page benchmark: a bare GTK 3 + WebKitGTK 4.1 window of the hub's size
// that serves a page from memory through the same custom scheme, with no framework or
// application behind it. Arguments: `--empty` for an empty page, or a built page folder
// (web/dist) whose files are read into memory before the window opens, optionally followed
// by a file of canned answers. Writes "load-finished" to standard output when the page's load
// has finished.
//
// The canned answers let the page show what it shows in the hub: a JSON object that maps a
// call's key (the command, followed by a space and the appId for calls about one application)
// to the JSON text of the envelope the hub answered. The page's calls reach the same script
// message handler "invoke" with a reply and get that text back as it stands; a call without a
// recorded answer is named on standard output ("unanswered <key>") and answered with an
// error envelope, so the benchmark can refuse a screen that differs from the hub's. Channel
// arguments are answered like any call and never sent a message.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace {

using Files = std::map<std::string, std::string>;    // "/path" -> bytes
using Answers = std::map<std::string, std::string>;  // call key -> envelope JSON text

void say(std::string_view line) { (void)!::write(STDOUT_FILENO, line.data(), line.size()); }

constexpr std::string_view kEmptyPage = "<!doctype html><html><head><title></title></head><body></body></html>";

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::expected<Files, std::string> read_dist(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(root, error);
  if (error) return std::unexpected("cannot open " + root.string() + ": " + error.message());
  Files files;
  for (const auto& entry : walk) {
    if (!entry.is_regular_file()) continue;
    auto bytes = read_whole(entry.path());
    if (!bytes) return std::unexpected(bytes.error());
    files["/" + entry.path().lexically_relative(root).generic_string()] = std::move(*bytes);
  }
  if (!files.contains("/index.html")) return std::unexpected(root.string() + " holds no index.html");
  return files;
}

std::expected<Files, std::string> page_files(std::string_view argument) {
  if (argument == "--empty") return Files{{"/index.html", std::string(kEmptyPage)}};
  return read_dist(std::filesystem::path(argument));
}

const char* mime_type_of(std::string_view path) {
  static const std::map<std::string, const char*, std::less<>> types{
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},      {".json", "application/json"},
      {".png", "image/png"},  {".jpg", "image/jpeg"},     {".svg", "image/svg+xml"}, {".woff2", "font/woff2"},
      {".ico", "image/x-icon"}};
  const auto dot = path.rfind('.');
  const auto found = dot == std::string_view::npos ? types.end() : types.find(path.substr(dot));
  return found == types.end() ? "application/octet-stream" : found->second;
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& files = *static_cast<const Files*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto file = files.find(path && *path && std::string_view(path) != "/" ? path : "/index.html");
  if (file == files.end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The map outlives the view: the stream reads the bytes where they lie.
  const std::string& bytes = file->second;
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size()), mime_type_of(file->first));
  g_object_unref(stream);
}

std::expected<Answers, std::string> read_answers(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return std::unexpected(path.string() + " holds no JSON object");
  Answers answers;
  for (const auto& [key, envelope] : parsed.items()) {
    if (!envelope.is_string()) return std::unexpected(path.string() + ": the answer to " + key + " is not a string");
    answers[key] = envelope.get<std::string>();
  }
  return answers;
}

// The page posts the JSON text of {cmd, args}.
std::string call_key(std::string_view request) {
  auto call = nlohmann::json::parse(request, nullptr, false);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) return "<unreadable call>";
  std::string key = call["cmd"].get<std::string>();
  if (auto args = call.find("args"); args != call.end() && args->is_object())
    if (auto app = args->find("appId"); app != args->end() && app->is_string()) key += " " + app->get<std::string>();
  return key;
}

std::string text_of(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string copy = text ? text : "";
  g_free(text);
  return copy;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer user_data) {
  static constexpr std::string_view kUnanswered = R"({"ok":false,"error":"no recorded answer"})";
  const auto& answers = *static_cast<const Answers*>(user_data);
  const std::string key = call_key(text_of(message));
  const auto found = answers.find(key);
  if (found == answers.end()) say("unanswered " + key + "\n");
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(message),
                                        found == answers.end() ? std::string(kUnanswered).c_str() : found->second.c_str());
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
  return TRUE;
}

// The page keeps its background choice in local storage; written before any of the page's
// script runs, it starts with the background still.
constexpr const char* kStillBackground =
    R"(localStorage.setItem("tervalune-app-background", JSON.stringify({key: "default", animated: false}));)";

struct Options {
  bool still_background = false;
  bool no_compositing = false;
};

WebKitWebView* new_view(Answers* answers, const Options& options) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (answers) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), answers);
  }
  if (options.still_background) {
    WebKitUserScript* script =
        webkit_user_script_new(kStillBackground, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (options.no_compositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return view;
}

// Resolves in the frame after the one that first showed the whole first screen: a callback
// of requestAnimationFrame runs before its frame is painted, so the second one runs once the
// first has been. A page without application cards (the empty page) is whole at once.
constexpr const char* kFirstFullFrame = R"(
  return new Promise((resolve) => {
    const whole = () => {
      const cards = [...document.querySelectorAll('[data-testid="app-card"]')];
      const images = [...document.images];
      if (!document.getElementById("root")) return true;
      return cards.length > 0 && cards.every((card) => card.dataset.statusLoaded === "true") &&
             images.every((image) => image.complete);
    };
    const next = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
    const poll = () => (whole() ? next() : setTimeout(poll, 25));
    poll();
  });)";

void on_first_full_frame(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    say("painted\n");
    g_object_unref(value);
  } else {
    std::fprintf(stderr, "waiting for the first full frame: %s\n", error ? error->message : "failed");
    g_clear_error(&error);
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  say("load-finished\n");
  webkit_web_view_call_async_javascript_function(view, kFirstFullFrame, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_first_full_frame, nullptr);
}

void register_scheme(Files& files) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, &files, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view option = argv[first];
    if (option == "--still-background")
      options.still_background = true;
    else if (option == "--no-compositing")
      options.no_compositing = true;
    else
      break;
  }
  const int arguments = argc - first;
  if (arguments != 1 && arguments != 2) {
    std::fprintf(stderr, "usage: %s [--still-background] [--no-compositing] --empty | <page folder> [<answers file>]\n",
                 argv[0]);
    return 2;
  }
  auto files = page_files(argv[first]);
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().c_str());
    return 1;
  }
  auto answers = arguments == 2 ? read_answers(argv[first + 1]) : Answers{};
  if (!answers) {
    std::fprintf(stderr, "%s\n", answers.error().c_str());
    return 1;
  }
  gtk_init(&argc, &argv);
  register_scheme(*files);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 450, 850);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  auto* view = new_view(arguments == 2 ? &*answers : nullptr, options);
  gtk_widget_set_size_request(GTK_WIDGET(view), 450, 850);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
