#pragma once
// The service's fake with its account stored the way the program stores it (a store file in a
// temporary folder, the key protected by a key file), for the operations that load the account.
#include <optional>

#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"
#include "unit/vantiro/service_fixture.hpp"
#include "vantiro/credentials.hpp"

namespace vl::vantiro {

class StoredAccountTest : public ServiceFakeTest {
 protected:
  StoredAccountTest() {
    auto saved = save_credentials(
        store_, {test::VantiroServiceFake::kApiKey, test::VantiroServiceFake::kUserId, std::nullopt, std::nullopt});
    EXPECT_TRUE(saved) << saved.error_text();
  }

  // A store in another folder that holds no account.
  struct EmptyStore {
    test::TempDir dir;
    StoreFiles stores;
    secrets::KeyStore keys{{.key_file = (dir / "secret.key").string(), .use_secret_service = false}};
    CredentialStore store{stores, &keys, dir / kCredentialsStore};
  };

  test::TempDir dir_;
  StoreFiles stores_;
  secrets::KeyStore keys_{{.key_file = (dir_ / "secret.key").string(), .use_secret_service = false}};
  CredentialStore store_{stores_, &keys_, dir_ / kCredentialsStore};
};

}  // namespace vl::vantiro
