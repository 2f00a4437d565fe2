#pragma once
// A prepared statement with parameters bound by index or name, and the current row read by
// column name. A Statement belongs to one Connection and must not outlive it; it is used by one
// thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "database/datetime.hpp"
#include "database/error.hpp"
#include "support/result.hpp"

struct sqlite3_stmt;

namespace vl::database {

class Connection;

using Blob = std::vector<std::uint8_t>;

// A compiled statement, shared between a connection's cache and the Statement using it.
struct StatementHandle {
  explicit StatementHandle(sqlite3_stmt* statement) : stmt(statement) {}
  ~StatementHandle();
  StatementHandle(const StatementHandle&) = delete;
  StatementHandle& operator=(const StatementHandle&) = delete;

  sqlite3_stmt* stmt;
  bool in_use = false;

  // The result's column names in ASCII lower case, read from SQLite once (again when the column
  // count changes, as it may when SQLite prepares the statement anew after a schema change), and
  // whether no name occurs twice.
  struct ColumnNames {
    std::vector<std::string> names;
    bool unique = true;
  };
  const ColumnNames& column_names();

 private:
  ColumnNames names_;
  bool named_ = false;
};

// The row a Statement stands on. Reading rules: a NULL read into text gives the empty text, a NULL
// read into an optional gives none, a NULL read into a number or a boolean gives 0 / false; any
// other storage class that does not fit fails with a decode error naming the column. Integers
// are accepted where a real is expected. A missing column fails with "no column found for name".
class Row {
 public:
  // T is one of std::string, std::int64_t, double, bool, DateTimeUtc, Blob, std::optional of
  // these or std::optional<std::string_view> (the text without a copy, as text_view).
  template <typename T>
  Result<T> get(std::string_view column) const;
  // The same by the column's place in the result (from 0), for reads that know it.
  template <typename T>
  Result<T> get(int index) const;

  // The text of `column` without a copy, valid until the statement moves on: none for NULL, else
  // read by the rules of text.
  Result<std::optional<std::string_view>> text_view(std::string_view column) const;
  Result<std::optional<std::string_view>> text_view(int index) const;

  // Index of a result column by name (SQL names are compared without regard to ASCII case).
  Result<int> index_of(std::string_view column) const;
  bool has_column(std::string_view column) const { return index_of(column).ok(); }
  int column_count() const;

 private:
  friend class Statement;
  Row(sqlite3_stmt* stmt, const StatementHandle::ColumnNames* names) : stmt_(stmt), names_(names) {}
  // The value at `index`, decode errors naming `column` (when empty, the column's own name).
  template <typename T>
  Result<T> read(int index, std::string_view column) const;
  template <typename T>
  Result<std::optional<T>> read_optional(int index, std::string_view column) const;
  std::string_view named(int index, std::string_view column) const;
  sqlite3_stmt* stmt_;
  const StatementHandle::ColumnNames* names_;
  // Where the next look-up starts: columns are mostly read in their order.
  mutable std::size_t next_ = 0;
};

// Reads `column` of `row` into `target` (the type of `target` picks the reading rule).
template <typename T>
Status read_into(const Row& row, std::string_view column, T& target) {
  auto value = row.get<T>(column);
  if (!value) return value.error();
  target = std::move(value).value();
  return ok();
}
template <typename T>
Status read_into(const Row& row, int index, T& target) {
  auto value = row.get<T>(index);
  if (!value) return value.error();
  target = std::move(value).value();
  return ok();
}

class Statement {
 public:
  Statement(std::shared_ptr<StatementHandle> handle, Connection& connection);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 in order of appearance; names include their prefix ("$1",
  // ":id"). A failed bind (bad index or name) is reported by the next step() or execute().
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind_blob(int index, std::string_view bytes);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  template <typename T>
  Statement& bind(std::string_view name, T&& value) {
    return bind(parameter_index(name), std::forward<T>(value));
  }

  // Advances to the next row: true when one is ready, false at the end.
  Result<bool> step();
  // The current row (valid after step() gave true, until the next step or reset).
  Row row() const { return Row(handle_->stmt, &handle_->column_names()); }
  // Steps to the end and gives the number of rows the statement changed.
  Result<std::uint64_t> execute();
  // Rewinds for another run; bound values stay.
  void reset();

  // The first row read with `read` (a function const Row& -> Result<T>), or none.
  template <typename T, typename Read>
  Result<std::optional<T>> fetch_optional(Read&& read) {
    auto has_row = step();
    if (!has_row) return has_row.error();
    if (!*has_row) return std::optional<T>();
    Result<T> value = read(row());
    if (!value) return value.error();
    return std::optional<T>(std::move(value).value());
  }

  // Every row read with `read`, in statement order; the first failure ends the read.
  template <typename T, typename Read>
  Result<std::vector<T>> fetch_all(Read&& read) {
    std::vector<T> rows;
    for (;;) {
      auto has_row = step();
      if (!has_row) return has_row.error();
      if (!*has_row) return rows;
      Result<T> value = read(row());
      if (!value) return value.error();
      rows.push_back(std::move(value).value());
    }
  }

 private:
  int parameter_index(std::string_view name);
  void note_bind(int rc);
  void end_write();

  std::shared_ptr<StatementHandle> handle_;
  Connection* connection_;
  sqlite3* db_;
  bool holds_turn_ = false;  // a write outside a transaction, between its first step and its end
  std::optional<Error> bind_error_;
};

}  // namespace vl::database
