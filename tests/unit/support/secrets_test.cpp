/*
 * Exercises KeyStore, which turns clear strings into marked, encrypted ones and back, and keeps
 * its key in a file. Each test has its own temporary folder and points a store at a key file
 * inside it; setting up a second store on the same path stands for a restart, so whatever still
 * decrypts must have come through that file. Two helper classes put a mute socket or a bare bus at
 * the session bus address, to show that the store falls back to the key file when no Secret
 * Service answers.
 */
#include "support/secrets.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/crypto.hpp"
#include "support/damaged_files.hpp"
#include "support/test_env.hpp"

// POSIX leaves this declaration to the program; the bus daemon below is started with this
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vl::secrets;

// Each kind of damage, and a wrong key too, must give this same text.
constexpr const char* kDecryptError = "Stored secret could not be decrypted";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// st_mode also holds the file type, so it is masked down to the nine permission bits before it is
// compared with values such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each configure() is a new key store, as a new run of the program would make.
class Secrets : public ::testing::Test {
 protected:
  // The folder "keys" does not exist yet; the store has to create it when it first needs a key.
  void SetUp() override { use_key(dir_ / "keys" / "secret.key"); }

  void configure(const KeyStoreOptions& options) { keys_ = std::make_unique<KeyStore>(options); }
  vl::Result<std::string> protect(std::string_view clear) { return keys_->protect(clear); }
  vl::Result<std::string> unprotect(std::string_view stored) { return keys_->unprotect(stored); }

  // The Secret Service stays off unless a test asks for it, so that results do not depend on the
  // desktop session the tests run in.
  void use_key(const fs::path& file, bool secret_service = false, int timeout_ms = 3000) {
    configure({.key_file = file.string(), .use_secret_service = secret_service, .secret_service_timeout_ms = timeout_ms});
  }

  // On failure this reports the error and returns an empty string, so the calling test goes on.
  std::string protect_ok(std::string_view clear) {
    auto p = protect(clear);
    EXPECT_TRUE(p.ok()) << p.error_text();
    return p.ok() ? *p : std::string();
  }

  // Declared before keys_, and so destroyed after it: the folder outlives the store that uses it.
  vl::test::TempDir dir_;
  std::unique_ptr<KeyStore> keys_;
};

