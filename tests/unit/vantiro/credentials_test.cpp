// The credential store over a real file: what a stored file yields, what each change writes and
// keeps, secrets that never reach the file in the clear, and files that cannot be read or saved.
#include "vantiro/credentials.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <filesystem>
#include <iterator>
#include <vector>

#include "support/fs_util.hpp"
#include "support/log_capture.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::vantiro {
namespace {

// Exercises the credential functions over a real file in a temporary folder, checking each change
// both through the load functions and in the raw file. The handles from store() share one
// StoreFiles, which may hold a file's content in memory; a test that must see what is on disk
// makes its own StoreFiles over the same path. Secrets pass through the key store on their way in
// and out, and other fields are written as they are. Several tests damage or replace the file by
// hand to see which calls report an error and which simply find nothing.
class CredentialFile : public ::testing::Test {
 protected:
  CredentialStore store() { return {stores_, &keys_, path_}; }
  // With no key store, clear values can still be read, but saving is refused.
  CredentialStore store_without_keys() { return {stores_, nullptr, path_}; }

  // Replaces the whole file behind the back of any open store. The stream is a temporary, so the
  // text is written and closed when the statement ends.
  void write_file(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string file_text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  nlohmann::json file_json() const { return nlohmann::json::parse(file_text()); }

  // Must stay the first member: path_ and keys_ are initialised from it, and members are destroyed
  // in reverse order, so the folder outlives the stores and the key store.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / kCredentialsStore;
  StoreFiles stores_;
  secrets::KeyStore keys_{{.key_file = (dir_ / "secret.key").string(), .use_secret_service = false}};
};

TEST_F(CredentialFile, secrets_are_stored_protected_and_read_back_clear) {
  test::LogCapture logs;
  const VantiroCredentials account{"sk-account-secret", "u-1", "ada@example.org", "Ada"};
  ASSERT_TRUE(save_credentials(store(), account));
  // A second save into the same file; the account fields checked below must survive it.
  ASSERT_TRUE(save_desktop_refresh_token(store(), "refresh-secret-token"));

  const std::string text = file_text();
  // Searching the whole text catches a secret under any key, while is_protected below checks the
  // form of the two values themselves.
  EXPECT_EQ(text.find("sk-account-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("refresh-secret-token"), std::string::npos) << text;
  const nlohmann::json stored = file_json();
  EXPECT_TRUE(secrets::is_protected(stored["api_key"].get<std::string>()));
  EXPECT_TRUE(secrets::is_protected(stored["desktop_refresh_token"].get<std::string>()));
  EXPECT_EQ(stored["user_id"], "u-1");
  EXPECT_EQ(stored["user_email"], "ada@example.org");
  EXPECT_EQ(stored["user_name"], "Ada");

  // A fresh program reads what the file holds, not what an earlier store kept in memory.
  StoreFiles fresh;
  const CredentialStore reopened{fresh, &keys_, path_};
  // The result has two layers: the outer one fails when the file or key cannot be read, the inner
  // optional is empty when there is no account. Elsewhere `*` strips the first and `**` both.
  auto loaded = load_credentials(reopened);
  ASSERT_TRUE(loaded) << loaded.error_text();
  EXPECT_EQ(*loaded, account);
  EXPECT_EQ(load_desktop_refresh_token(reopened), "refresh-secret-token");
  auto auth = resolve_account_auth(reopened);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->api_key, "sk-account-secret");
  // The headers hold the user id alone; the key is handed over separately in api_key.
  EXPECT_EQ(auth->headers, (std::map<std::string, std::string>{{"x-vantiro-api-user-id", "u-1"}}));

  EXPECT_TRUE(logs.has("app_lib::vantiro::credentials|vantiro credentials saved successfully"));
  for (const char* secret : {"sk-account-secret", "refresh-secret-token"})
    EXPECT_EQ(logs.text().find(secret), std::string::npos) << logs.text();
}

TEST_F(CredentialFile, clear_values_of_earlier_versions_are_read_and_protected_on_the_next_save) {
  write_file(R"({"api_key":"sk-plain","user_id":"u-2","desktop_refresh_token":"rt-plain"})");
  auto loaded = load_credentials(store());
  ASSERT_TRUE(loaded) << loaded.error_text();
  EXPECT_EQ(**loaded, (VantiroCredentials{"sk-plain", "u-2", std::nullopt, std::nullopt}));
  EXPECT_EQ(load_desktop_refresh_token(store()), "rt-plain");
  // Without a key store nothing is read protected or written at all.
  EXPECT_EQ(load_credentials(store_without_keys())->value().api_key, "sk-plain");
  // Refused outright, where the alternative would be to write the key in the clear.
  auto refused = save_credentials(store_without_keys(), **loaded);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error_text().starts_with("Failed to save credentials: ")) << refused.error_text();

  // The account and the refresh token have separate save calls, so both are made before the
  // search. Both values contain "plain", so one search covers them.
  ASSERT_TRUE(save_credentials(store(), **loaded));
  ASSERT_TRUE(save_desktop_refresh_token(store(), "rt-plain"));
  EXPECT_EQ(file_text().find("plain"), std::string::npos) << file_text();
  EXPECT_EQ(load_credentials(store())->value().api_key, "sk-plain");
}

// A key or user id of the wrong type, or null, counts as missing and not as an error, so the load
// succeeds with an empty optional. Empty strings do count as present: two of them make an account.
// For the e-mail address and name, a wrong type is dropped and the rest of the account stays,
// while "" is kept as "".
TEST_F(CredentialFile, an_account_needs_a_key_and_a_user_id_as_strings) {
  struct Case {
    const char* stored;
    std::optional<VantiroCredentials> account;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"api_key":"k"})", std::nullopt},
      {R"({"api_key":7,"user_id":"u"})", std::nullopt},
      {R"({"api_key":"k","user_id":null})", std::nullopt},
      {R"({"api_key":"","user_id":""})", VantiroCredentials{"", "", std::nullopt, std::nullopt}},
      {R"({"api_key":"k","user_id":"u","user_email":3,"user_name":["x"]})",
       VantiroCredentials{"k", "u", std::nullopt, std::nullopt}},
      {R"({"api_key":"k","user_id":"u","user_email":"","user_name":"N","other":{"kept":1}})",
       VantiroCredentials{"k", "u", "", "N"}},
  };
  for (const auto& c : cases) {
    write_file(c.stored);
    // The file was just rewritten by hand, so each case needs a store that has not read an earlier
    // one.
    StoreFiles fresh;
    const CredentialStore reading{fresh, &keys_, path_};
    auto loaded = load_credentials(reading);
    ASSERT_TRUE(loaded) << c.stored << ": " << loaded.error_text();
    EXPECT_EQ(*loaded, c.account) << c.stored;
    EXPECT_EQ(resolve_account_auth(reading).has_value(), c.account.has_value()) << c.stored;
  }
}

