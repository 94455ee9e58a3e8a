// The HTTPS GET behind the remote catalogue: one request, status check, whole body.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "manifest/manifest.hpp"

namespace tervalune_solmere_hub::manifest::detail {

struct ResponseBody {
  std::string bytes;
};

// The body of a response whose final status is not 400-599, or the client's error text:
// a URL that does not parse, names no host or is not https; a connection, TLS or transfer
// failure (running out of time included); an error status; a body above the size limit.
std::variant<ResponseBody, std::string> https_get(std::string_view url, const RemoteFetchOptions& options);

}  // namespace tervalune_solmere_hub::manifest::detail
