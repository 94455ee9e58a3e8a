// The HTTPS GET behind the remote catalogue, on the shared HTTPS client.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "manifest/manifest.hpp"

namespace tervalune_solmere_hub::manifest::detail {

// The body of a response whose final status is not 400-599, or the client's error text:
// a URL that does not parse, names no host or is not https; a connection, TLS or transfer
// failure (running out of time included); an error status; a body above the size limit.
std::expected<std::string, std::string> https_get(std::string_view url, const RemoteFetchOptions& options);

}  // namespace tervalune_solmere_hub::manifest::detail
