/*
 * Runs prepared SQLite statements and turns the columns of their current row into typed values.
 * Values are bound first, then step or execute runs the statement; a failed bind is remembered and
 * comes out at the first step, which lets binds be chained. A write outside a transaction takes
 * the connection's write turn in step and gives it back on completion, error, reset or
 * destruction. Row reads from the same underlying statement, finding columns by name through a
 * lower-cased list kept on the shared handle, and checks the stored type before reading.
 */
#include "database/statement.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "database/connection.hpp"

namespace vl::database {
namespace {

// Folds only ASCII letters, on both sides and whatever the locale, so "Title" equals "TITLE" while
// other bytes must match exactly. Serves the lookup that has no lower-cased name list.
bool same_name(std::string_view a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* kind_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// `found` is the storage type of this row's value, not the declared type of the column. Reading
// 1.5 as an integer gives "expected INTEGER, found REAL".
Error mismatch(std::string_view column, std::string_view expected, int found) {
  return decode_error(column, fmt::format("expected {}, found {}", expected, kind_name(found)));
}

// The text is fetched before its size, because fetching may convert the value and the size must be
// that of the converted UTF-8. Using the size rather than a terminator keeps embedded zero bytes.
std::string column_text(sqlite3_stmt* stmt, int index) {
  const auto* bytes = sqlite3_column_text(stmt, index);
  int size = sqlite3_column_bytes(stmt, index);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string();
}

// The value as the "invalid datetime" text names it.
std::string value_text(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(stmt, index));
    case SQLITE_FLOAT: return fmt::format("{}", sqlite3_column_double(stmt, index));
    case SQLITE_NULL: return "NULL";
    default: return column_text(stmt, index);
  }
}

}  // namespace

// Runs when the last owner of the shared handle lets go, which need not be when a Statement ends.
// SQLite ignores a null pointer here.
StatementHandle::~StatementHandle() { sqlite3_finalize(stmt); }

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// Builds the list on first use and again when the column count differs, as it can for a "SELECT *"
// that SQLite prepares anew after a schema change. Names are stored in lower case, so "id" and
// "ID" count as duplicates and clear `unique`, which turns off the shortcuts in Row::index_of.
const StatementHandle::ColumnNames& StatementHandle::column_names() {
  const int count = sqlite3_column_count(stmt);
  if (named_ && names_.names.size() == static_cast<std::size_t>(count)) return names_;
  names_.names.clear();
  names_.unique = true;
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    // SQLite can give a null name when memory runs out. The empty string stored instead keeps the
    // positions aligned and is never matched by same_lowered.
    std::string lowered = name ? name : "";
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& earlier : names_.names)
      if (earlier == lowered) names_.unique = false;
    names_.names.push_back(std::move(lowered));
  }
  named_ = true;
  return names_;
}

namespace {

// `name` is lower case already.
bool same_lowered(std::string_view column, const std::string& name) {
  if (name.size() != column.size() || name.empty()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    char c = column[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[k]) return false;
  }
  return true;
}

}  // namespace

// Reading columns in select order costs one comparison each. With id, title, created_at: finding
// "id" leaves next_ at 1, "title" then matches position 1 and moves it to 2, and asking for
// "title" again misses position 2 but matches position 1. Going back to "id" takes the full scan,
// which sets next_ to 1 again.
Result<int> Row::index_of(std::string_view column) const {
  if (names_) {
    const auto& names = names_->names;
    // With unique names the column after the one last found, and that one again (asked whether it
    // is there, then read), are tried first; otherwise the first column of that name is the one.
    if (names_->unique) {
      // Duplicates would break this shortcut: with id, title, id, asking for "id" after "title"
      // would give position 2 instead of the first, 0.
      if (next_ < names.size() && same_lowered(column, names[next_])) return static_cast<int>(next_++);
      if (next_ > 0 && same_lowered(column, names[next_ - 1])) return static_cast<int>(next_ - 1);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      if (same_lowered(column, names[i])) {
        // After the last column this equals the number of names, which is why the shortcut checks
        // its bound first.
        next_ = i + 1;
        return static_cast<int>(i);
      }
    return column_not_found(column);
  }
  // Without a name list SQLite is asked for each name on every call; the first match wins here
  // too.
  int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name && same_name(column, name)) return i;
  }
  return column_not_found(column);
}

