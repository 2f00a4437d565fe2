#pragma once
// The desktop keyring (the session bus's Secret Service) as the key store reaches it: a module of
// ours beside the executable, linked against libsecret, loaded with dlopen when the key store
// first asks the keyring. A run that never reads or writes a protected value maps none of it.
// Once loaded the module stays for the life of the process; the loader's own table finds it again.
#include <optional>
#include <string>

#include "support/result.hpp"

typedef struct _GCancellable GCancellable;

namespace vl::secrets {

// The module's file name beside the executable.
inline constexpr const char* kKeyringModule = "libvantiro_keyring.so";
// The one symbol the module exports: `const Keyring* vl_keyring()`; the table lives as long as
// the module.
inline constexpr const char* kKeyringEntry = "vl_keyring";

struct KeyringLookup {
  std::optional<std::string> error;   // the service's own text when it could not be asked
  std::optional<std::string> secret;  // none when nothing is stored
};

struct KeyringStore {
  bool stored = false;
  std::optional<std::string> error;  // the service's own text, when it gave one
};

struct Keyring {
  // The program's secrets key as stored; blocking, stopped through `cancellable`.
  KeyringLookup (*lookup)(GCancellable* cancellable);
  // Stores `secret` as the program's secrets key.
  KeyringStore (*store)(const std::string& secret, GCancellable* cancellable);
};
using KeyringEntry = const Keyring* (*)();

// The module's table, loading the module unless loaded. Fails with "Cannot load the keyring
// ({path}): {reason}"; a failure keeps nothing, so a later call tries again. Safe from any thread.
Result<const Keyring*> keyring();

}  // namespace vl::secrets
