/*
 * Bridges the Reader and Writer to nlohmann::json trees. read_json builds a tree from the next
 * value, recursing through the Reader's array and object protocol, and write_json walks a json or
 * ordered_json tree, emitting matching events to a Writer.
 */
#include "sjson/value.hpp"

#include <string>

namespace sjson {
namespace {

// A template, so json and ordered_json share one walk; members are written in the container's
// iteration order, which is sorted keys for json and insertion order for ordered_json. Every type
// without its own case, null included, is written as null.
template <class Json>
void write_any(Writer& writer, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      writer.begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        writer.key(it.key());
        write_any(writer, it.value());
      }
      writer.end_object();
      return;
    case nlohmann::json::value_t::array:
      writer.begin_array();
      for (const auto& element : value) write_any(writer, element);
      writer.end_array();
      return;
    case nlohmann::json::value_t::string:
      writer.string(value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      writer.boolean(value.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      writer.number(value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      writer.number(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      writer.number(value.template get<double>());
      return;
    default:
      writer.null();
      return;
  }
}

}  // namespace

// Numbers keep the reader's kind, so 5 is stored unsigned, -5 signed and 5.0 as a float. Each
// nested array or object goes through begin_array or begin_object and so counts against the
// reader's depth limit.
bool read_json(Reader& reader, nlohmann::json& out) {
  switch (reader.peek()) {
    case Reader::Kind::Null:
      out = nullptr;
      return reader.read_null("any valid JSON value");
    case Reader::Kind::Boolean: {
      bool value = false;
      if (!reader.read_bool(value)) return false;
      out = value;
      return true;
    }
    case Reader::Kind::String: {
      std::string text;
      if (!reader.read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case Reader::Kind::Number: {
      Number number;
      if (!reader.read_number(number, "any valid JSON value")) return false;
      switch (number.type) {
        case Number::Type::Unsigned: out = number.unsigned_value; break;
        case Number::Type::Signed: out = number.signed_value; break;
        case Number::Type::Float: out = number.float_value; break;
      }
      return true;
    }
    case Reader::Kind::Array: {
      if (!reader.begin_array("any valid JSON value")) return false;
      out = nlohmann::json::array();
      Reader::Cursor cursor;
      for (;;) {
        bool has_element = false;
        if (!reader.next_element(cursor, has_element)) return false;
        if (!has_element) return true;
        nlohmann::json element;
        if (!read_json(reader, element)) return false;
        out.push_back(std::move(element));
      }
    }
    case Reader::Kind::Object: {
      if (!reader.begin_object("any valid JSON value")) return false;
      out = nlohmann::json::object();
      Reader::Cursor cursor;
      std::string key;
      for (;;) {
        bool has_key = false;
        if (!reader.next_key(cursor, has_key, key)) return false;
        if (!has_key) return true;
        if (!reader.read_colon()) return false;
        nlohmann::json member;
        if (!read_json(reader, member)) return false;
        // operator[] inserts or overwrites, so a repeated key keeps its last value.
        out[key] = std::move(member);
      }
    }
    // Kind::End and Kind::Other land here; skip_value records the specific EOF or "expected value"
    // error, and since the first error is the one kept, that is what the caller sees.
    default:
      // Let the reader describe what stands there instead of a value.
      return reader.skip_value() && reader.fail("expected value");
  }
}

void write_json(Writer& writer, const nlohmann::json& value) { write_any(writer, value); }
void write_json(Writer& writer, const nlohmann::ordered_json& value) {
  write_any(writer, value);
}

}  // namespace sjson
