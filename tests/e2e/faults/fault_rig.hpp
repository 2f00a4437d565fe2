#pragma once
// The tools of the fault tests: a random start value that a run prints and an environment
// variable repeats, a SIGKILL of the running program followed by a restart in the same folders,
// and the checks a restart makes on what the killed program left (database integrity, meetings
// stored whole or not at all).
#include <signal.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/bridge/running_app.hpp"
#include "support/process.hpp"

namespace vl::test::faults {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end && *end == '\0' ? value : fallback;
}

// The random start value of a test: VL_FAULT_START when set, else a fresh one; printed so that a
// failing run can be repeated.
inline std::uint64_t random_start(const char* test) {
  const char* given = std::getenv("VL_FAULT_START");
  std::uint64_t value = 0;
  if (given && *given) {
    value = std::strtoull(given, nullptr, 10);
  } else {
    std::random_device device;
    value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  std::printf("[%s] random start value %llu (VL_FAULT_START=%llu repeats this run)\n", test,
              static_cast<unsigned long long>(value), static_cast<unsigned long long>(value));
  std::fflush(stdout);
  return value;
}

inline double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Rows of a query on the database file with `values` bound to its parameters, each column as
// text ("NULL" for null).
inline std::vector<std::vector<std::string>> rows(const std::filesystem::path& db, const std::string& sql,
                                                  const std::vector<std::string>& values = {}) {
  std::vector<std::vector<std::string>> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return {{"<cannot open " + db.string() + ">"}};
  }
  sqlite3_busy_timeout(handle, 10000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    out.push_back({std::string("<") + sqlite3_errmsg(handle) + ">"});
  } else {
    for (std::size_t i = 0; i < values.size(); ++i)
      sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return out;
}

inline std::string one(const std::filesystem::path& db, const std::string& sql) {
  auto r = rows(db, sql);
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

// What a restart must find in the database after any kill: it passes the integrity check, and no
// transcript row is left without its meeting. Answers "" or what is wrong.
inline std::string database_problems(const std::filesystem::path& db) {
  const std::string integrity = one(db, "PRAGMA integrity_check");
  if (integrity != "ok") return "integrity_check: " + integrity;
  const std::string orphans =
      one(db, "SELECT COUNT(*) FROM transcripts t WHERE NOT EXISTS (SELECT 1 FROM meetings m WHERE m.id = t.meeting_id)");
  if (orphans != "0") return orphans + " transcript rows without their meeting";
  return "";
}

// Kills the program with SIGKILL and waits until it is gone.
inline void kill_program(RunningApp& app) {
  if (app.pid() > 0) ::kill(app.pid(), SIGKILL);
  app.stop();
  // The killed program could not remove its bridge file; the next one writes its own.
  std::filesystem::remove(app.bridge_file());
}

// The program started again in the folders of a killed one.
inline std::unique_ptr<RunningApp> restart(const RunningApp& killed, RunningApp::Options options = {}) {
  options.reuse_dir = killed.dir();
  return std::make_unique<RunningApp>(std::move(options));
}

// A small tmpfs mounted for one test, which can be filled to the last byte. Mounting needs root;
// skipped() tells why there is none.
class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path where, const char* size = "8m") : where_(std::move(where)) {
    if (::geteuid() != 0) {
      skipped_ = "mounting a small disk needs root";
      return;
    }
    std::filesystem::create_directories(where_);
    auto mounted = run("mount", {"-t", "tmpfs", "-o", std::string("size=") + size, "tmpfs", where_.string()});
    if (!mounted.empty()) skipped_ = "mount failed: " + mounted;
  }
  ~SmallDisk() {
    if (skipped_.empty()) run("umount", {"-l", where_.string()});
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& skipped() const { return skipped_; }
  const std::filesystem::path& path() const { return where_; }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(where_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Takes all the room that is left but `leave` bytes with a file of its own.
  void fill(std::uint64_t leave = 0) {
    const std::uint64_t free = free_bytes();
    if (free <= leave) return;
    std::FILE* out = std::fopen((where_ / ("filler" + std::to_string(fillers_++))).c_str(), "wb");
    if (!out) return;
    std::vector<char> block(64 * 1024, '\x5a');
    std::uint64_t left = free - leave;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      if (std::fwrite(block.data(), 1, n, out) != n) break;
      left -= n;
    }
    std::fclose(out);
  }
  // Gives the room back.
  void empty() {
    for (int i = 0; i < fillers_; ++i) std::filesystem::remove(where_ / ("filler" + std::to_string(i)));
    fillers_ = 0;
  }

 private:
  static std::string run(const std::string& program, std::vector<std::string> args) {
    process::Command c;
    c.program = program;
    c.args = std::move(args);
    c.timeout = std::chrono::seconds(30);
    auto r = process::run(c);
    if (!r) return r.error_text();
    return r->success() ? "" : r->err + r->out;
  }

  std::filesystem::path where_;
  std::string skipped_;
  int fillers_ = 0;
};

}  // namespace vl::test::faults