TEST_F(CredentialFile, saving_and_clearing_keep_what_they_do_not_own) {
  test::LogCapture logs;
  write_file(R"({"theme":"dark"})");
  // The file already holds a theme that no call here knows about; it must still be there after the
  // clear.
  ASSERT_TRUE(save_credentials(store(), {"k1", "u1", "old@example.org", "Old"}));
  ASSERT_TRUE(set_auto_start(store(), false));
  ASSERT_TRUE(save_desktop_refresh_token(store(), "rt"));
  // A missing e-mail address or name leaves the stored one.
  ASSERT_TRUE(save_credentials(store(), {"k2", "u2", std::nullopt, "New"}));
  EXPECT_EQ(**load_credentials(store()), (VantiroCredentials{"k2", "u2", "old@example.org", "New"}));

  ASSERT_TRUE(clear_credentials(store()));
  // Compares the whole object: the clear takes out the key, user id, e-mail address, name and
  // refresh token, and leaves the theme and the auto-start setting.
  EXPECT_EQ(file_json(), (nlohmann::json{{"theme", "dark"}, {"auto_start_enabled", false}}));
  // The `*` matters: the read itself succeeds and the optional inside is empty. Without it this
  // would test for a failed read.
  EXPECT_FALSE(*load_credentials(store()));
  EXPECT_FALSE(load_desktop_refresh_token(store()));
  EXPECT_FALSE(*get_auto_start(store()));
  EXPECT_TRUE(logs.has("app_lib::vantiro::credentials|vantiro credentials cleared"));
  EXPECT_TRUE(logs.has("app_lib::vantiro::credentials|vantiro auto-start setting saved: false"));

  // Clearing what is not there is no error; the token alone goes with its own call.
  ASSERT_TRUE(clear_credentials(store()));
  ASSERT_TRUE(save_desktop_refresh_token(store(), "rt2"));
  ASSERT_TRUE(clear_desktop_refresh_token(store()));
  EXPECT_FALSE(file_json().contains("desktop_refresh_token"));
}

