/*
 * Adapts the shared HTTP client to the catalogue fetch: it copies the timeout and body limit into
 * request limits and reduces any client error to its message text.
 */
#include "manifest/remote_fetch.hpp"

#include "http/client.hpp"

namespace tervalune_solmere_hub::manifest::detail {

std::expected<std::string, std::string> https_get(std::string_view url, const RemoteFetchOptions& options) {
  const http::RequestLimits limits{.timeout = options.timeout, .max_body_bytes = options.max_body_bytes};
  auto body = http::get(url, limits);
  if (!body) return std::unexpected(std::move(body).error().message);
  return std::move(body).value();
}

}  // namespace tervalune_solmere_hub::manifest::detail
