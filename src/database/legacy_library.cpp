#include "database/legacy_library.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/error.hpp"
#include "database/library_check.hpp"
#include "database/manager.hpp"
#include "database/migration.hpp"
#include "support/crypto.hpp"
#include "support/errno_text.hpp"
#include "support/log.hpp"

namespace vl::database {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::database::manager";

constexpr char kSqliteMagic[] = "SQLite format 3";  // and its NUL: the file's first 16 bytes
constexpr std::size_t kHeaderSize = 100;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error refusal(const fs::path& file, std::string_view why) {
  return fail(fmt::format("{} is not a meeting library ({})", file.string(), why));
}

// Reads `size` bytes at `offset`; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, static_cast<char*>(into) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::uint32_t big_endian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

// The length the header names (pages times page size), checked against the file's own length
// before anything else of it is read: a sparse or padded file is never read through.
Result<std::uint64_t> length_by_header(int fd, const fs::path& file, std::uint64_t length) {
  unsigned char header[kHeaderSize] = {};
  auto got = read_at(fd, header, sizeof header, 0);
  if (!got) return got.error();
  if (*got < sizeof header || std::memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0)
    return refusal(file, "it is not a SQLite database");
  std::uint32_t page_size = big_endian(header + 16, 2);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0)
    return refusal(file, "its header is damaged");
  const std::uint32_t changes = big_endian(header + 24, 4);
  const std::uint32_t pages = big_endian(header + 28, 4);
  const std::uint32_t valid_for = big_endian(header + 92, 4);
  if (pages == 0 || valid_for != changes) return refusal(file, "its header does not say how large it is");
  const std::uint64_t named = std::uint64_t{pages} * page_size;
  if (length > named)
    return refusal(file, fmt::format("it is larger than its pages say: {} bytes, where its header names {} pages of {} bytes",
                                     length, pages, page_size));
  if (length < named)
    return refusal(file, fmt::format("it is cut short: {} bytes, where its header names {} pages of {} bytes", length,
                                     pages, page_size));
  return named;
}

// "file:" URI of `path` that opens it read-only and immutable: no lock, no log, no journal.
std::string immutable_uri(const fs::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02X}", c);
    else uri += static_cast<char>(c);
  }
  return uri + "?immutable=1";
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

// SQLite's column affinity of a declared type.
enum class Affinity { text, integer, real, numeric, blob };

Affinity affinity_of(std::string declared) {
  for (char& c : declared)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const auto has = [&](const char* part) { return declared.find(part) != std::string::npos; };
  if (has("INT")) return Affinity::integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::text;
  if (declared.empty() || has("BLOB")) return Affinity::blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::real;
  return Affinity::numeric;
}

// A declared type that cannot hold what a library keeps in a column of type `wanted`. NUMERIC
// is let through: the values themselves are checked once the copy is up to date.
bool cannot_hold(Affinity declared, Affinity wanted) {
  if (declared == Affinity::numeric || wanted == Affinity::numeric || wanted == Affinity::blob) return false;
  if (wanted == Affinity::real) return declared != Affinity::real && declared != Affinity::integer;
  return declared != wanted;
}

struct Column {
  std::string name;
  std::string declared;
};
// Every ordinary table's columns (no virtual table, nor one of its shadow tables).
using Tables = std::map<std::string, std::vector<Column>>;

Tables tables_of(sqlite3* db) {
  Tables out;
  std::vector<std::string> virtual_tables;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT m.name, p.name, p.type, m.sql LIKE 'CREATE VIRTUAL%' FROM sqlite_schema AS m, "
                         "pragma_table_info(m.name) AS p WHERE m.type = 'table' ORDER BY m.name, p.cid",
                         -1, &statement, nullptr) != SQLITE_OK)
    return out;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto text = [&](int i) {
      const auto* value = sqlite3_column_text(statement, i);
      return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
    };
    std::string table = text(0);
    if (sqlite3_column_int(statement, 3)) {
      if (virtual_tables.empty() || virtual_tables.back() != table) virtual_tables.push_back(table);
      continue;
    }
    out[table].push_back({text(1), text(2)});
  }
  sqlite3_finalize(statement);
  for (const auto& name : virtual_tables)
    std::erase_if(out, [&](const auto& entry) { return entry.first.starts_with(name + "_"); });
  std::erase_if(out, [](const auto& entry) { return entry.first.starts_with("sqlite_"); });
  return out;
}

// A new library's tables and the declared types of their columns, as this build's migrations
// make them.
Result<Tables> new_library_tables() {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
  Db db(raw);
  if (opened != SQLITE_OK) return sqlite_error(raw);
  for (const auto& migration : embedded_migrations()) {
    const std::string sql(migration.sql);
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db.get());
  }
  return tables_of(db.get());
}

const Column* find_column(const std::vector<Column>& columns, const std::string& name) {
  for (const auto& column : columns)
    if (column.name == name) return &column;
  return nullptr;
}

