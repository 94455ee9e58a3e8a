/*
 * Turns a requested application order into the stored custom order. The public set_app_order
 * traces the request. store_order takes the apps.json lock, loads the install state for change,
 * replaces only app_order with the cleaned list and saves while the lock is still held.
 * clean_app_order is the shared filter and can also be called on its own.
 */
#include "operations/order/order.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "host/host.hpp"
#include <text/utf8.hpp>
#include "trace/trace.hpp"

namespace tervalune_solmere_hub::operations::order {
namespace {

namespace persistence = state::persistence;

constexpr const char* kTarget = "tervalune_solmere_hub::operations::order";

std::optional<std::string> store_order(const std::vector<std::string>& order, const persistence::DataDir& data_dir) {
  auto lock = persistence::lock_install_state(data_dir);
  auto loaded = persistence::load_install_state_for_change(lock, data_dir);
  if (!loaded) return loaded.error().to_string();
  state::schema::AppConfig config = std::move(loaded).value();
  // Only app_order is replaced; every other part of the loaded config is saved back exactly as it
  // was read.
  config.app_order = clean_app_order(order);
  if (auto saved = persistence::save_install_state(config, data_dir); !saved) return saved.error().to_string();
  return std::nullopt;
}

}  // namespace

std::vector<std::string> clean_app_order(const std::vector<std::string>& order) {
  std::vector<std::string> cleaned;
  std::unordered_set<std::string> kept;
  for (const auto& id : order) {
    const std::string trimmed(text::trim_unicode_whitespace(id));
    // insert(...).second is false for an id already kept. For {" a", "a", "", "b"}: " a" trims to
    // "a" and is kept, the second "a" is a repeat, "" is empty, so the result is {"a", "b"}.
    if (trimmed.empty() || !kept.insert(trimmed).second) continue;
    cleaned.push_back(trimmed);
  }
  return cleaned;
}

std::optional<std::string> set_app_order(const std::vector<std::string>& order) {
  return set_app_order(order, host::data_dir());
}

std::optional<std::string> set_app_order(const std::vector<std::string>& order,
                                         const persistence::DataDir& data_dir) {
  TRACE_SPAN(span, trace::Level::Info, kTarget, "set_app_order", trace::debug("order", order),
             trace::display("order_len", order.size()));
  TRACE_INFO(kTarget, "Persisting new app order", trace::display("count", order.size()));
  auto error = store_order(order, data_dir);
  // The message is empty and the text goes in the error field; the error is still returned to the
  // caller after logging.
  if (error) TRACE_ERROR(kTarget, "", trace::display("error", *error));
  return error;
}

}  // namespace tervalune_solmere_hub::operations::order
