// The reference for the page benchmark: a bare GTK 3 + WebKitGTK 4.1 window of the hub's size
// that serves a page from memory through the same custom scheme, with no framework, bridge
// or application behind it. Argument: `--empty` for an empty page, or a built page folder
// (web/dist) whose files are read into memory before the window opens. Writes
// "load-finished" to standard output when the page's load has finished.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

namespace {

using Files = std::map<std::string, std::string>;  // "/path" -> bytes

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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr std::string_view kMarker = "load-finished\n";
  if (event == WEBKIT_LOAD_FINISHED) (void)!::write(STDOUT_FILENO, kMarker.data(), kMarker.size());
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s --empty | <page folder>\n", argv[0]);
    return 2;
  }
  auto files = page_files(argv[1]);
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().c_str());
    return 1;
  }
  gtk_init(&argc, &argv);
  register_scheme(*files);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 450, 850);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_widget_set_size_request(GTK_WIDGET(view), 450, 850);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
