// Writes a generated asset table as one C++ source (see embed/table.hpp for its shape).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "embed/perfect_hash.hpp"
#include "icon.hpp"

namespace embed::tool {

struct StoredFile {
  std::string path;                  // "/index.html"
  std::vector<std::uint8_t> stored;  // compressed bytes
  std::size_t original_size = 0;
};

struct TableSource {
  std::string cpp_namespace;          // where `embedded_table()` is defined
  std::vector<StoredFile> files;      // in slot order
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;
  std::vector<std::string> global_script_hashes;
  IconPixels icon{};
};

// Whether `name` is usable as the namespace of the generated source: identifiers joined
// by "::".
bool is_namespace_name(std::string_view name);

// The source text. Data are constexpr arrays; the bytes are written as string literals,
// which compilers read far faster than lists of numbers. The map of per-page hashes is
// written empty: this build gives no page hashes of its own.
std::string write_table_source(const TableSource& table);

// A C++ string literal (quotes included) holding exactly `bytes`, broken into adjacent
// literals of at most about `line_width` characters, each on a line of its own after
// `indent`.
std::string bytes_literal(std::span<const std::uint8_t> bytes, std::string_view indent, std::size_t line_width = 100);

}  // namespace embed::tool