TEST_F(Secrets, round_trips_values_with_fresh_nonces) {
  // The length 10 is given because the constructor from a plain literal would stop at the NUL and
  // test only "nul".
  const std::string values[] = {"sk-abc123", "pässwörd 🔑", std::string("nul\0inside", 10),
                                std::string(10'000, 'k')};
  for (const std::string& clear : values) {
    const std::string stored = protect_ok(clear);
    EXPECT_TRUE(is_protected(stored));
    EXPECT_EQ(stored.rfind(kMarker, 0), 0u);
    EXPECT_EQ(stored.find(clear), std::string::npos);
    EXPECT_NE(protect_ok(clear), stored);  // random nonce per value
    EXPECT_EQ(unprotect(stored).value_or("?"), clear);
  }
}

TEST_F(Secrets, empty_and_legacy_clear_values_pass_through) {
  EXPECT_EQ(protect_ok(""), "");
  EXPECT_EQ(unprotect("").value_or("?"), "");
  EXPECT_FALSE(is_protected("sk-legacy-key"));
  // A value without the marker is taken as clear text and returned unchanged, so values stored
  // before encryption stay usable.
  EXPECT_EQ(unprotect("sk-legacy-key").value_or("?"), "sk-legacy-key");
  EXPECT_FALSE(fs::exists(dir_ / "keys"));  // clear values need no key
}

TEST_F(Secrets, damaged_values_are_refused_not_returned) {
  const std::string stored = protect_ok("sk-abc123");
  // What follows the marker is base64 of the sealed bytes, so they must be decoded before single
  // bits can be flipped.
  std::string sealed = *vl::crypto::base64_decode(stored.substr(kMarker.size()));
  // In turn: nothing after the marker, characters outside base64, valid base64 for only three
  // bytes, and a value that has lost its last four characters.
  std::vector<std::string> damaged = {std::string(kMarker), std::string(kMarker) + "!!!",
                                      std::string(kMarker) + "AAAA",
                                      stored.substr(0, stored.size() - 4)};
  // The three positions reach the first byte, one in the middle and the last. One changed bit
  // anywhere must make the whole value fail, never return altered text.
  for (std::size_t pos : {std::size_t(0), std::size_t(14), sealed.size() - 1}) {
    std::string flipped = sealed;
    flipped[pos] = char(flipped[pos] ^ 0x01);  // nonce, cipher text, tag
    damaged.push_back(std::string(kMarker) + vl::crypto::base64_encode(flipped));
  }
  for (const auto& value : damaged) {
    auto r = unprotect(value);
    ASSERT_FALSE(r.ok()) << value;
    EXPECT_EQ(r.error_text(), kDecryptError);
  }
}

TEST_F(Secrets, key_file_is_private_and_reused_after_reset) {
  const fs::path key = dir_ / "keys" / "secret.key";
  const std::string stored = protect_ok("token-1");
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  // The file holds the 32 raw key bytes and nothing else, no header or line end.
  EXPECT_EQ(fs::file_size(key), 32u);
  const std::string key_bytes = read_file(key);

  use_key(key);
  EXPECT_EQ(unprotect(stored).value_or("?"), "token-1");
  EXPECT_EQ(read_file(key), key_bytes);
  // The key must be the one entry in its folder, so no temporary file may remain from writing it.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Secrets, another_key_cannot_read_a_value) {
  const std::string stored = protect_ok("sk-abc123");
  // A second path gets its own new key. Going back to the first path afterwards shows that the
  // failed attempt changed neither the old key nor the value.
  use_key(dir_ / "other" / "secret.key");
  auto r = unprotect(stored);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), kDecryptError);
  use_key(dir_ / "keys" / "secret.key");
  EXPECT_EQ(unprotect(stored).value_or("?"), "sk-abc123");
}

TEST_F(Secrets, default_key_file_lives_in_app_data_dir) {
  // With default options the folder of the key file is taken from this environment variable, which
  // keeps the test away from the user's real key.
  vl::test::ScopedEnv data("VANTIRO_DATA_DIR", (dir_ / "data").string());
  vl::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "");
  configure({});
  const std::string stored = protect_ok("x");
  EXPECT_EQ(mode_of(dir_ / "data" / "secret.key"), 0600u);
  configure({});
  EXPECT_EQ(unprotect(stored).value_or("?"), "x");
}

TEST_F(Secrets, key_file_open_to_others_is_restricted_and_kept) {
  const fs::path key = dir_ / "loose.key";
  const std::string key_bytes = vl::crypto::random_bytes(32);
  // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
  // mode changes and the store reads them.
  std::ofstream(key, std::ios::binary) << key_bytes;
  ::chmod(key.c_str(), 0644);
  use_key(key);
  const std::string stored = protect_ok("v");
  // Using the key narrows the mode from 0644 to 0600 but must keep the bytes: a fresh key would
  // make values stored earlier unreadable.
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(read_file(key), key_bytes);
  EXPECT_EQ(unprotect(stored).value_or("?"), "v");
}

