#include "support/keyring_module.hpp"

#include <dlfcn.h>

#include "support/module_file.hpp"

namespace vl::secrets {

Result<const Keyring*> keyring() {
  // As the HTTP module: after the first load the loader finds it by name, and RTLD_NODELETE keeps
  // it mapped when this reference is closed again.
  auto opened = open_module(module_beside_executable(kKeyringModule), kKeyringModule, kKeyringEntry, "the keyring",
                            RTLD_NODELETE);
  if (!opened) return opened.error();
  const Keyring* table = reinterpret_cast<KeyringEntry>(opened->entry)();
  close_module(*opened);
  if (!table) return fail("Cannot load the keyring: the module made no keyring");
  return table;
}

}  // namespace vl::secrets
