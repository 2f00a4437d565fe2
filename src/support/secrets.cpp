#include "support/secrets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/crypto.hpp"
#include "support/damaged_files.hpp"
#include "support/errno_text.hpp"
#include "support/fs_util.hpp"
#include "support/keyring_module.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::secrets {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "app_lib::support::secrets";
constexpr const char* kDecryptError = "Stored secret could not be decrypted";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The error code of a key file that is ours but does not hold a key.
constexpr int kDamagedKeyFile = 1;

// The key in use for new values, and every key that may have protected older values: when the
// Secret Service and the key file hold different keys (one was unreachable in an earlier run),
// values from both stay readable.
struct Keys {
  std::string primary;
  std::vector<std::string> readers;
};

// Blocking Secret Service calls, each on a thread of its own that a time-out can give up on
// without stalling the caller (a session bus may accept a connection and then never answer). A
// call given up on is cancelled; its thread is kept until it ends and is joined by a later call,
// by join_all() or by the destructor.
class ServiceCalls {
 public:
  ~ServiceCalls() { join_all(); }

  // The call's value, or nothing when it did not finish within `timeout` or no thread could start.
  template <typename T, typename Call>
  std::optional<T> run(std::chrono::milliseconds timeout, Call call);

  void join_all() {
    std::vector<Running> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(running_);
    }
    for (auto& r : all) r.thread.request_stop();
  }

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void keep(Running running) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [](const Running& r) { return r.ended->load(); });
    running_.push_back(std::move(running));
  }

  std::mutex mutex_;
  std::vector<Running> running_;
};

// Reads the key file; nothing when it does not exist. A file of another user is refused (someone
// else could know the key); one that others may read is restricted to its owner and used.
Result<std::optional<std::string>> read_key_file(const fs::path& file) {
  // Without blocking: a FIFO in its place is refused at once, never waited on.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat link {};
    // A link to nothing or a loop of links is in the file's place: set aside like a damaged file,
    // or no key could ever be created.
    if (error == ELOOP || (error == ENOENT && ::lstat(file.c_str(), &link) == 0))
      return fail(fmt::format("Secret key file {} is a link that leads to no file", file.string()), kDamagedKeyFile);
    if (error == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("Failed to open secret key file {}: {}", file.string(), errno_text(error)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(fmt::format("Failed to read secret key file {}: {}", file.string(), errno_text(errno)));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("Secret key file {} does not belong to this user", file.string()));
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("Secret key file {} is not a file", file.string()), kDamagedKeyFile);
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(fmt::format("Failed to read secret key file {}: {}", file.string(), errno_text(errno)));
  if ((st.st_mode & 0077) != 0) {
    if (::fchmod(fd, 0600) != 0) {
      return fail(fmt::format("Secret key file {} is readable by other users", file.string()));
    }
    log::warn(kLogTarget, "Secret key file {} was open to other users; restricted it to its owner",
              file.string());
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return fail(fmt::format("Secret key file {} is damaged", file.string()), kDamagedKeyFile);
  }
  std::string key(kKeySize, '\0');
  std::size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("Secret key file {} is damaged", file.string()), kDamagedKeyFile);
    got += std::size_t(n);
  }
  return std::optional<std::string>(std::move(key));
}

// Writes `key` as a new key file. The file appears complete or not at all, private from the
// start, and an existing key file is never replaced: when another process got there first, its
// key is returned instead.
Result<std::string> create_key_file(const fs::path& file, const std::string& key) {
  VL_TRY(vl::fs::create_private_dirs(file.parent_path()));
  auto written = vl::fs::write_file_atomic(
      file, key, {.permissions = fs::perms::owner_read | fs::perms::owner_write, .keep_existing = true});
  if (!written) {
    if (written.error().code == EEXIST) {
      auto existing = read_key_file(file);
      if (!existing) return existing.error();
      if (*existing) return **existing;
    }
    return fail(fmt::format("Failed to create secret key file {}: {}", file.string(), written.error_text()));
  }
  log::info(kLogTarget, "Created secret key file {}", file.string());
  return key;
}

Result<fs::path> key_file_path(const KeyStoreOptions& options) {
  if (!options.key_file.empty()) return fs::path(options.key_file);
  auto dir = paths::app_data_dir();
  if (!dir) return dir.error();
  return *dir / "secret.key";
}

enum class Answer { unavailable, not_found, found };
struct Lookup {
  Answer answer = Answer::unavailable;
  std::string key;
};

