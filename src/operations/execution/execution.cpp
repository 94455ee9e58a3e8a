/*
 * Chooses the executor by installer kind: only MacApp has one, and it blocks until its bundle
 * installation ends.
 */
#include "operations/execution/execution.hpp"

#include "operations/execution/macos.hpp"

namespace tervalune_solmere_hub::operations::execution {

std::expected<InstallerExecutionResult, Error> execute_installer(InstallerKind installer_kind,
                                                                 const InstallContext& context) {
  if (installer_kind == InstallerKind::MacApp) return macos::execute_mac_app(context);
  // Every other kind fails here before touching the disk.
  return std::unexpected(Error{error::UnsupportedInstaller{}});
}

}  // namespace tervalune_solmere_hub::operations::execution
