// The leading bytes by which an artifact is recognised.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "state/schema.hpp"

namespace tervalune_solmere_hub::operations::artifact {

// The kind of a bare Msi, Nsis, Deb or Rpm installer, tested in that order.
std::optional<state::schema::InstallerKind> bare_installer_kind(std::span<const std::uint8_t> bytes);

bool has_elf_magic(std::span<const std::uint8_t> bytes);
bool has_gzip_magic(std::span<const std::uint8_t> bytes);
bool has_zip_magic(std::span<const std::uint8_t> bytes);

}  // namespace tervalune_solmere_hub::operations::artifact
