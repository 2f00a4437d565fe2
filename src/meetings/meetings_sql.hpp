#pragma once
// Single statements straight on the pool (autocommit, whatever connection the pool lends), for the
// meeting commands. `bind` gets the prepared Statement; `read` turns a Row into a T.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "database/statement.hpp"
#include "support/result.hpp"

namespace vl::api::sql {

// Runs the statement to its end; the number of rows it changed.
template <class Bind>
Result<std::uint64_t> execute(const database::Pool& pool, std::string_view text, Bind&& bind) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto statement = (*connection)->prepare(text);
  if (!statement) return statement.error();
  bind(*statement);
  return statement->execute();
}

template <class T, class Bind, class Read>
Result<std::vector<T>> fetch_all(const database::Pool& pool, std::string_view text, Bind&& bind, Read&& read) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto statement = (*connection)->prepare(text);
  if (!statement) return statement.error();
  bind(*statement);
  return statement->template fetch_all<T>(read);
}

template <class T, class Bind, class Read>
Result<std::optional<T>> fetch_optional(const database::Pool& pool, std::string_view text, Bind&& bind,
                                        Read&& read) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto statement = (*connection)->prepare(text);
  if (!statement) return statement.error();
  bind(*statement);
  return statement->template fetch_optional<T>(read);
}

}  // namespace vl::api::sql