template <typename T, typename Call>
std::optional<T> ServiceCalls::run(std::chrono::milliseconds timeout, Call call) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<T> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  Running running{.thread = {}, .ended = std::make_shared<std::atomic<bool>>(false)};
  try {
    running.thread = std::jthread([shared, call, ended = running.ended](std::stop_token stop) {
      std::stop_callback cancel(stop, [&shared] { g_cancellable_cancel(shared->cancellable); });
      T value = call(shared->cancellable);
      {
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(value);
        shared->done_cv.notify_all();
      }
      ended->store(true);
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::optional<T> result;
  {
    std::unique_lock lock(shared->mutex);
    if (shared->done_cv.wait_for(lock, timeout, [&] { return shared->result.has_value(); }))
      result = std::move(shared->result);
  }
  if (!result) {
    running.thread.request_stop();
    keep(std::move(running));
  }
  return result;
}

bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

Lookup keyring_lookup(ServiceCalls& calls, std::chrono::milliseconds timeout) {
  auto service = keyring();
  if (!service) {
    log::debug(kLogTarget, "Secret Service not available: {}", service.error_text());
    return {};
  }
  auto result = calls.run<Lookup>(timeout, [calls_of = *service](GCancellable* cancellable) {
    auto found = calls_of->lookup(cancellable);
    Lookup lookup;
    if (found.error) {
      log::debug(kLogTarget, "Secret Service not available: {}", *found.error);
      return lookup;
    }
    if (!found.secret) {
      lookup.answer = Answer::not_found;
      return lookup;
    }
    auto decoded = crypto::base64_decode(*found.secret);
    if (decoded && decoded->size() == kKeySize) {
      lookup.answer = Answer::found;
      lookup.key = std::move(*decoded);
    } else {
      log::warn(kLogTarget, "The Secret Service holds a damaged secrets key; not using it");
    }
    return lookup;
  });
  if (!result) {
    log::warn(kLogTarget, "The Secret Service did not answer in time; using the key file");
    return {};
  }
  return std::move(*result);
}

bool keyring_store(ServiceCalls& calls, const std::string& key, std::chrono::milliseconds timeout) {
  const std::string encoded = crypto::base64_encode(key);
  auto service = keyring();
  if (!service) {
    log::warn(kLogTarget, "Could not store the secrets key in the Secret Service: {}", service.error_text());
    return false;
  }
  auto stored = calls.run<bool>(timeout, [encoded, calls_of = *service](GCancellable* cancellable) {
    auto answer = calls_of->store(encoded, cancellable);
    if (answer.error)
      log::warn(kLogTarget, "Could not store the secrets key in the Secret Service: {}", *answer.error);
    return answer.stored;
  });
  return stored.value_or(false);
}

// `replaced`: set when a damaged key file was set aside for a new key.
Result<Keys> load_keys(const KeyStoreOptions& options, ServiceCalls& calls, std::optional<SetAsideFile>& replaced) {
  auto file = key_file_path(options);
  if (!file) return file.error();
  const std::chrono::milliseconds timeout(std::max(options.secret_service_timeout_ms, 1));

  Lookup keyring;
  if (options.use_secret_service && session_bus_configured()) keyring = keyring_lookup(calls, timeout);

  auto from_file = read_key_file(*file);
  if (!from_file && keyring.answer != Answer::found && from_file.error().code == kDamagedKeyFile) {
    // Our own file that holds no key: kept beside a new one, so that a new key can protect new
    // values; what the old key protected can no longer be read.
    auto kept = set_aside_damaged(*file);
    if (!kept) return from_file.error();
    log::warn(kLogTarget, "{}; it was kept as {} and a new key is made", from_file.error_text(), kept->string());
    replaced = SetAsideFile{*file, *kept, "the file does not hold a key"};
    from_file = std::optional<std::string>();
  }
  // A foreign key file stops everything only when no other key is at hand.
  if (!from_file && keyring.answer != Answer::found) return from_file.error();
  const std::optional<std::string> file_key = from_file ? *from_file : std::nullopt;

  Keys keys;
  if (keyring.answer == Answer::found) {
    keys.primary = keyring.key;
    log::info(kLogTarget, "Using the secrets key from the Secret Service");
  } else if (file_key) {
    keys.primary = *file_key;
    if (keyring.answer == Answer::not_found && keyring_store(calls, *file_key, timeout)) {
      log::info(kLogTarget, "Copied the secrets key into the Secret Service");
    } else {
      log::info(kLogTarget, "Using the secrets key in {}", file->string());
    }
  } else {
    std::string key = crypto::random_bytes(kKeySize);
    if (keyring.answer == Answer::not_found && keyring_store(calls, key, timeout)) {
      log::info(kLogTarget, "Created a secrets key in the Secret Service");
      keys.primary = std::move(key);
    } else {
      auto created = create_key_file(*file, key);
      if (!created) return created.error();
      keys.primary = std::move(*created);
    }
  }
  keys.readers.push_back(keys.primary);
  if (file_key && *file_key != keys.primary) keys.readers.push_back(*file_key);
  return keys;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

unsigned char* uc(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* uc(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A GCM context keyed for one value; empty when OpenSSL refuses.
CipherContext start_gcm(const std::string& key, std::string_view nonce, bool encrypting) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const int enc = encrypting ? 1 : 0;
  const bool ready =
      ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, uc(key), uc(nonce), enc) == 1;
  if (!ready) ctx.reset();
  return ctx;
}

Result<std::string> encrypt(const std::string& key, std::string_view clear) {
  const std::string nonce = crypto::random_bytes(kNonceSize);
  std::string sealed = nonce + std::string(clear.size() + kTagSize, '\0');
  auto ctx = start_gcm(key, nonce, true);
  int n = 0, tail = 0;
  const bool done =
      ctx &&
      EVP_EncryptUpdate(ctx.get(), uc(sealed) + kNonceSize, &n, uc(clear), int(clear.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx.get(), uc(sealed) + kNonceSize + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                          uc(sealed) + kNonceSize + clear.size()) == 1;
  if (!done) return fail("Secret could not be encrypted");
  return sealed;
}

// Nothing unless the tag proves the value was sealed with `key` and is unchanged.
std::optional<std::string> decrypt(const std::string& key, std::string_view sealed) {
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string clear(body.size(), '\0');
  auto ctx = start_gcm(key, sealed.substr(0, kNonceSize), false);
  int n = 0, tail = 0;
  const bool done =
      ctx && EVP_DecryptUpdate(ctx.get(), uc(clear), &n, uc(body), int(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), uc(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), uc(clear) + n, &tail) == 1;
  if (!done) {
    OPENSSL_cleanse(clear.data(), clear.size());
    return std::nullopt;
  }
  return clear;
}

}  // namespace

struct KeyStore::State {
  explicit State(KeyStoreOptions o) : options(std::move(o)) {}

  Result<std::shared_ptr<const Keys>> current_keys() {
    std::lock_guard lock(mutex);
    if (!keys) {
      std::optional<SetAsideFile> replaced;
      auto loaded = load_keys(options, calls, replaced);
      if (replaced) {
        this->replaced = true;
        if (options.damaged) options.damaged->add(*replaced);
      }
      if (!loaded) return loaded.error();
      keys = std::make_shared<const Keys>(std::move(*loaded));
    }
    return keys;
  }

  std::mutex mutex;
  const KeyStoreOptions options;
  std::shared_ptr<const Keys> keys;
  bool replaced = false;
  ServiceCalls calls;
};

KeyStore::KeyStore(KeyStoreOptions options) : state_(std::make_unique<State>(std::move(options))) {}

KeyStore::~KeyStore() = default;

Status KeyStore::load() {
  auto file = key_file_path(state_->options);
  if (!file) return file.error();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*file, ec))) return ok();
  auto keys = state_->current_keys();
  if (!keys) return keys.error();
  return ok();
}

bool KeyStore::replaced_damaged_key() const {
  std::lock_guard lock(state_->mutex);
  return state_->replaced;
}

bool is_protected(std::string_view stored) { return stored.substr(0, kMarker.size()) == kMarker; }

Result<std::string> KeyStore::protect(std::string_view clear) {
  if (clear.empty()) return std::string();
  auto keys = state_->current_keys();
  if (!keys) return keys.error();
  auto sealed = encrypt((*keys)->primary, clear);
  if (!sealed) return sealed.error();
  return std::string(kMarker) + crypto::base64_encode(*sealed);
}

Result<std::string> KeyStore::unprotect(std::string_view stored) {
  if (!is_protected(stored)) return std::string(stored);
  auto sealed = crypto::base64_decode(stored.substr(kMarker.size()));
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return fail(kDecryptError);
  auto keys = state_->current_keys();
  if (!keys) return keys.error();
  for (const std::string& key : (*keys)->readers) {
    if (auto clear = decrypt(key, *sealed)) return std::move(*clear);
  }
  return fail(kDecryptError);
}

}  // namespace vl::secrets