TEST_F(Secrets, damaged_key_file_is_set_aside_for_a_new_key) {
  const fs::path key = dir_ / "keys" / "secret.key";
  // Sealed with the first key, which the loop then deletes; in both rounds this value must be
  // refused, not decoded to something wrong.
  const std::string old = protect_ok("before");
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "7 bytes");
    // The second round finds the key file made in the first, and a folder cannot be created while
    // a file has its name.
    fs::remove_all(key);
    if (folder) fs::create_directories(key);
    else std::ofstream(key, std::ios::binary) << "7 bytes";
    auto damaged = std::make_shared<vl::DamagedFiles>();
    configure({.key_file = key.string(), .use_secret_service = false, .damaged = damaged});
    // Still false, because the store looks at the key file on first use and not when it is
    // constructed.
    EXPECT_FALSE(keys_->replaced_damaged_key());
    const std::string stored = protect_ok("after");
    EXPECT_EQ(unprotect(stored).value_or("?"), "after");
    EXPECT_EQ(unprotect(old).error_text(), kDecryptError);
    EXPECT_TRUE(keys_->replaced_damaged_key());
    EXPECT_EQ(fs::file_size(key), 32u);
    // Setting the file aside must be reported exactly once, with the place where the old content
    // can be found.
    auto told = damaged->take_new();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].file, key);
    if (!folder) EXPECT_EQ(read_file(told[0].kept_as), "7 bytes");
    else EXPECT_TRUE(fs::is_directory(told[0].kept_as));
  }
}

TEST_F(Secrets, concurrent_first_use_shares_one_key) {
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::string> stored(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    threads.emplace_back(
        [&, i] { stored[i] = protect("value-" + std::to_string(i)).value_or(""); });
  }
  for (auto& t : threads) t.join();
  // A new store knows only the key in the file. Had two threads made different keys, some of the
  // eight values would fail to decrypt here.
  use_key(dir_ / "keys" / "secret.key");
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(unprotect(stored[i]).value_or("?"), "value-" + std::to_string(i));
  }
}

// A session bus socket that accepts connections and never says a word.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept: the kernel completes connections up to the backlog by itself, so
    // a client connects and then waits for a reply that does not come.
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentSocket() { ::close(fd_); }

 private:
  int fd_;
};

TEST_F(Secrets, silent_session_bus_falls_back_to_key_file) {
  SilentSocket silent(dir_ / "bus");
  vl::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string());
  use_key(dir_ / "keys" / "secret.key", true, 300);
  const auto started = std::chrono::steady_clock::now();
  const std::string stored = protect_ok("v");
  // The bound lies far above the 300 ms time-out, which leaves room for a slow machine but still
  // catches a wait without end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(dir_ / "keys" / "secret.key"));
  EXPECT_EQ(unprotect(stored).value_or("?"), "v");
}

// A private session bus with no Secret Service on it (and no service activation).
class PrivateBus {
 public:
  // Writes a bus configuration, starts dbus-daemon on it and waits up to 100 times 50 ms, 5
  // seconds, for the socket to appear. If it does not, address() stays empty and the test is
  // skipped.
  explicit PrivateBus(const fs::path& dir) {
    const fs::path socket = dir / "session-bus";
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    // argv holds plain pointers, so this string needs a name and must live until the spawn call
    // returns.
    std::string config_arg = "--config-file=" + config.string();
    // With --nofork the daemon stays the process that was spawned, so pid_ is the one the
    // destructor has to stop and reap.
    char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(),
                    const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
    // posix_spawnp returns an error number and may leave the pid undefined; -1 keeps the wait loop
    // and the destructor from acting on it.
    if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !fs::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fs::exists(socket)) address_ = "unix:path=" + socket.string();
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

TEST_F(Secrets, session_bus_without_secret_service_falls_back_to_key_file) {
  PrivateBus bus(dir_.path());
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  vl::test::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // A bus that answers "no such service" must not cost the time-out.
  use_key(dir_ / "keys" / "secret.key", true, 20'000);
  const auto started = std::chrono::steady_clock::now();
  const std::string stored = protect_ok("v");
  // The bound is half of the 20 second time-out, so a store that waited the time-out out would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(mode_of(dir_ / "keys" / "secret.key"), 0600u);
  use_key(dir_ / "keys" / "secret.key", true);
  EXPECT_EQ(unprotect(stored).value_or("?"), "v");
}

}  // namespace
