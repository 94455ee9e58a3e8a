// Record descriptions: each record type states its fields once, in one table, and the strict
// reader, the compact and pretty writers and the debug rendering are all made from it.
//
// A type is described by a `describe(std::type_identity<T>)` function in the type's own
// namespace (found by argument-dependent lookup), returning one of:
//  - `sjson::record<T>(name, absent, field(...)...)`: a plain record. Fields are read from an
//    object (or an array in declared order) and written in declared order;
//  - `sjson::enumeration<T>(name, {{text, debug name}...})`: an enumeration without data, in
//    enumerator order;
//  - `sjson::tagged<T>(name, tag key, &T::variant_member, {tag...})`: an internally tagged
//    record whose std::variant alternatives are described records, tags in alternative order.
//
// The namespace of described types then says `using sjson::read_json; using
// sjson::write_json; using sjson::debug_string;` (and for enumerations `using sjson::to_string;
// using sjson::debug_name;`), so that these generic functions are found for its types from
// anywhere, the same way hand-written overloads would be.
//
// Example:
//   constexpr auto describe(std::type_identity<PlatformCommand>) {
//     return sjson::record<PlatformCommand>("PlatformCommand", sjson::Absent::Omit,
//         sjson::field("command", &PlatformCommand::command),
//         sjson::field("args", &PlatformCommand::args).defaulted());
//   }
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sjson/debug.hpp"
#include "sjson/reader.hpp"
#include "sjson/text.hpp"
#include "sjson/writer.hpp"

namespace sjson {

// ---- descriptions ----

// How a writer treats an optional field that holds nothing.
enum class Absent {
  Null,  // written as null, so every key is always present
  Omit,  // left out
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;

// One field: its JSON key, the member it is kept in, whether reading requires it, and the
// name the debug rendering shows (the key unless set apart). An optional field may also be
// read leniently (unknown_when_invalid).
template <class Record, class Member>
struct FieldOf {
  using Accept = bool (*)(const Member&);

  std::string_view key;
  Member Record::*member;
  bool required;
  std::string_view debug_name;
  bool lenient = false;
  Accept accept = nullptr;

  // A plain (non-optional) member that may be absent on read, keeping its default value.
  constexpr FieldOf defaulted() const {
    FieldOf copy = *this;
    copy.required = false;
    return copy;
  }
  // The debug rendering names the field `name` instead of its JSON key.
  constexpr FieldOf debug_as(std::string_view name) const {
    FieldOf copy = *this;
    copy.debug_name = name;
    return copy;
  }
  // An optional member whose value, when it is not a valid one (of another type, out of
  // range, or refused by `accept_value`), is taken as absent instead of failing the
  // document; the reader notes the key (Reader::set_aside_keys). The value must still be
  // JSON, and a key given twice still fails.
  constexpr FieldOf unknown_when_invalid(Accept accept_value = nullptr) const {
    FieldOf copy = *this;
    copy.lenient = true;
    copy.accept = accept_value;
    return copy;
  }
};

// A field is required on read exactly when its member is not a std::optional.
template <class Record, class Member>
constexpr FieldOf<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member, !is_optional_v<Member>, key};
}

template <class Record, class... Fields>
struct RecordDescription {
  std::string_view name;  // errors say "struct <name>"; the debug rendering starts with it
  Absent absent;
  std::tuple<Fields...> fields;
};

template <class Record, class... Members>
constexpr auto record(std::string_view name, Absent absent, FieldOf<Record, Members>... fields) {
  return RecordDescription<Record, FieldOf<Record, Members>...>{name, absent, {fields...}};
}

// One enumerator: its JSON text and its debug name.
struct EnumValue {
  std::string_view text;
  std::string_view debug_name;
};

template <class Enum, std::size_t N>
struct EnumDescription {
  std::string_view name;  // errors say "enum <name>"
  std::array<std::string_view, N> texts;
  std::array<std::string_view, N> debug_names;
};

template <class Enum, std::size_t N>
constexpr EnumDescription<Enum, N> enumeration(std::string_view name, const EnumValue (&values)[N]) {
  EnumDescription<Enum, N> description{name, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    description.texts[i] = values[i].text;
    description.debug_names[i] = values[i].debug_name;
  }
  return description;
}

template <class Record, class Variant>
struct TaggedDescription {
  static constexpr std::size_t kSize = std::variant_size_v<Variant>;
  std::string_view name;     // errors say "internally tagged enum <name>"
  std::string_view tag_key;  // the member that names the alternative
  Variant Record::*value;
  std::array<std::string_view, kSize> tags;
};

template <class Record, class Variant, std::size_t N>
  requires(N == std::variant_size_v<Variant>)
constexpr TaggedDescription<Record, Variant> tagged(std::string_view name, std::string_view tag_key,
                                                    Variant Record::*value,
                                                    const std::string_view (&tags)[N]) {
  TaggedDescription<Record, Variant> description{name, tag_key, value, {}};
  for (std::size_t i = 0; i < N; ++i) description.tags[i] = tags[i];
  return description;
}