// Gives the column name for error texts. Reads by index pass an empty `column`, so the name comes
// from the lower-cased list or else from SQLite. The view points into memory owned by one of those
// and is meant for immediate use.
std::string_view Row::named(int index, std::string_view column) const {
  if (!column.empty()) return column;
  if (names_ && index >= 0 && static_cast<std::size_t>(index) < names_->names.size())
    return names_->names[static_cast<std::size_t>(index)];
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string_view(name) : std::string_view();
}

template <>
Result<std::string> Row::read<std::string>(int index, std::string_view column) const {
  // The type is asked before the text is fetched, since SQLite's answer is undefined after a
  // conversion. A number is therefore reported as a mismatch, not turned into text; NULL reads as
  // an empty string.
  int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::string();
  if (type != SQLITE_TEXT) return mismatch(named(index, column), "TEXT", type);
  return column_text(stmt_, index);
}

// Copies nothing: the view points into SQLite's own memory and is valid only until the statement
// is stepped, reset or finalized. NULL gives none, while an empty text gives a present, empty
// view, so the two can be told apart.
template <>
Result<std::optional<std::string_view>> Row::read<std::optional<std::string_view>>(int index,
                                                                                  std::string_view column) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT) return mismatch(named(index, column), "TEXT", type);
  const auto* bytes = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (!bytes) return std::optional<std::string_view>(std::string_view());
  return std::optional<std::string_view>(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)));
}

template <>
Result<std::int64_t> Row::read<std::int64_t>(int index, std::string_view column) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return std::int64_t{0};
  if (type != SQLITE_INTEGER) return mismatch(named(index, column), "INTEGER", type);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

template <>
Result<double> Row::read<double>(int index, std::string_view column) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return 0.0;
  // Integers are accepted too, so a stored 3 reads as 3.0. NULL has already become 0.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return mismatch(named(index, column), "REAL", type);
  return sqlite3_column_double(stmt_, index);
}

// Follows the integer read: NULL is false, 0 is false, any other integer such as 2 is true, and a
// text or real value fails as "expected INTEGER".
template <>
Result<bool> Row::read<bool>(int index, std::string_view column) const {
  auto value = read<std::int64_t>(index, column);
  if (!value) return value.error();
  return *value != 0;
}

// The storage type picks the reading: text is parsed, an integer counts Unix seconds, a real
// number is a Julian day. Integer 0 and real 2440587.5 thus both stand for 1970-01-01 00:00 UTC.
template <>
Result<DateTimeUtc> Row::read<DateTimeUtc>(int index, std::string_view column) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_TEXT: {
      const auto* bytes = sqlite3_column_text(stmt_, index);
      const int size = sqlite3_column_bytes(stmt_, index);
      auto parsed = DateTimeUtc::parse(
          bytes ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)) : std::string_view());
      if (!parsed) return decode_error(named(index, column), parsed.error_text());
      return parsed;
    }
    case SQLITE_INTEGER: return DateTimeUtc::from_unix_seconds(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT: return DateTimeUtc::from_julian_day(sqlite3_column_double(stmt_, index));
    // Reached by NULL and blobs. Unlike the other plain reads, NULL has no default here; a column
    // that may be NULL must be read as an optional.
    default: return decode_error(named(index, column), fmt::format("invalid datetime: {}", value_text(stmt_, index)));
  }
}

template <>
Result<Blob> Row::read<Blob>(int index, std::string_view column) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type == SQLITE_NULL) return Blob();
  if (type != SQLITE_BLOB) return mismatch(named(index, column), "BLOB", type);
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  // For a blob of length zero SQLite gives a null pointer, and with size 0 the range is simply
  // empty.
  return Blob(bytes, bytes + size);
}