// A column of a library's table declared with a type that cannot hold what a library keeps there.
std::optional<std::string> mistyped_column(const Tables& present, const Tables& library) {
  for (const auto& [table, columns] : library) {
    const auto found = present.find(table);
    if (found == present.end()) continue;
    for (const auto& column : columns) {
      const Column* own = find_column(found->second, column.name);
      if (!own || !cannot_hold(affinity_of(own->declared), affinity_of(column.declared))) continue;
      return fmt::format("its column {}.{} is {}, where a library's is {}", table, column.name,
                         own->declared.empty() ? "untyped" : own->declared, column.declared);
    }
  }
  return std::nullopt;
}

// Before anything is brought up to date: the tables every library has had, with their columns,
// and none of a library's columns declared with a type that cannot hold its values. A file with
// a log is looked at through its copy, since only a copy may fold the log in; one without is
// opened as it lies, read-only and immutable.
std::optional<std::string> not_a_library_as_it_lies(const fs::path& file, const Tables& library, bool copy) {
  sqlite3* raw = nullptr;
  const int opened = copy ? sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr)
                          : sqlite3_open_v2(immutable_uri(file).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Db db(raw);
  if (opened != SQLITE_OK) return std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  const Tables present = tables_of(db.get());
  struct Required {
    const char* table;
    std::array<const char*, 4> columns;
  };
  static constexpr Required kRequired[] = {{"meetings", {"id", "title", "created_at", "updated_at"}},
                                           {"transcripts", {"id", "meeting_id", "transcript", "timestamp"}}};
  for (const auto& required : kRequired) {
    const auto found = present.find(required.table);
    if (found == present.end()) return fmt::format("it has no {} table", required.table);
    for (const char* column : required.columns)
      if (!find_column(found->second, column)) return fmt::format("its {} table lacks {}", required.table, column);
  }
  return mistyped_column(present, library);
}

// The storage classes a library reads from a column of the declared type; none for a column
// read as any.
std::optional<std::vector<std::string_view>> readable_kinds(const std::string& declared) {
  switch (affinity_of(declared)) {
    case Affinity::text: return std::vector<std::string_view>{"text", "null"};
    case Affinity::integer: return std::vector<std::string_view>{"integer", "null"};
    case Affinity::real: return std::vector<std::string_view>{"real", "integer", "null"};
    default: return std::nullopt;
  }
}

std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// After the migrations: a value of a library's table that a library cannot read (a BLOB id, a
// number where text belongs). One pass over each table.
std::optional<std::string> unreadable_value(sqlite3* db, const Tables& library) {
  for (const auto& [table, columns] : library) {
    std::vector<std::pair<const Column*, std::vector<std::string_view>>> checked;
    for (const auto& column : columns)
      if (auto kinds = readable_kinds(column.declared)) checked.emplace_back(&column, std::move(*kinds));
    if (checked.empty()) continue;
    std::string select, where;
    for (const auto& [column, kinds] : checked) {
      const std::string kind = "typeof(" + quoted_name(column->name) + ")";
      select += (select.empty() ? "" : ", ") + kind;
      std::string allowed;
      for (auto k : kinds) allowed += fmt::format("{}'{}'", allowed.empty() ? "" : ", ", k);
      where += (where.empty() ? "" : " OR ") + kind + " NOT IN (" + allowed + ")";
    }
    const std::string sql = "SELECT " + select + " FROM " + quoted_name(table) + " WHERE " + where + " LIMIT 1";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return std::string(sqlite3_errmsg(db));
    std::optional<std::string> found;
    const int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_ROW) {
      for (std::size_t i = 0; i < checked.size() && !found; ++i) {
        const auto* kind = sqlite3_column_text(statement, static_cast<int>(i));
        const std::string k = kind ? reinterpret_cast<const char*>(kind) : "";
        const auto& allowed = checked[i].second;
        if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
          found = fmt::format("its column {}.{} holds a {} value, where a library holds {}", table, checked[i].first->name,
                              k, allowed.front());
      }
    } else if (stepped != SQLITE_DONE) {
      found = std::string(sqlite3_errmsg(db));
    }
    sqlite3_finalize(statement);
    if (found) return found;
  }
  return std::nullopt;
}

void remove_with_logs(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fs::path(file.string() + suffix), ec);
}

// Copies the first `length` bytes of `from` into a new file `to`, written through to the disk.
Status copy_bytes(int from, const fs::path& file, const fs::path& to, std::uint64_t length) {
  int raw;
  do raw = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return io_error(errno_text(errno));
  Fd out(raw);
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    auto got = read_at(from, buffer.data(), want, done);
    if (!got) return got.error();
    if (*got < want) return refusal(file, "it changed while it was read");
    for (std::size_t written = 0; written < want;) {
      ssize_t n = ::write(out.get(), buffer.data() + written, want - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_error(errno_text(errno));
      written += static_cast<std::size_t>(n);
    }
    done += want;
  }
  if (::fsync(out.get()) != 0) return io_error(errno_text(errno));
  return ok();
}

