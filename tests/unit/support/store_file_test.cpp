#include "support/store_file.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/fs_util.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(StoreFile, round_trips_through_a_lazily_created_folder) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  const auto path = dir / "app" / "onboarding-status.json";
  {
    auto store = stores.open(path);
    ASSERT_TRUE(store.ok()) << store.error_text();
    EXPECT_FALSE(fs::exists(dir / "app"));  // opening creates nothing
    EXPECT_FALSE((*store)->get("status").has_value());
    (*store)->set("status", {{"completed", true}, {"current_step", 3}});
    (*store)->set("gone", 1);
    EXPECT_TRUE((*store)->remove("gone"));
    EXPECT_FALSE((*store)->remove("gone"));
    ASSERT_TRUE((*store)->save().ok());
  }
  EXPECT_EQ(*vl::fs::read_file(path),
            "{\n  \"status\": {\n    \"completed\": true,\n    \"current_step\": 3\n  }\n}\n");
  auto again = stores.open(path);
  ASSERT_TRUE(again.ok()) << again.error_text();
  EXPECT_EQ((*again)->get("status").value_or(json())["current_step"], 3);
}

TEST(StoreFile, two_opens_of_one_file_share_the_instance) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  auto a = stores.open(dir / "vantiro.json");
  auto b = stores.open(dir / "sub" / ".." / "vantiro.json");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("diarization_enabled", true);
  EXPECT_TRUE((*b)->has("diarization_enabled"));  // unsaved changes are visible to every holder
  auto other = stores.open(dir / "other.json");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(a->get(), other->get());
  vl::StoreFiles another_program;
  auto apart = another_program.open(dir / "vantiro.json");
  ASSERT_TRUE(apart.ok());
  EXPECT_NE(a->get(), apart->get()) << "registries share nothing";
}

TEST(StoreFile, concurrent_sets_and_saves_lose_nothing) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  const auto path = dir / "webhooks.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto store = stores.open(path);
      ASSERT_TRUE(store.ok());
      for (int i = 0; i < 25; ++i) {
        (*store)->set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        ASSERT_TRUE((*store)->save().ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto text = vl::fs::read_file(path);
  ASSERT_TRUE(text.ok());
  const json saved = json::parse(*text);
  EXPECT_EQ(saved.size(), 8u * 25u);
  EXPECT_EQ(saved["k7_24"], 24);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "webhooks.json");  // no temporary file left behind
}

// What was set aside beside `path`, by file text.
std::vector<std::string> kept_beside(const fs::path& path) {
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    if (entry.path().filename().string().starts_with(path.filename().string() + ".damaged-"))
      kept.push_back(*vl::fs::read_file(entry.path()));
  return kept;
}

TEST(StoreFile, file_that_is_not_a_json_object_is_moved_aside_reported_and_opens_empty) {
  for (const std::string content : {"{\"status\": ", "[1, 2]", "\"text\"", "not json", "{\"a\": \"\xff\"}"}) {
    vl::test::TempDir dir;
    auto damaged = std::make_shared<vl::DamagedFiles>();
    vl::StoreFiles stores(damaged);
    const auto path = dir / "dictation-settings.json";
    std::ofstream(path) << content;
    auto store = stores.open(path);
    ASSERT_TRUE(store.ok()) << content << ": " << store.error_text();
    EXPECT_EQ((*store)->snapshot(), json::object());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(kept_beside(path), std::vector<std::string>{content});
    auto told = damaged->take_new();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].file, path);
    EXPECT_EQ(told[0].kept_as.parent_path(), dir.path());
    EXPECT_TRUE(damaged->take_new().empty()) << "handed out once";
    (*store)->set("settings", 1);
    ASSERT_TRUE((*store)->save().ok()) << "saving works again";
    EXPECT_EQ(kept_beside(path), std::vector<std::string>{content});
  }
}

