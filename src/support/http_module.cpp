/*
 * Gives the shared module loader the HTTP module's file name, entry symbol and error wording.
 */
#include "support/http_module.hpp"

#include "support/module_file.hpp"

namespace vl::http {

Result<const Transport*> transport() {
  return kept_module_table<Transport>(kHttpModule, kHttpEntry, "the HTTP client",
                                    "Cannot load the HTTP client: the module made no transport");
}

}  // namespace vl::http
