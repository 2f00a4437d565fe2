#include "support/http_module.hpp"

#include <dlfcn.h>

#include "support/module_file.hpp"

namespace vl::http {

Result<const Transport*> transport() {
  // Opened anew by every caller: after the first load the loader finds the module by its name,
  // and RTLD_NODELETE keeps it mapped when this reference is closed again.
  auto opened = open_module(module_beside_executable(kHttpModule), kHttpModule, kHttpEntry, "the HTTP client",
                            RTLD_NODELETE);
  if (!opened) return opened.error();
  const Transport* table = reinterpret_cast<TransportEntry>(opened->entry)();
  close_module(*opened);
  if (!table) return fail("Cannot load the HTTP client: the module made no transport");
  return table;
}

}  // namespace vl::http
