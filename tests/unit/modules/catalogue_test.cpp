// The module catalogue: addresses of module pages, unread counts in titles, the badge dot.
#include <gtest/gtest.h>

#include <algorithm>

#include "modules/catalogue.hpp"
#include "support/test_env.hpp"

namespace vl::modules {
namespace {

constexpr const char* kBase = "https://app.vantiro.app";

TEST(ModuleCatalogue, IdentifiersRoundTripExactly) {
  for (Module m : kModules) EXPECT_EQ(module_from_identifier(identifier(m)), m);
  EXPECT_EQ(module_from_identifier("Inbox"), std::nullopt);
  EXPECT_EQ(module_from_identifier("inbox "), std::nullopt);
  EXPECT_EQ(module_from_identifier(""), std::nullopt);
  EXPECT_EQ(view_label(Module::chat), "module-chat");
  EXPECT_EQ(display_name(Module::chat), "Team Chat");
  EXPECT_EQ(base_path(Module::time), "/projects");
}

TEST(ModuleCatalogue, StartPagesCarryTheDesktopShellPair) {
  test::ScopedEnv web("VANTIRO_WEB_BASE_URL", kBase);
  EXPECT_EQ(module_base_url(Module::inbox).value(), std::string(kBase) + "/conversations?shell=desktop");
  auto time = module_base_url(Module::time);
  ASSERT_TRUE(time.ok());
  EXPECT_TRUE(time->ends_with("/projects?shell=desktop")) << *time;
}

TEST(ModuleCatalogue, HostsComeFromTheServiceOrigins) {
  test::ScopedEnv web("VANTIRO_WEB_BASE_URL", "http://127.0.0.1:4100/");
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", "http://localhost:4200");
  test::ScopedEnv api("VANTIRO_API_BASE_URL", "http://127.0.0.2:4300");
  EXPECT_EQ(web_app_host(), "127.0.0.1");
  EXPECT_EQ(login_host(), "localhost");
  EXPECT_EQ(app_api_host(), "127.0.0.2");
  EXPECT_EQ(web_app_base(), "http://127.0.0.1:4100");
  EXPECT_EQ(module_base_url(Module::calendar).value(), "http://127.0.0.1:4100/calendar?shell=desktop");
}

TEST(ModuleCatalogue, PagePathsFollowTheRules) {
  test::ScopedEnv web("VANTIRO_WEB_BASE_URL", kBase);
  struct Case {
    Module module;
    const char* path;
    std::optional<std::string> expected;  // after the base address
  };
  const Case cases[] = {
      {Module::calendar, "/calendar?view=week", "/calendar?view=week&shell=desktop"},
      {Module::inbox, "/conversations/42#latest", "/conversations/42?shell=desktop#latest"},
      {Module::calendar, "/calendar", "/calendar?shell=desktop"},
      {Module::calendar, "/calendarX", "/calendarX?shell=desktop"},
      {Module::calendar, "/calendar/week?a=1&b=2#x", "/calendar/week?a=1&b=2&shell=desktop#x"},
      {Module::inbox, "/inbox", std::nullopt},
      {Module::calendar, "/cal", std::nullopt},
      {Module::calendar, "", std::nullopt},
      {Module::calendar, "/calendar\\..\\x", std::nullopt},
      {Module::calendar, "/calendar/\\evil.example", std::nullopt},
      {Module::chat, "/Team-chat", std::nullopt},
      {Module::chat, "calendar/team-chat", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = module_url_for_path(c.module, c.path);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, kBase + *c.expected) << c.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.path;
    }
  }
}

TEST(ModuleCatalogue, PagePathsNeverLeaveTheWebApplicationHost) {
  // A base path of "/" would let "//host" through the first step; the catalogue has none, so
  // check the later steps with paths that start with a real base path.
  test::ScopedEnv web("VANTIRO_WEB_BASE_URL", kBase);
  for (const char* path : {"/calendar@evil.example/", "/calendar:443@evil.example"}) {
    auto got = module_url_for_path(Module::calendar, path);
    if (got) {
      EXPECT_TRUE(got->starts_with(std::string(kBase) + "/")) << *got;
    }
  }
}

TEST(ModuleCatalogue, TitleCounts) {
  struct Case {
    const char* title;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"(3) Team Chat", 3},
      {"( 12 ) Team Chat", 12},
      {"(+4) Team Chat", 4},
      {"(007)", 7},
      {"(4294967295) x", 4294967295U},
      {"(4294967296) x", 0},
      {"(-1) Team Chat", 0},
      {"() Team Chat", 0},
      {"(3 Team Chat", 0},
      {"Team Chat", 0},
      {" (3) Team Chat", 0},
      {"(+) x", 0},
      {"(++3) x", 0},
      {"(+-3) x", 0},
      {"(3a) x", 0},
      {"(3 4) x", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(title_unread_count(c.title), c.count) << c.title;
}

TEST(ModuleCatalogue, BadgeIconIsAnAntiAliasedDisc) {
  const auto icon = module_badge_icon();
  auto alpha = [&](int r, int c) { return icon[static_cast<std::size_t>((r * 16 + c) * 4 + 3)]; };
  const std::uint8_t row0[16] = {0, 0, 0, 0, 0, 24, 89, 123, 123, 89, 24, 0, 0, 0, 0, 0};
  for (int c = 0; c < 16; ++c) EXPECT_EQ(alpha(0, c), row0[c]) << "column " << c;
  EXPECT_EQ(alpha(7, 0), 123);
  EXPECT_EQ(alpha(7, 15), 123);
  for (int c = 1; c < 15; ++c) EXPECT_EQ(alpha(7, c), 255) << "column " << c;
  for (auto [r, c] : {std::pair{0, 0}, {0, 15}, {15, 0}, {15, 15}}) EXPECT_EQ(alpha(r, c), 0);
  int opaque = 0;
  for (std::size_t i = 0; i < icon.size(); i += 4) {
    EXPECT_EQ(icon[i], 234);
    EXPECT_EQ(icon[i + 1], 84);
    EXPECT_EQ(icon[i + 2], 68);
    if (icon[i + 3] == 255) ++opaque;
  }
  EXPECT_EQ(opaque, 156);
}

}  // namespace
}  // namespace vl::modules
