#pragma once
// What the AI clean-up and voice edit tests share: a fresh database in a temporary folder whose
// keys live in a key file there, registered with an application handle.
#include <gtest/gtest.h>

#include <memory>

#include "database/manager.hpp"
#include "database/state.hpp"
#include "shell/app.hpp"
#include "support/secrets.hpp"
#include "support/test_env.hpp"

namespace vl::test {

class PolishDatabase {
 public:
  PolishDatabase() {
    database::PoolOptions options;
    options.keys = std::make_shared<secrets::KeyStore>(
        secrets::KeyStoreOptions{.key_file = (dir_.path() / "secret.key").string(), .use_secret_service = false});
    auto manager = database::DatabaseManager::create(dir_ / "meeting_minutes.sqlite", dir_ / "meeting_minutes.db",
                                                     options);
    if (!manager) ADD_FAILURE() << manager.error_text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(manager).value()});
  }
  void register_with(shell::App& app) const { app.manage(state_); }
  const database::Pool& pool() const { return state_->db_manager.pool(); }

 private:
  TempDir dir_;
  std::shared_ptr<database::AppState> state_;
};

}  // namespace vl::test
