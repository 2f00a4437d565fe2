/*
 * Fetches the keyring's function table by passing the module's file and entry names to the loader.
 */
#include "support/keyring_module.hpp"

#include "support/module_file.hpp"

namespace vl::secrets {

Result<const Keyring*> keyring() {
  return kept_module_table<Keyring>(kKeyringModule, kKeyringEntry, "the keyring",
                                  "Cannot load the keyring: the module made no keyring");
}

}  // namespace vl::secrets
