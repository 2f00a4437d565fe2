// The start-up floor: a C++ program with the program's SQLite and HTTP libraries that does the
// least the program does before its first answer. It logs a line, opens (or makes) a database in
// the data folder (the file its argument names, baseline.sqlite without one), listens on
// 127.0.0.1, writes the listener's port and token as the program does and answers POST /invoke/get_onboarding_status with null until SIGTERM.
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::filesystem::path folder(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value ? std::filesystem::path(value) : std::filesystem::temp_directory_path();
}

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "baseline starting\n");
  std::fflush(stderr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const auto data = folder("VANTIRO_DATA_DIR");
  std::filesystem::create_directories(data);
  sqlite3* db = nullptr;
  if (sqlite3_open((data / (argc > 1 ? argv[1] : "baseline.sqlite")).c_str(), &db) != SQLITE_OK) return EXIT_FAILURE;
  const char* schema =
      "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"
      "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);"
      "SELECT COUNT(*) FROM settings;";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return EXIT_FAILURE;

  httplib::Server server;
  const std::string token = "baseline-token";
  server.Post(R"(/invoke/get_onboarding_status)", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Authorization") != "Bearer " + token) {
      response.status = 401;
      return;
    }
    response.set_content("null", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return EXIT_FAILURE;
  std::thread listener([&server] { server.listen_after_bind(); });

  const auto runtime = folder("XDG_RUNTIME_DIR") / "vantiro-log";
  std::filesystem::create_directories(runtime);
  {
    std::ofstream out(runtime / "bridge.json.tmp");
    out << nlohmann::json{{"port", port}, {"token", token}}.dump();
  }
  std::filesystem::rename(runtime / "bridge.json.tmp", runtime / "bridge.json");
  std::fprintf(stderr, "baseline listening on 127.0.0.1:%d\n", port);
  std::fflush(stderr);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  server.stop();
  listener.join();
  sqlite3_close(db);
  std::filesystem::remove(runtime / "bridge.json");
  return EXIT_SUCCESS;
}