// The write-ahead log beside `file`, when there is one: what its writer committed without folding
// it in is part of the library. No log is none; one that is no file is refused.
struct Log {
  Fd fd;
  std::uint64_t length = 0;
};
Result<std::optional<Log>> open_log(const fs::path& file) {
  const fs::path log_file = file.string() + "-wal";
  int raw;
  do raw = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (raw < 0 && errno == EINTR);
  if (raw < 0 && errno == ENOENT) return std::optional<Log>();
  if (raw < 0) return io_error(errno_text(errno) + ": " + log_file.string());
  Log log{Fd(raw)};
  struct stat st {};
  if (::fstat(log.fd.get(), &st) != 0) return io_error(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return refusal(file, "its log " + log_file.filename().string() + " is not a file");
  log.length = static_cast<std::uint64_t>(st.st_size);
  if (log.length == 0) return std::optional<Log>();
  return std::optional<Log>(std::move(log));
}

// Brings the copy up to date and checks it; its log is folded in and closed on success.
Status bring_up_to_date(const fs::path& file, const fs::path& copy, const Tables& library, const PoolOptions& options) {
  auto manager = DatabaseManager::create(copy, fs::path(), options);
  if (!manager) {
    // SQLite's words without the access layer's frame, wherever the runner put them.
    std::string reason = manager.error().message;
    constexpr std::string_view kFrame = "error returned from database: (code: ";
    if (const auto at = reason.find(kFrame); at != std::string::npos)
      if (const auto end = reason.find(") ", at + kFrame.size()); end != std::string::npos) reason.erase(at, end + 2 - at);
    return fail(fmt::format("{} could not be brought up to date, so nothing was imported: {}", file.string(), reason),
                manager.error().code);
  }
  Status checked = [&]() -> Status {
    if (auto finding = quick_check_finding(manager->pool()))
      return refusal(file, "SQLite's check found: " + *finding);
    if (auto missing = missing_columns(manager->pool(), LibraryShape())) return refusal(file, *missing);
    auto connection = manager->pool().acquire();
    if (!connection) return connection.error();
    const Tables present = tables_of((*connection)->handle());
    if (auto mistyped = mistyped_column(present, library)) return refusal(file, *mistyped);
    if (auto unreadable = unreadable_value((*connection)->handle(), library)) return refusal(file, *unreadable);
    return ok();
  }();
  manager->cleanup();
  return checked;
}

}  // namespace

std::string library_exists_refusal(const fs::path& file) {
  return fmt::format("a meeting library already exists, and its meetings are kept as they are: nothing of {} was imported",
                     file.string());
}

Status import_legacy_library(const fs::path& file, const fs::path& library, const PoolOptions& options) {
  std::error_code ec;
  // Copies an import left when the program was ended during it are no one's: one import runs at
  // a time, and one program per library.
  const std::string copy_prefix = library.filename().string() + ".import-";
  for (fs::directory_iterator it(library.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(copy_prefix) && name.find('-', copy_prefix.size()) == std::string::npos)
      remove_with_logs(it->path());
  }
  int raw;
  do raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return io_error(errno_text(errno));
  Fd source(raw);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return io_error(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return refusal(file, "it is not a file");
  auto length = length_by_header(source.get(), file, static_cast<std::uint64_t>(st.st_size));
  if (!length) return length.error();

  auto log = open_log(file);
  if (!log) return log.error();

  auto tables = new_library_tables();
  if (!tables) return tables.error();
  if (!*log)
    if (auto why = not_a_library_as_it_lies(file, *tables, false)) return refusal(file, *why);
  if (fs::exists(fs::symlink_status(library, ec))) return fail(library_exists_refusal(file));

  // Beside the library, so that it takes the library's name in one rename on the same disk.
  const fs::path copy = library.string() + ".import-" + crypto::hex_encode(crypto::random_bytes(4));
  Status done = [&]() -> Status {
    VL_TRY(copy_bytes(source.get(), file, copy, *length));
    if (*log) {
      // The log goes with the copy (SQLite rebuilds its index), and the copy is what is checked.
      VL_TRY(copy_bytes((*log)->fd.get(), file, copy.string() + "-wal", (*log)->length));
      if (auto why = not_a_library_as_it_lies(copy, *tables, true)) return refusal(file, *why);
    }
    VL_TRY(bring_up_to_date(file, copy, *tables, options));
    // The last connection folded its log in; what is left of it is empty.
    const fs::path log_file = copy.string() + "-wal";
    if (std::error_code size_ec; fs::exists(log_file, size_ec) && fs::file_size(log_file, size_ec) > 0)
      return io_error("the copy's log was not folded in: " + log_file.string());
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(copy.string() + suffix), ec);
    if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, library.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return fail(library_exists_refusal(file));
      return io_error(errno_text(errno));
    }
    return ok();
  }();
  if (!done) {
    remove_with_logs(copy);
    return done;
  }
  if (int dir = ::open(library.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  log::info(kTarget, "Brought the library {} up to date as {}", file.string(), library.string());
  return ok();
}

}  // namespace vl::database
