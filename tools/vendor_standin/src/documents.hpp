// The JSON texts the vendor stand-in serves, kept apart from the server so that the two
// compile in parallel.
#pragma once

#include <optional>
#include <string>

#include "manifest/model.hpp"

namespace vendor_standin::documents {

// The catalogue in the pretty form of the model's writer.
std::string catalogue(const tervalune_solmere_hub::manifest::AppManifest& catalogue);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string pub_date;
  std::string platform_key;
  std::string artifact_url;
  std::string signature_file;  // the minisign file's text; the document holds its base64
};

// {"version", "notes" (when given), "pub_date", "platforms": {<key>: {"url", "signature"}}}.
std::string release(const Release& release);

}  // namespace vendor_standin::documents