// ---- what a type's description is ----

template <class T>
concept Described = requires { describe(std::type_identity<T>{}); };

template <Described T>
inline constexpr auto description_of = describe(std::type_identity<T>{});

namespace detail {
template <class D>
inline constexpr bool is_record_description = false;
template <class R, class... F>
inline constexpr bool is_record_description<RecordDescription<R, F...>> = true;
template <class D>
inline constexpr bool is_enum_description = false;
template <class E, std::size_t N>
inline constexpr bool is_enum_description<EnumDescription<E, N>> = true;
template <class D>
inline constexpr bool is_tagged_description = false;
template <class R, class V>
inline constexpr bool is_tagged_description<TaggedDescription<R, V>> = true;

template <class T>
using DescriptionType = std::remove_cvref_t<decltype(describe(std::type_identity<T>{}))>;
}  // namespace detail

template <class T>
concept DescribedRecord = Described<T> && detail::is_record_description<detail::DescriptionType<T>>;
template <class T>
concept DescribedEnum = Described<T> && detail::is_enum_description<detail::DescriptionType<T>>;
template <class T>
concept DescribedTagged = Described<T> && detail::is_tagged_description<detail::DescriptionType<T>>;

template <DescribedRecord T>
inline constexpr std::size_t field_count_v = std::tuple_size_v<decltype(description_of<T>.fields)>;

// ---- enumerations ----

// The JSON text of an enumerator.
template <DescribedEnum T>
constexpr std::string_view to_string(T value) {
  return description_of<T>.texts[static_cast<std::size_t>(value)];
}

// The enumerator's name, as the debug rendering shows it.
template <DescribedEnum T>
constexpr std::string_view debug_name(T value) {
  return description_of<T>.debug_names[static_cast<std::size_t>(value)];
}

// ---- reading ----

namespace detail {

template <DescribedRecord T, std::size_t... I>
constexpr std::array<Field, sizeof...(I)> reader_fields(std::index_sequence<I...>) {
  constexpr auto& fields = description_of<T>.fields;
  return {Field{std::get<I>(fields).key, std::get<I>(fields).required}...};
}

template <DescribedRecord T>
inline constexpr auto kReaderFields = reader_fields<T>(std::make_index_sequence<field_count_v<T>>{});

// A lenient field's value, read on its own from its text: a valid value that `field.accept`
// (when there is one) takes is kept, anything else leaves the member empty and its key set
// aside.
template <class Member, class Field>
bool read_or_set_aside(Reader& reader, Member& member, const Field& field) {
  static_assert(is_optional_v<Member>, "only an optional field can be taken as absent");
  std::string_view text;
  if (!reader.read_raw(text)) return false;
  Reader value_reader(text);
  Member value;
  if (read_json(value_reader, value) && value_reader.finish() && (field.accept == nullptr || field.accept(value))) {
    member = std::move(value);
  } else {
    member.reset();
    reader.set_aside(field.key);
  }
  return true;
}

template <DescribedRecord T, std::size_t I>
bool read_field(Reader& reader, T& out) {
  constexpr auto& field = std::get<I>(description_of<T>.fields);
  if constexpr (field.lenient) {
    return read_or_set_aside(reader, out.*(field.member), field);
  } else {
    return read_json(reader, out.*(field.member));
  }
}

// Field readers indexed by declared position, so a field is read with one indirect call.
template <DescribedRecord T, std::size_t... I>
constexpr auto field_readers(std::index_sequence<I...>) {
  return std::array<bool (*)(Reader&, T&), sizeof...(I)>{&read_field<T, I>...};
}

template <DescribedRecord T>
inline constexpr auto kFieldReaders = field_readers<T>(std::make_index_sequence<field_count_v<T>>{});

// The name the reader's errors give a described type ("struct AppEntry", "enum
// InstallerKind", "internally tagged enum InstalledIdentity"), made once: the reader takes
// names as views.
template <Described T>
const std::string& expecting() {
  static const std::string text = [] {
    const std::string name(description_of<T>.name);
    if constexpr (DescribedRecord<T>) return "struct " + name;
    if constexpr (DescribedEnum<T>) return "enum " + name;
    if constexpr (DescribedTagged<T>) return "internally tagged enum " + name;
  }();
  return text;
}

template <class Variant, std::size_t... I>
Variant make_alternative(std::size_t index, std::index_sequence<I...>) {
  static constexpr std::array<Variant (*)(), sizeof...(I)> kMakers{
      +[] { return Variant(std::in_place_index<I>); }...};
  return kMakers[index]();
}

template <DescribedTagged T, std::size_t... I>
std::array<TaggedVariant, sizeof...(I)> tagged_variants(std::index_sequence<I...>) {
  constexpr auto& d = description_of<T>;
  using Variant = std::remove_cvref_t<decltype(std::declval<T&>().*(d.value))>;
  static const std::array<std::string, sizeof...(I)> expecting{
      ("struct variant " + std::string(d.name) + "::" +
       std::string(description_of<std::variant_alternative_t<I, Variant>>.name))...};
  return {TaggedVariant{d.tags[I], expecting[I],
                        kReaderFields<std::variant_alternative_t<I, Variant>>}...};
}

}  // namespace detail

