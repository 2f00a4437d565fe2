/*
 * Checks the plain data side of the model list, without a manager or a disk: how records and
 * statuses become JSON, which of them a listing shows, which model is preferred and how the size
 * limits are worked out. The tests fill records or a table by hand and pass them to the free
 * functions.
 */
#include <gtest/gtest.h>

#include "builtin_models/model_info.hpp"

namespace vl::builtin_models {
namespace {

using Kind = BuiltinModelStatus::Kind;

BuiltinModelInfo record(const std::string& name, BuiltinModelStatus status) {
  BuiltinModelInfo info;
  info.name = name;
  info.display_name = name;
  info.status = std::move(status);
  info.path = "/models/" + name;
  return info;
}

TEST(BuiltinRecords, serialise_with_their_keys_in_field_order) {
  auto info = record("gemma4:e4b", BuiltinModelStatus::error("Failed to read metadata: Permission denied"));
  info.size_mb = 4216;
  info.context_size = 65536;
  auto j = info_to_json(info);
  ASSERT_TRUE(j) << j.error_text();
  // The comparison is on the dumped text, so the order of the keys counts, and empty fields must
  // appear as empty strings instead of being left out.
  EXPECT_EQ(j->dump(),
            R"({"name":"gemma4:e4b","display_name":"gemma4:e4b","status":{"type":"error","Error":"Failed to read metadata: Permission denied"},"path":"/models/gemma4:e4b","size_mb":4216,"context_size":65536,"description":"","gguf_file":""})");
  EXPECT_EQ(status_to_json(BuiltinModelStatus::downloading(37)).dump(), R"({"type":"downloading","progress":37})");
  EXPECT_EQ(status_to_json(BuiltinModelStatus::corrupted(3793, 3794)).dump(),
            R"({"type":"corrupted","file_size":3793,"expected_min_size":3794})");
  EXPECT_EQ(status_to_json(BuiltinModelStatus::not_downloaded()).dump(), R"({"type":"not_downloaded"})");

  auto bad = record("orphan:x.gguf", BuiltinModelStatus::available());
  // The byte 0xFF cannot occur in UTF-8, and the JSON library by default throws when it dumps such
  // a string. One odd file name must not cost the whole listing.
  bad.path = std::string("/models/\xff.gguf");
  auto shown = infos_to_json({info, bad});
  ASSERT_TRUE(shown) << "a path that is not UTF-8 is shown, not a failed listing: " << shown.error_text();
  EXPECT_EQ((*shown)[1]["path"], "/models/\uFFFD.gguf");
}

TEST(BuiltinRecords, listing_hides_legacy_models_until_they_are_on_disk) {
  ModelTable table;
  EXPECT_TRUE(listed_catalogue_models(builtin_model_catalog(), table).empty());
  EXPECT_TRUE(collect_orphan_models(table).empty());
  for (const char* name : {"gemma4:e4b", "gemma4:e2b", "gemma4:12b", "gemma3:1b"})
    table[name] = record(name, BuiltinModelStatus::not_downloaded());
  table["gemma3:4b"] = record("gemma3:4b", BuiltinModelStatus::corrupted(1, 2136));
  table["orphan:a.gguf"] = record("orphan:a.gguf", BuiltinModelStatus::available());
  std::vector<std::string> names;
  for (const auto& info : listed_catalogue_models(builtin_model_catalog(), table)) names.push_back(info.name);
  // gemma3:1b is missing because it is not downloaded, while the damaged gemma3:4b is shown
  // because a file is there. The orphan is left to collect_orphan_models.
  EXPECT_EQ(names, (std::vector<std::string>{"gemma4:e4b", "gemma4:e2b", "gemma4:12b", "gemma3:4b"}));
  ASSERT_EQ(collect_orphan_models(table).size(), 1U);
}

TEST(BuiltinRecords, the_preferred_model_ranks_by_name_and_later_wins_ties) {
  const auto available = BuiltinModelStatus::available();
  auto pick = [](std::vector<BuiltinModelInfo> list) {
    auto chosen = pick_preferred_builtin_model(list);
    return chosen ? chosen->name : std::string("none");
  };
  // The winner stands in the middle, so the name decides before the position does. In the next
  // case both names rank alike and the later one wins.
  EXPECT_EQ(pick({record("gemma3:1b", available), record("gemma4:e2b", available), record("gemma3:4b", available)}),
            "gemma4:e2b");
  EXPECT_EQ(pick({record("gemma4:12b", available), record("orphan:z.gguf", available)}), "orphan:z.gguf");
  EXPECT_EQ(pick({record("gemma4:e4b", BuiltinModelStatus::downloading(50)), record("gemma3:1b", BuiltinModelStatus::corrupted(1, 2))}),
            "none");
}

TEST(BuiltinRecords, size_bands_truncate_both_limits) {
  // The limits are 0.9 and 1.1 times the size with the fraction cut off: 4216 gives 3794.4 and
  // 4637.6, so 3794 and 4637. Rounding would make the upper limit 4638.
  EXPECT_EQ(size_band(4216).min_mb, 3794U);
  EXPECT_EQ(size_band(4216).max_mb, 4637U);
  EXPECT_EQ(size_band(2620).max_mb, 2882U) << "2620 x 1.1 is a hair above 2882";
  EXPECT_EQ(size_band(1019).min_mb, 917U);
  EXPECT_EQ(size_band(1019).max_mb, 1120U);
}

}  // namespace
}  // namespace vl::builtin_models
