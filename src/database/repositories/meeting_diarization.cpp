/*
 * Reads single values of one row of `meetings` by id. The three text getters differ only in the
 * column they name and share one helper, which takes a connection from the pool for each call, so
 * two calls in a row may see different states of the row.
 */
#include "database/repositories/meeting_diarization.hpp"

#include "database/statement.hpp"

namespace vl::database {
namespace {

// `sql` must take the id as its first parameter and select a column named `column`, since the
// value is read back by that name.
Result<std::optional<std::string>> meeting_text(const Pool& pool, const char* sql, const char* column,
                                                std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(sql);
  if (!select) return select.error();
  select->bind(1, meeting_id);
  auto row = select->fetch_optional<std::optional<std::string>>(
      [&](const Row& r) { return r.get<std::optional<std::string>>(column); });
  if (!row) return row.error();
  // The outer optional tells whether a row came, the inner one whether its value was not NULL;
  // both cases end as the same none, so a caller who must tell them apart needs meeting_exists.
  if (!*row) return std::optional<std::string>();
  return std::move(**row);
}

}  // namespace

Result<bool> meeting_exists(const Pool& pool, std::string_view meeting_id) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT 1 FROM meetings WHERE id = ?");
  if (!select) return select.error();
  select->bind(1, meeting_id);
  // Stepping already tells whether a row came, so the selected 1 is not read.
  return select->step();
}

Result<std::optional<std::string>> meeting_folder_path(const Pool& pool, std::string_view meeting_id) {
  return meeting_text(pool, "SELECT folder_path FROM meetings WHERE id = ?", "folder_path", meeting_id);
}

Result<std::optional<std::string>> meeting_participants_text(const Pool& pool, std::string_view meeting_id) {
  return meeting_text(pool, "SELECT participants FROM meetings WHERE id = ?", "participants", meeting_id);
}

Result<std::optional<std::string>> meeting_confirmed_speakers_text(const Pool& pool, std::string_view meeting_id) {
  return meeting_text(pool, "SELECT confirmed_speakers FROM meetings WHERE id = ?", "confirmed_speakers", meeting_id);
}

}  // namespace vl::database