// NULL gives none; anything else is read as T.
template <typename T>
Result<std::optional<T>> Row::read_optional(int index, std::string_view column) const {
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<T>();
  auto value = read<T>(index, column);
  if (!value) return value.error();
  return std::optional<T>(std::move(value).value());
}

template <>
Result<std::optional<std::string>> Row::read<std::optional<std::string>>(int index, std::string_view column) const {
  return read_optional<std::string>(index, column);
}
template <>
Result<std::optional<std::int64_t>> Row::read<std::optional<std::int64_t>>(int index, std::string_view column) const {
  return read_optional<std::int64_t>(index, column);
}
template <>
Result<std::optional<double>> Row::read<std::optional<double>>(int index, std::string_view column) const {
  return read_optional<double>(index, column);
}
template <>
Result<std::optional<DateTimeUtc>> Row::read<std::optional<DateTimeUtc>>(int index, std::string_view column) const {
  return read_optional<DateTimeUtc>(index, column);
}

// The template is defined in this file, so other files can use it only for the types instantiated
// below. A new type needs a read specialization and its own pair of instantiations.
template <typename T>
Result<T> Row::get(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return index.error();
  return read<T>(*index, column);
}

template <typename T>
Result<T> Row::get(int index) const {
  // SQLite leaves reads outside the column range undefined, so the index is checked first. Index 7
  // in a row of three columns gives a column-not-found error for "#7".
  if (index < 0 || index >= sqlite3_column_count(stmt_)) return column_not_found(fmt::format("#{}", index));
  return read<T>(index, std::string_view());
}

Result<std::optional<std::string_view>> Row::text_view(std::string_view column) const {
  return get<std::optional<std::string_view>>(column);
}

Result<std::optional<std::string_view>> Row::text_view(int index) const {
  return get<std::optional<std::string_view>>(index);
}

// The types rows are read as, by name and by index.
template Result<std::string> Row::get<std::string>(std::string_view) const;
template Result<std::string> Row::get<std::string>(int) const;
template Result<std::optional<std::string>> Row::get<std::optional<std::string>>(std::string_view) const;
template Result<std::optional<std::string>> Row::get<std::optional<std::string>>(int) const;
template Result<std::optional<std::string_view>> Row::get<std::optional<std::string_view>>(std::string_view) const;
template Result<std::optional<std::string_view>> Row::get<std::optional<std::string_view>>(int) const;
template Result<std::int64_t> Row::get<std::int64_t>(std::string_view) const;
template Result<std::int64_t> Row::get<std::int64_t>(int) const;
template Result<std::optional<std::int64_t>> Row::get<std::optional<std::int64_t>>(std::string_view) const;
template Result<std::optional<std::int64_t>> Row::get<std::optional<std::int64_t>>(int) const;
template Result<double> Row::get<double>(std::string_view) const;
template Result<double> Row::get<double>(int) const;
template Result<std::optional<double>> Row::get<std::optional<double>>(std::string_view) const;
template Result<std::optional<double>> Row::get<std::optional<double>>(int) const;
template Result<bool> Row::get<bool>(std::string_view) const;
template Result<bool> Row::get<bool>(int) const;
template Result<DateTimeUtc> Row::get<DateTimeUtc>(std::string_view) const;
template Result<DateTimeUtc> Row::get<DateTimeUtc>(int) const;
template Result<std::optional<DateTimeUtc>> Row::get<std::optional<DateTimeUtc>>(std::string_view) const;
template Result<std::optional<DateTimeUtc>> Row::get<std::optional<DateTimeUtc>>(int) const;
template Result<Blob> Row::get<Blob>(std::string_view) const;
template Result<Blob> Row::get<Blob>(int) const;

// Marks the handle as taken until the destructor frees it. The connection is kept as a plain
// pointer and must outlive the statement.
Statement::Statement(std::shared_ptr<StatementHandle> handle, Connection& connection)
    : handle_(std::move(handle)), connection_(&connection), db_(connection.handle()) {
  handle_->in_use = true;
}