TEST_F(CredentialFile, auto_start_is_on_unless_a_boolean_says_otherwise) {
  // No file exists at this point, and the setting is still read as on.
  EXPECT_TRUE(*get_auto_start(store()));
  // The string "false" is not a boolean, so it counts as missing and the answer is on, the
  // opposite of what the text seems to say.
  const std::string wrong = R"({"auto_start_enabled":"false","user_id":"u"})";
  write_file(wrong);
  StoreFiles fresh;
  EXPECT_TRUE(*get_auto_start({fresh, &keys_, path_}));
  // Read as missing and left as it is, through the saves of other keys; only set_auto_start
  // changes it, after keeping the file as it was.
  EXPECT_TRUE(*get_auto_start({fresh, &keys_, path_}));
  EXPECT_EQ(file_json(), nlohmann::json::parse(wrong));
  ASSERT_TRUE(save_desktop_refresh_token({fresh, &keys_, path_}, "rt"));
  ASSERT_TRUE(clear_credentials({fresh, &keys_, path_}));
  EXPECT_EQ(file_json()["auto_start_enabled"], "false");
  // Returns the contents of the set-aside copies, not their names, so the test can compare them
  // with the file as it was and count them at once.
  auto kept_files = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with(std::string(kCredentialsStore) + ".damaged-"))
        out.push_back(*vl::fs::read_file(entry.path()));
    return out;
  };
  EXPECT_TRUE(kept_files().empty());
  // Taken after the two saves above, since the copy must match the file just before set_auto_start
  // replaces the wrong value, not the text first written.
  const std::string before = *vl::fs::read_file(path_);
  ASSERT_TRUE(set_auto_start({fresh, &keys_, path_}, false));
  EXPECT_EQ(kept_files(), std::vector<std::string>{before});
  EXPECT_FALSE(*get_auto_start({fresh, &keys_, path_}));
  ASSERT_TRUE(set_auto_start({fresh, &keys_, path_}, true));
  // Turning the setting on writes an explicit true; the key is not removed to fall back on the
  // default.
  EXPECT_EQ(file_json()["auto_start_enabled"], true);
}

TEST_F(CredentialFile, an_empty_refresh_token_is_none) {
  write_file(R"({"desktop_refresh_token":""})");
  EXPECT_FALSE(load_desktop_refresh_token(store()));
  // The first read went through stores_, so the rewritten file is read through a new one. A number
  // is treated like the empty string: no token, and no error to tell them apart.
  StoreFiles fresh;
  write_file(R"({"desktop_refresh_token":12})");
  EXPECT_FALSE(load_desktop_refresh_token({fresh, &keys_, path_}));
}

