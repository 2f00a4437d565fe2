// Start-up of vantiro_log (headless) beside its floor, measured in the same run: a C++ program
// with the same SQLite and HTTP libraries that opens the same database file, listens and answers
// (startup_baseline). Two cases: with a library of 10,000 meetings, as every start after the
// first meets it, and without one (folders never set up). Each launch reuses the folders of a
// first, untimed launch. Per program: the time to the first log line (main() has run), to the
// first answer over the listener, the resident memory once idle (1 s after the answer) and the
// number of shared libraries mapped. Run by hand in a Release build:
//   build-release/bin/startup_bench [--runs=N] [--program=PATH]... (more programs to compare,
//   such as an older build; the first is the one beside this benchmark)
//   build-release/bin/startup_bench --make-library=FILE (only the library, for a start by hand)
//   build-release/bin/startup_bench --library=FILE ... (starts with that library, such as one made
//   by an older build, whose programs refuse a library of a newer schema)
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "library_fill.hpp"
#include "database/manager.hpp"
#include "database/repositories/meeting_search.hpp"
#include "support/allowed_cpus.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Launch {
  double first_line_ms = 0;
  double answer_ms = 0;
  double idle_mib = 0;
  std::size_t libraries = 0;
  std::size_t threads = 0;
  std::string thread_names;  // each name with its count, as the system shows them
};

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double resident_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// Distinct shared libraries in the process's mappings.
std::size_t mapped_libraries(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash);
    if (file.find(".so") != std::string::npos) names.insert(file);
  }
  return names.size();
}


// The process's threads once idle: how many, and each name with its count.
std::pair<std::size_t, std::string> idle_threads(int pid) {
  std::map<std::string, int> names;
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
    ++n;
  }
  std::string out;
  for (const auto& [name, count] : names) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  return {n, out};
}

// The library file, made once with the program's own schema; an error text on failure.
std::optional<std::string> make_library(const std::filesystem::path& file) {
  auto manager = vl::database::DatabaseManager::create(file, file.parent_path() / "none.db");
  if (!manager) return manager.error_text();
  auto connection = manager->pool().acquire();
  if (!connection) return connection.error_text();
  if (auto filled = (*connection)->execute_script(vl::bench::library_fill_sql(10000)); !filled) return filled.error_text();
  if (auto listed = vl::database::refresh_meeting_list_entries(**connection); !listed) return listed.error_text();
  if (auto folded = (*connection)->execute_script("PRAGMA wal_checkpoint(TRUNCATE)"); !folded) return folded.error_text();
  return std::nullopt;
}

class Subject {
 public:
  // With `library`, a copy of it is the program's database (the floor opens the same file).
  Subject(std::string name, std::filesystem::path program, const std::filesystem::path* library, bool floor)
      : name_(std::move(name)), program_(std::move(program)) {
    for (const char* d : {"run", "data", "config", "home", "appdata"}) std::filesystem::create_directories(dir_ / d);
    if (library) std::filesystem::copy_file(*library, dir_ / "appdata" / vl::database::kDatabaseFileName);
    if (floor) args_ = {library ? vl::database::kDatabaseFileName : "baseline.sqlite"};
  }

  const std::string& name() const { return name_; }
  std::vector<Launch>& launches() { return launches_; }

  // One start to the first answer and to idle; an error text when it did not answer.
  std::optional<std::string> launch(bool keep) {
    const auto bridge = dir_.path() / "run" / "vantiro-log" / "bridge.json";
    std::filesystem::remove(bridge);
    vl::process::Command command;
    command.program = program_.string();
    command.args = args_;
    const auto& root = dir_.path();
    command.env_set = {{"XDG_RUNTIME_DIR", (root / "run").string()},   {"XDG_DATA_HOME", (root / "data").string()},
                       {"XDG_CONFIG_HOME", (root / "config").string()}, {"HOME", (root / "home").string()},
                       {"VANTIRO_DATA_DIR", (root / "appdata").string()}, {"NO_AT_BRIDGE", "1"}};
    command.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};

    const auto start = Clock::now();
    auto spawned = vl::process::Child::spawn(command, {.capture_stderr = true, .discard_stdout = true});
    if (!spawned) return spawned.error_text();
    auto child = std::move(spawned).value();
    std::atomic<double> first_line{-1.0};
    std::thread reader([&] {
      for (;;) {
        auto line = child->read_stderr_line(60s);
        if (!line) {
          if (line.error().code == vl::process::kTimedOut) continue;
          return;
        }
        if (first_line.load() < 0) first_line = ms_since(start);
      }
    });
    auto finish = [&](std::optional<std::string> error) {
      child->terminate();
      if (!child->wait(20s)) {
        child->kill();
        child->wait();
      }
      reader.join();
      return error;
    };

