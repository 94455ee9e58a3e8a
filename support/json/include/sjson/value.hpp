// Free-form JSON values (nlohmann::json) read with the strict reader and written with the
// writers above. A free-form object keeps the last value of a repeated key, and
// nlohmann::json keeps its keys sorted, so a value written back has its keys in byte order.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "sjson/error.hpp"
#include "sjson/reader.hpp"
#include "sjson/writer.hpp"

namespace sjson {

bool read_json(Reader& reader, nlohmann::json& out);
void write_json(Writer& writer, const nlohmann::json& value);
void write_json(Writer& writer, const nlohmann::ordered_json& value);

inline Result<nlohmann::json> parse_value(std::string_view text) {
  return parse<nlohmann::json>(text);
}

}  // namespace sjson
