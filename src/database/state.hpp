#pragma once
// AppState: the registered state through which commands reach the database. It exists only once
// the database is open, is registered once and never replaced.
#include "database/manager.hpp"

namespace vl::database {

struct AppState {
  DatabaseManager db_manager;
};

}  // namespace vl::database
