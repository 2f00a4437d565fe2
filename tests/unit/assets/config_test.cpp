/*
 * Pins the values of the built-in configuration: product identity, the main window, the content
 * security policy, the updater key and the default icon. A change to the product version or window
 * must be made here as well, because the tests compare with literal values.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"
#include "support/crypto.hpp"

namespace vl::config {
namespace {

TEST(AppConfig, identity_and_main_window_are_the_product_s) {
  const ApplicationConfiguration& c = app_configuration();
  EXPECT_EQ(c.product_name, "vantiro log");
  EXPECT_EQ(c.version, "0.23.1");
  EXPECT_EQ(c.identifier, "com.vantiro.app");
  EXPECT_EQ(package_details().version.minor, 23);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowDefinition* main = find_window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "vantiro log");
  EXPECT_EQ(main->width, 1100.0);
  EXPECT_EQ(main->height, 700.0);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->centered);
  EXPECT_EQ(find_window("dictation-pill"), nullptr);
}

TEST(AppConfig, policy_leaves_script_src_to_the_pages) {
  const auto policy = app_configuration().security.content_security_policy;
  ASSERT_EQ(policy.size(), 4u);
  for (const CspDirective& d : policy) EXPECT_NE(d.name, "script-src");
  EXPECT_EQ(policy[0].name, "connect-src");
  EXPECT_EQ(std::string(policy[0].sources).rfind("'self' http://localhost:11434 http://localhost:5167 https://", 0), 0u);
  // Nothing listens on 8178: the policy opens no port for it.
  for (const CspDirective& d : policy) EXPECT_EQ(std::string(d.sources).find(":8178"), std::string::npos) << d.name;
}

TEST(AppConfig, gives_no_asset_scope_and_no_developer_tools_in_release) {
  const ApplicationConfiguration& c = app_configuration();
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());
#ifdef NDEBUG
  EXPECT_FALSE(find_window("main")->developer_tools);
#else
  EXPECT_TRUE(find_window("main")->developer_tools);
#endif
}

TEST(AppConfig, updater_key_is_a_two_line_minisign_public_key) {
  const UpdaterSettings& u = app_configuration().updater;
  ASSERT_EQ(u.endpoints.size(), 2u);
  EXPECT_TRUE(u.endpoints[1].ends_with("/vantiro-log/releases/latest/download/latest.json"));
  EXPECT_EQ(u.pubkey.size(), 152u);
  auto file = crypto::base64_decode(u.pubkey);
  ASSERT_TRUE(file.ok());
  const std::size_t newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(file->rfind("untrusted comment: ", 0), 0u);
  // The key file is base64 inside base64: its first line is a comment and its second starts with
  // 56 characters, which decode to 56 / 4 * 3 = 42 bytes.
  auto key = crypto::base64_decode(file->substr(newline + 1, 56));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 42u);  // "Ed", key id, Ed25519 public key
  EXPECT_EQ(key->substr(0, 2), "Ed");
}

TEST(AppConfig, default_icon_is_opaque_rgba) {
  const auto icon = default_window_icon();
  EXPECT_EQ(icon.size(), 4096u);
  // Every fourth byte, from index 3, is a pixel's alpha; 4096 bytes make 1024 pixels, and the size
  // check before keeps an empty icon from passing unnoticed.
  for (std::size_t i = 3; i < icon.size(); i += 4) ASSERT_EQ(icon[i], 0xff) << i;
}

}  // namespace
}  // namespace vl::config