    int port = 0;
    std::string token;
    while (port == 0) {
      if (ms_since(start) > 20000 || !child->is_running()) return finish(program_.string() + " wrote no bridge file");
      std::ifstream in(bridge);
      if (in) {
        auto doc = nlohmann::json::parse(in, nullptr, false);
        if (doc.is_object() && doc.contains("port")) {
          port = doc["port"].get<int>();
          token = doc.value("token", "");
          break;
        }
      }
      std::this_thread::sleep_for(200us);
    }
    httplib::Client client("127.0.0.1", port);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    auto answer = client.Post("/invoke/get_onboarding_status", {{"Authorization", "Bearer " + token}, {"Origin", origin}},
                              "{}", "application/json");
    if (!answer || answer->status != 200) return finish(program_.string() + " did not answer");
    Launch launch;
    launch.answer_ms = ms_since(start);
    std::this_thread::sleep_for(1s);
    launch.first_line_ms = first_line.load();
    launch.idle_mib = resident_mib(child->pid());
    launch.libraries = mapped_libraries(child->pid());
    std::tie(launch.threads, launch.thread_names) = idle_threads(child->pid());
    if (keep) launches_.push_back(launch);
    return finish(std::nullopt);
  }

 private:
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  vl::test::TempDir dir_;
  std::vector<Launch> launches_;
};

template <typename F>
double median(std::vector<Launch> runs, F value) {
  std::vector<double> values;
  for (const auto& r : runs) values.push_back(value(r));
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

template <typename F>
double least(std::vector<Launch> runs, F value) {
  double best = 1e300;
  for (const auto& r : runs) best = std::min(best, value(r));
  return runs.empty() ? 0 : best;
}

// The machine's load over the last minute, as /proc/loadavg has it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::filesystem::path given_library;
  const auto bin = vl::paths::executable_dir();
  std::vector<std::filesystem::path> programs = {bin / "vantiro_log"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(arg.c_str() + 7));
    else if (arg.rfind("--program=", 0) == 0) programs.emplace_back(arg.substr(10));
    else if (arg.rfind("--library=", 0) == 0) given_library = arg.substr(10);
    else if (arg.rfind("--make-library=", 0) == 0) {
      // Only the library file, to start the program with by hand.
      vl::log::set_filter("error");
      auto error = make_library(arg.substr(15));
      if (error) std::fprintf(stderr, "%s\n", error->c_str());
      return error ? 1 : 0;
    }
    else {
      std::fprintf(stderr, "usage: %s [--runs=N] [--program=PATH]... [--library=FILE] | --make-library=FILE\n", argv[0]);
      return 2;
    }
  }
  vl::log::set_filter("error");
  vl::test::TempDir made;
  const auto library = made.path() / vl::database::kDatabaseFileName;
  if (!given_library.empty()) {
    std::error_code copied;
    std::filesystem::copy_file(given_library, library, copied);
    if (copied) {
      std::fprintf(stderr, "cannot copy the library %s: %s\n", given_library.c_str(), copied.message().c_str());
      return 1;
    }
  } else if (auto error = make_library(library)) {
    std::fprintf(stderr, "cannot make the library: %s\n", error->c_str());
    return 1;
  }
  // Per case the programs, then the floor last.
  struct Case {
    const char* name;
    std::vector<std::unique_ptr<Subject>> subjects;
  };
  std::vector<Case> cases(2);
  cases[0].name = "with a library of 10,000 meetings";
  cases[1].name = "without a library (folders never set up)";
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::filesystem::path* file = c == 0 ? &library : nullptr;
    for (std::size_t i = 0; i < programs.size(); ++i)
      cases[c].subjects.push_back(
          std::make_unique<Subject>(i == 0 ? "vantiro_log" : programs[i].string(), programs[i], file, false));
    cases[c].subjects.push_back(std::make_unique<Subject>("baseline", bin / "startup_baseline", file, true));
  }

  // The first start of each makes what a first start makes; the timed ones alternate between all.
  for (int round = -1; round < runs; ++round)
    for (auto& one : cases)
      for (auto& subject : one.subjects)
        if (auto error = subject->launch(round >= 0)) {
          std::fprintf(stderr, "%s\n", error->c_str());
          return 1;
        }

  auto answer = [](const Launch& l) { return l.answer_ms; };
  auto first_line = [](const Launch& l) { return l.first_line_ms; };
  auto idle = [](const Launch& l) { return l.idle_mib; };
  auto libraries = [](const Launch& l) { return static_cast<double>(l.libraries); };
  std::printf("%d starts each, medians (least); %u CPUs, load %s\n", runs, static_cast<unsigned>(vl::allowed_cpus()),
              load_average().c_str());
  for (auto& one : cases) {
    auto& subjects = one.subjects;
    auto& floor = subjects.back()->launches();
    std::printf("\n%s\n", one.name);
    std::printf("%-24s %20s %20s %12s %10s %8s\n", "program", "first answer ms", "first log line ms", "idle MiB",
                "libraries", "threads");
    for (auto& subject : subjects) {
      auto& l = subject->launches();
      std::printf("%-24s %10.1f (%6.1f) %11.1f (%6.1f) %12.1f %10.0f %8.0f\n", subject->name().c_str(), median(l, answer),
                  least(l, answer), median(l, first_line), least(l, first_line), median(l, idle), median(l, libraries),
                  median(l, [](const Launch& r) { return static_cast<double>(r.threads); }));
      if (!l.empty()) std::printf("%-24s threads once idle: %s\n", "", l.back().thread_names.c_str());
    }
    for (std::size_t i = 0; i + 1 < subjects.size(); ++i) {
      auto& l = subjects[i]->launches();
      std::printf("%s / baseline: first answer %.2fx, idle memory %.2fx\n", subjects[i]->name().c_str(),
                  median(l, answer) / median(floor, answer), median(l, idle) / median(floor, idle));
    }
  }
  std::printf("goal with the library: first answer <= 40 ms, idle <= 25 MiB\n");
  return 0;
}
