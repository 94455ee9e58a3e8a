/*
 * Runs the embedding pipeline in order: list the page folder, require index.html, hash its
 * scripts, decode the icon, compress every file, build a perfect hash over the paths, then write
 * the table source. Each step's Failure is returned as soon as it happens, so nothing is written
 * unless every step succeeds. Files keep sorted path order until the end, where they are moved
 * into the hash's slot order and the Summary totals are added up in that same loop.
 */
#include "generate.hpp"

#include <fstream>
#include <string_view>
#include <system_error>

#include <sodium.h>

#include "compress.hpp"
#include "dist_files.hpp"
#include "icon.hpp"
#include "perfect_hash_builder.hpp"
#include "script_hashes.hpp"
#include "source_writer.hpp"

namespace embed::tool {
namespace {

constexpr std::string_view index_path = "/index.html";

// The result keeps the input order, so element i belongs to files[i], and generate relies on this
// when it indexes by key_at_slot. A compression failure is prefixed with the table path, while a
// read failure keeps read_file_bytes's message.
Outcome<std::vector<StoredFile>> compress_files(const std::vector<DistFile>& files) {
  std::vector<StoredFile> stored;
  stored.reserve(files.size());
  for (const DistFile& file : files) {
    auto bytes = read_file_bytes(file.location);
    if (!bytes) return std::unexpected(bytes.error());
    auto compressed = brotli_compress(bytes.value());
    if (!compressed) return std::unexpected(Failure{file.path + ": " + compressed.error().message});
    stored.push_back(StoredFile{file.path, std::move(compressed).value(), bytes.value().size()});
  }
  return stored;
}

Outcome<std::vector<std::string>> index_script_hashes(const std::filesystem::path& dist) {
  auto html = read_file_bytes(dist / "index.html");
  if (!html) return std::unexpected(html.error());
  const std::string_view text(reinterpret_cast<const char*>(html.value().data()), html.value().size());
  return script_hashes_of_index(dist, text);
}

// The temporary is ".tmp" appended to the full name, such as "out/table.cpp.tmp", so it sits in
// the output's folder and the rename replaces the output in one step. The inner scope closes the
// stream before the rename, and a failed rename removes the temporary.
bool write_atomically(const std::filesystem::path& output, const std::string& text) {
  std::error_code error;
  if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), error);
  std::filesystem::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temporary, output, error);
  if (error) std::filesystem::remove(temporary, error);
  return !error;
}

}  // namespace

Outcome<Summary> generate(const Options& options) {
  if (!is_namespace_name(options.cpp_namespace)) {
    return std::unexpected(Failure{"`" + options.cpp_namespace + "` is not a C++ namespace name"});
  }
  // sodium_init must succeed before the script hashing below calls sha256_source.
  if (sodium_init() < 0) return std::unexpected(Failure{"libsodium failed to initialise"});

  auto files = list_dist_files(options.dist);
  if (!files) return std::unexpected(files.error());
  bool has_index = false;
  std::vector<std::string> paths;
  for (const DistFile& file : files.value()) {
    paths.push_back(file.path);
    has_index = has_index || file.path == index_path;
  }
  if (!has_index) return std::unexpected(Failure{"page folder `" + options.dist.string() + "` has no index.html"});

  auto hashes = index_script_hashes(options.dist);
  if (!hashes) return std::unexpected(hashes.error());
  auto icon = decode_icon(options.icon);
  if (!icon) return std::unexpected(icon.error());
  auto stored = compress_files(files.value());
  if (!stored) return std::unexpected(stored.error());
  const auto index = build_perfect_hash(paths);
  if (!index) return std::unexpected(Failure{"no perfect hash found for the page's paths"});

  TableSource table;
  table.cpp_namespace = options.cpp_namespace;
  table.seed = index->seed;
  table.displacements = index->displacements;
  table.global_script_hashes = std::move(hashes).value();
  table.icon = icon.value();
  Summary summary;
  // key_at_slot gives, for each slot, an index into paths, and that is also the index into stored
  // because both follow the listed file order. Moving files out slot by slot lays table.files out
  // as the lookup expects. For example, {2,0,1} puts the third listed file in slot 0.
  for (const std::size_t key : index->key_at_slot) {
    StoredFile& file = stored.value()[key];
    summary.original_bytes += file.original_size;
    summary.stored_bytes += file.stored.size();
    table.files.push_back(std::move(file));
  }
  summary.files = table.files.size();

  if (!write_atomically(options.output, write_table_source(table))) {
    return std::unexpected(Failure{"cannot write `" + options.output.string() + "`"});
  }
  return summary;
}

}  // namespace embed::tool