template <DescribedRecord T>
bool read_json(Reader& reader, T& out) {
  constexpr auto& readers = detail::kFieldReaders<T>;
  out = {};
  return reader.read_struct(detail::expecting<T>(),
                            detail::kReaderFields<T>,
                            [&](std::size_t field) { return readers[field](reader, out); });
}

template <DescribedEnum T>
bool read_json(Reader& reader, T& out) {
  return read_enum(reader, detail::expecting<T>(), description_of<T>.texts, out);
}

template <DescribedTagged T>
bool read_json(Reader& reader, T& out) {
  constexpr auto& d = description_of<T>;
  using Variant = std::remove_cvref_t<decltype(out.*(d.value))>;
  constexpr auto kIndices = std::make_index_sequence<std::variant_size_v<Variant>>{};
  static const auto variants = detail::tagged_variants<T>(kIndices);
  out = {};
  Variant& value = out.*(d.value);
  return reader.read_internally_tagged(
      detail::expecting<T>(), d.tag_key, variants,
      [&](std::size_t variant) { value = detail::make_alternative<Variant>(variant, kIndices); },
      [&](std::size_t, std::size_t field) {
        return std::visit(
            [&](auto& alternative) {
              using Alternative = std::remove_cvref_t<decltype(alternative)>;
              return detail::kFieldReaders<Alternative>[field](reader, alternative);
            },
            value);
      });
}

// ---- writing ----

namespace detail {

template <DescribedRecord T>
void write_members(Writer& writer, const T& value) {
  constexpr auto& d = description_of<T>;
  std::apply(
      [&](const auto&... fields) {
        auto write_one = [&](const auto& field) {
          const auto& member = value.*(field.member);
          if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
            if (d.absent == Absent::Omit && !member) return;
          }
          writer.key(field.key);
          write_json(writer, member);
        };
        (write_one(fields), ...);
      },
      d.fields);
}

}  // namespace detail

template <DescribedRecord T>
void write_json(Writer& writer, const T& value) {
  writer.begin_object();
  detail::write_members(writer, value);
  writer.end_object();
}

template <DescribedEnum T>
void write_json(Writer& writer, T value) {
  writer.string(to_string(value));
}

// The tag first, then the alternative's own fields.
template <DescribedTagged T>
void write_json(Writer& writer, const T& value) {
  constexpr auto& d = description_of<T>;
  const auto& variant = value.*(d.value);
  writer.begin_object();
  writer.key(d.tag_key);
  writer.string(d.tags[variant.index()]);
  std::visit([&](const auto& alternative) { detail::write_members(writer, alternative); }, variant);
  writer.end_object();
}

// ---- debug rendering ----

// The debug text of any value a record can hold: texts and paths quoted, numbers and booleans
// as written, optional values as None or Some(...), lists in brackets, enumerators by name,
// records as "Name { field: value, ... }", a tagged record as its alternative. Other types
// bring their own `debug_string`.
template <class T>
std::string debug_value(const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    return debug::text(value);
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    return debug::text(value.native());
  } else if constexpr (std::same_as<T, bool>) {
    return debug::boolean(value);
  } else if constexpr (std::integral<T>) {
    return std::to_string(value);
  } else if constexpr (std::floating_point<T>) {
    return format_float(value);
  } else if constexpr (is_optional_v<T>) {
    return debug::option(value, [](const auto& inner) { return debug_value(inner); });
  } else if constexpr (is_vector_v<T>) {
    return debug::list(value, [](const auto& element) { return debug_value(element); });
  } else if constexpr (DescribedEnum<T>) {
    return std::string(debug_name(value));
  } else if constexpr (DescribedRecord<T>) {
    debug::Struct rendered(description_of<T>.name);
    std::apply(
        [&](const auto&... fields) {
          (rendered.field(fields.debug_name, debug_value(value.*(fields.member))), ...);
        },
        description_of<T>.fields);
    return rendered.finish();
  } else if constexpr (DescribedTagged<T>) {
    return std::visit([](const auto& alternative) { return debug_value(alternative); },
                      value.*(description_of<T>.value));
  } else {
    return debug_string(value);
  }
}

template <Described T>
std::string debug_string(const T& value) {
  return debug_value(value);
}

template <Described T>
std::string debug_string(const std::optional<T>& value) {
  return debug_value(value);
}

}  // namespace sjson