// A file cut short or not an object cannot be opened: every operation says why, and the file
// stays as it is (the refresh token and the account read as absent).
TEST_F(CredentialFile, an_unreadable_file_is_refused_and_left_as_it_is) {
  // A text cut off inside a string, valid JSON that is an array, plain text, and an empty file.
  // The last shows that an empty file is an error, although a missing one is not.
  for (const std::string broken : {R"({"api_key":"sk-1","user_id":"u)", R"(["api_key"])", "not json", ""}) {
    SCOPED_TRACE(broken);
    write_file(broken);
    StoreFiles fresh;
    const CredentialStore reading{fresh, &keys_, path_};
    auto loaded = load_credentials(reading);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error_text().starts_with("Failed to open credential store: " + path_.string() + ": the file "))
        << loaded.error_text();
    // Without `*` this checks that the call failed, not that the setting is off. An unreadable
    // file does not fall back to the default of on.
    EXPECT_FALSE(get_auto_start(reading));
    EXPECT_FALSE(load_desktop_refresh_token(reading));
    EXPECT_FALSE(resolve_account_auth(reading));
    // The saves must fail as well: a write that started from an empty object would replace
    // contents that might still be recovered.
    EXPECT_FALSE(save_credentials(reading, {"k", "u", std::nullopt, std::nullopt}));
    EXPECT_FALSE(set_auto_start(reading, false));
    EXPECT_EQ(*vl::fs::read_file(path_), broken);
    // The credential file must be the only entry. The key file would lie in the same folder, so
    // this also shows that the refused saves left no key behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      EXPECT_EQ(entry.path().filename(), kCredentialsStore) << "nothing set aside";
  }
}

TEST_F(CredentialFile, a_key_protected_by_another_key_is_not_taken_for_an_account) {
  test::TempDir other_dir;
  secrets::KeyStore other{{.key_file = (other_dir / "secret.key").string(), .use_secret_service = false}};
  StoreFiles other_stores;
  // Written to this fixture's path but protected with a key from another folder, so keys_ meets
  // values it cannot open.
  ASSERT_TRUE(save_credentials({other_stores, &other, path_}, {"sk-x", "u", std::nullopt, std::nullopt}));
  ASSERT_TRUE(save_desktop_refresh_token({other_stores, &other, path_}, "rt-x"));

  StoreFiles fresh;
  const CredentialStore reading{fresh, &keys_, path_};
  auto loaded = load_credentials(reading);
  // An error and not an empty optional, so a caller of load_credentials can tell this from having
  // no account. The two calls below have no error to give and just return nothing.
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error_text().starts_with("Failed to read the stored API key: ")) << loaded.error_text();
  EXPECT_FALSE(resolve_account_auth(reading));
  EXPECT_FALSE(load_desktop_refresh_token(reading));
}

// A save that fails reports it and leaves the store as the file has it, so a later read does not
// see an account that was never written.
TEST_F(CredentialFile, a_failed_save_leaves_nothing_behind_in_memory) {
  ASSERT_TRUE(save_credentials(store(), {"k1", "u1", std::nullopt, std::nullopt}));
  ASSERT_TRUE(set_auto_start(store(), true));
  auto held = stores_.open(path_);  // keeps the store in memory while its folder is replaced
  ASSERT_TRUE(held);
  std::filesystem::remove_all(dir_.path());
  // A plain file at the folder's path keeps a save from creating the folder again, so every write
  // below must fail.
  std::ofstream(dir_.path()) << "a file where the folder was";

  auto saved = save_credentials(store(), {"k2", "u2", "e@example.org", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error_text().starts_with("Failed to save credentials: ")) << saved.error_text();
  // Answered from the store held in memory, since the file is gone. It must show k1 without an
  // e-mail address: the new values may not stay behind after the failed write.
  EXPECT_EQ(**load_credentials(store()), (VantiroCredentials{"k1", "u1", std::nullopt, std::nullopt}));
  EXPECT_TRUE(set_auto_start(store(), false).error_text().starts_with("Failed to save auto-start setting: "));
  // The failed call tried to store false, so true here means the old value was put back. The
  // checks after the failed clear and the failed token save follow the same pattern.
  EXPECT_TRUE(*get_auto_start(store()));
  EXPECT_TRUE(clear_credentials(store()).error_text().starts_with("Failed to clear credentials: "));
  EXPECT_TRUE(*load_credentials(store()));
  EXPECT_TRUE(save_desktop_refresh_token(store(), "rt").error_text().starts_with("Failed to save credentials: "));
  EXPECT_FALSE(load_desktop_refresh_token(store()));
  // Puts a folder back at the path dir_ stands for before the fixture is torn down.
  std::filesystem::remove(dir_.path());
  std::filesystem::create_directories(dir_.path());
}

}  // namespace
}  // namespace vl::vantiro
