/*
 * Serves the application's assets to WebKit under the app scheme. serve_app_scheme registers one
 * handler on the context with the assets pointer as its data, and marks the scheme secure and
 * CORS-enabled. Each request looks its path up with serve_asset and either finishes with the
 * bytes, their MIME type and status 200, or fails with a not-found error.
 */
#include "gtk/app_scheme.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace framework::gtk {
namespace {

void finish_with_asset(WebKitURISchemeRequest* request, const ServedAsset& asset) {
  // g_bytes_new copies the asset's bytes, and all three local references are dropped once the
  // response has been handed to the request.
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

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* assets = static_cast<const Assets*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null assets table is treated as not found, and a null path as an empty one.
  auto asset = assets ? serve_asset(*assets, path ? path : "") : std::nullopt;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish_with_asset(request, *asset);
}

}  // namespace

void serve_app_scheme(WebKitWebContext* context, const Assets* assets) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_app_scheme_request, const_cast<Assets*>(assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace framework::gtk