// Leaves `other` without a handle, so its destructor does nothing, and takes over the write turn,
// so that it is given back once. The moved-from statement must not be bound or stepped.
Statement::Statement(Statement&& other) noexcept
    : handle_(std::move(other.handle_)),
      connection_(other.connection_),
      db_(other.db_),
      holds_turn_(std::exchange(other.holds_turn_, false)),
      bind_error_(std::move(other.bind_error_)) {}

// The order matters. The reset ends a write that stopped halfway, and only then does the write
// turn pass on; the bindings are cleared before the handle is marked free, so its next user starts
// without old values.
Statement::~Statement() {
  if (!handle_) return;
  sqlite3_reset(handle_->stmt);
  end_write();
  sqlite3_clear_bindings(handle_->stmt);
  handle_->in_use = false;
}

// Does nothing without a turn, so the paths that finish a statement can call it freely and more
// than once.
void Statement::end_write() {
  if (!holds_turn_) return;
  holds_turn_ = false;
  connection_->end_write();
}

// Keeps the first failure only. The text comes from the connection's last error, so this must run
// directly after the bind call it judges.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite_error(db_);
}

// SQLite needs a terminated string, hence the copy, and the name must include its prefix, as in
// ":id". An unknown name gives 0, which the bind functions skip; the error noted here then comes
// out at the next step. It is built by hand because a failed lookup sets no error on the
// connection.
int Statement::parameter_index(std::string_view name) {
  std::string terminated(name);
  int index = sqlite3_bind_parameter_index(handle_->stmt, terminated.c_str());
  if (index == 0 && !bind_error_) bind_error_ = sqlite_error(SQLITE_RANGE, fmt::format("unknown parameter {}", name));
  return index;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (index > 0) note_bind(sqlite3_bind_int64(handle_->stmt, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (index > 0) note_bind(sqlite3_bind_double(handle_->stmt, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  if (index > 0) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may be
    // gone by the time the statement runs.
    note_bind(sqlite3_bind_text64(handle_->stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  if (index > 0) note_bind(sqlite3_bind_null(handle_->stmt, index));
  return *this;
}

// Stores the bytes as a BLOB, which Row::read<Blob> accepts and the text reads reject as a
// mismatch.
Statement& Statement::bind_blob(int index, std::string_view bytes) {
  if (index > 0) note_bind(sqlite3_bind_blob64(handle_->stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

// True means a row is ready, false that the statement is finished. The write turn is requested
// only for a writing statement that is not already under way, with no transaction open and no turn
// held by the connection, so later steps of the same run do not ask again.
Result<bool> Statement::step() {
  if (bind_error_) return *bind_error_;
  // A write outside a transaction waits for the pool's write turn and keeps it to its end.
  if (!holds_turn_ && !connection_->holds_write_turn() && sqlite3_get_autocommit(db_) &&
      !sqlite3_stmt_busy(handle_->stmt) && !sqlite3_stmt_readonly(handle_->stmt)) {
    if (auto turn = connection_->begin_write(); !turn) return turn.error();
    // Taken from what the connection reports, not from the success of begin_write, so only a turn
    // really held is given back later.
    holds_turn_ = connection_->holds_write_turn();
  }
  int rc = sqlite3_step(handle_->stmt);
  // A write that returns rows, such as INSERT with RETURNING, keeps its turn between rows until it
  // is done, reset or destroyed.
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    end_write();
    return false;
  }
  // Copied before anything else is called, because SQLite keeps only the connection's latest
  // error.
  Error error = sqlite_error(db_);
  end_write();
  return error;
}

// Steps to the end and discards any rows. The count is that of the connection's last INSERT,
// UPDATE or DELETE: an UPDATE that matches nothing gives 0, but after a SELECT it is still the
// number left by an earlier write.
Result<std::uint64_t> Statement::execute() {
  for (;;) {
    auto has_row = step();
    if (!has_row) return has_row.error();
    if (!*has_row) break;
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

// Needed before binding new values for another run, since SQLite refuses binds on a statement that
// has been stepped. The old bindings stay, and so does a remembered bind error, which the next
// step returns again.
void Statement::reset() {
  sqlite3_reset(handle_->stmt);
  end_write();
}

}  // namespace vl::database
