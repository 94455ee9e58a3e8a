#include "gtk/bridge.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sjson/value.hpp>
#include <text/utf8.hpp>

#include "framework/app.hpp"
#include "gtk/webview_handle.hpp"

namespace framework::gtk {
namespace {

constexpr const char* kInvokeHandler = "invoke";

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
  auto* state = static_cast<ViewState*>(user_data);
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

}  // namespace

void connect_bridge(WebKitUserContentManager* content, ViewState* state) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kInvokeHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke_message), state);
}

}  // namespace framework::gtk