// A value its reader refuses: the file is copied aside once as it was, the value leaves the file,
// and the other keys stay.
TEST(StoreFile, value_of_the_wrong_shape_is_copied_aside_once_and_removed) {
  vl::test::TempDir dir;
  auto damaged = std::make_shared<vl::DamagedFiles>();
  vl::StoreFiles stores(damaged);
  const auto path = dir / "vantiro.json";
  const std::string original = R"({"enabled":"on","model":3,"kept":true})";
  std::ofstream(path) << original;
  auto as_bool = [](const json& v) -> vl::Result<bool> {
    if (!v.is_boolean()) return vl::fail("not a boolean");
    return v.get<bool>();
  };
  {
    auto store = stores.open(path);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ((*store)->read<bool>("kept", as_bool), true);
    EXPECT_EQ((*store)->read<bool>("enabled", as_bool), std::nullopt);
    EXPECT_EQ((*store)->read<bool>("enabled", as_bool), std::nullopt) << "gone, not set aside again";
    EXPECT_EQ((*store)->read<bool>("absent", as_bool), std::nullopt);
  }
  auto again = stores.open(path);  // a new instance, as after the last holder let go
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->read<bool>("model", as_bool), std::nullopt);
  EXPECT_EQ(kept_beside(path), std::vector<std::string>{original}) << "one copy, as the file was";
  EXPECT_EQ(json::parse(*vl::fs::read_file(path)), json::parse(R"({"kept":true})"));
  auto told = damaged->take_new();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].reason.find("\"enabled\""), std::string::npos) << told[0].reason;
}

TEST(StoreFile, empty_file_or_a_folder_in_its_place_is_set_aside_reported_and_opens_empty) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "0 bytes");
    vl::test::TempDir dir;
    auto damaged = std::make_shared<vl::DamagedFiles>();
    vl::StoreFiles stores(damaged);
    const auto path = dir / "onboarding-status.json";
    if (folder) fs::create_directories(path / "inside");
    else std::ofstream{path};
    {
      auto store = stores.open(path);
      ASSERT_TRUE(store.ok()) << store.error_text();
      EXPECT_FALSE((*store)->has("status"));
      (*store)->set("status", 1);
      ASSERT_TRUE((*store)->save().ok()) << "saving works again";
    }
    auto told = damaged->take_new();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].reason, folder ? "a folder is in its place" : "the file was empty (0 bytes)");
    EXPECT_EQ(fs::is_directory(told[0].kept_as / "inside"), folder);
    EXPECT_EQ(json::parse(*vl::fs::read_file(path)), json::parse(R"({"status":1})"));
  }
}

TEST(StoreFile, reload_drops_unsaved_changes_and_keeps_memory_when_file_went_bad) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  const auto path = dir / "vantiro_credentials.json";
  std::ofstream(path) << R"({"user_id": "u1"})";
  auto store = stores.open(path);
  ASSERT_TRUE(store.ok()) << store.error_text();
  (*store)->set("user_id", "changed");
  (*store)->clear();
  ASSERT_TRUE((*store)->reload().ok());
  EXPECT_EQ((*store)->get("user_id").value_or(json()), "u1");

  std::ofstream(path) << "garbage";
  auto refused = (*store)->reload();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error_text().find("it was kept as "), std::string::npos) << refused.error_text();
  EXPECT_EQ((*store)->get("user_id").value_or(json()), "u1");
  EXPECT_EQ(kept_beside(path), std::vector<std::string>{"garbage"});
}

TEST(StoreFile, failed_save_reports_the_error_and_keeps_the_value) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto store = stores.open(dir / "blocker" / "store.json");
  ASSERT_TRUE(store.ok()) << store.error_text();
  (*store)->set("key", 1);
  EXPECT_FALSE((*store)->save().ok());
  EXPECT_TRUE((*store)->has("key"));

  auto invalid = stores.open(dir / "utf8.json");
  ASSERT_TRUE(invalid.ok());
  (*invalid)->set("bad", std::string("\xff\xfe"));
  EXPECT_FALSE((*invalid)->save().ok());  // an exception must not escape
  EXPECT_FALSE(fs::exists(dir / "utf8.json"));
}

}  // namespace

namespace {

TEST(StoreFile, a_deeply_nested_value_is_written_compactly_and_read_back) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  const auto path = dir / "deep.json";
  json deep = 1;
  for (int i = 0; i < 127; ++i) deep = json::array({deep, "x"});
  {
    auto store = stores.open(path);
    ASSERT_TRUE(store.ok()) << store.error_text();
    (*store)->set("k", deep);
    ASSERT_TRUE((*store)->save().ok());
  }
  // Indented, it would take two spaces a level on each of its 381 lines.
  const auto text = *vl::fs::read_file(path);
  EXPECT_EQ(text, json({{"k", deep}}).dump() + "\n");
  vl::StoreFiles fresh;
  auto again = fresh.open(path);
  ASSERT_TRUE(again.ok()) << again.error_text();
  EXPECT_EQ((*again)->get("k").value_or(json()), deep);
}

}  // namespace
