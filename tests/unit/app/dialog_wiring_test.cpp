// A path the person picks in the desktop's dialog becomes theirs to write (the save dialog's
// export) and to read, and nothing beside it does.
#include "app/dialog_wiring.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

#include "app/file_access.hpp"
#include "app/handlers/database_commands.hpp"
#include "app/handlers/file_commands.hpp"
#include "shell/main_loop.hpp"
#include "support/test_env.hpp"

namespace vl::app {
namespace {

namespace fsys = std::filesystem;

TEST(DialogWiring, a_picked_path_is_allowed_alone) {
  test::TempDir dir;
  const fsys::path saved = dir / "exports" / "Weekly sync.md";
  const fsys::path opened = dir / "old" / "meeting_minutes.db";
  // One entry per chooser, used in order: a path to save, an empty list for a cancelled dialog, a
  // path to open.
  std::vector<std::vector<std::string>> answers = {{saved.string()}, {}, {opened.string()}};

  shell::HeadlessLoop loop;
  std::promise<std::thread::id> main_id;
  // The loop needs its own thread, because the test thread waits for each dialog's answer while
  // the loop runs the posted work.
  std::jthread main([&] {
    main_id.set_value(std::this_thread::get_id());
    loop.run();
  });
  // Declared after the thread so that it is destroyed first: the loop is told to quit before the
  // jthread joins. Without it, a failed ASSERT that returns early would wait forever on a running
  // loop.
  struct Quit {
    shell::HeadlessLoop& loop;
    ~Quit() { loop.quit(0); }
  } quit{loop};
  auto dialogs = shell::DesktopDialogs::make([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                                             [&](const shell::FileChooserOptions&, shell::FileChooserDone done) {
                                               // The answer is taken off the list before done runs,
                                               // so the next chooser sees the next entry.
                                               auto answer = answers.front();
                                               answers.erase(answers.begin());
                                               done(std::move(answer));
                                             },
                                             main_id.get_future().get());
  Assembly assembly;
  assembly.files = std::make_shared<FileAccess>();
  shell::App app;
  connect_dialogs(assembly, app, dialogs);

  auto chosen = assembly.dialogs("save", nlohmann::json::object());
  ASSERT_TRUE(chosen) << chosen.error_text();
  EXPECT_EQ(*chosen, saved.string());
  EXPECT_TRUE(write_bytes(*assembly.files, saved, "# Weekly sync", "Failed to write file: ").ok());
  // The grant covers the picked file, not its folder: a sibling in exports is still refused.
  EXPECT_FALSE(assembly.files->check(dir / "exports" / "other.md").ok());
  // The empty second answer gives a successful null result, not an error.
  auto cancelled = assembly.dialogs("save", nlohmann::json::object());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());

  // The open dialog is reached through the app's state, where connect_dialogs has put it, and its
  // pick lands in the same FileAccess.
  auto picked = app.try_state<database::FileDialogs>()->open_file({"Database Files", {"db"}});
  ASSERT_TRUE(picked);
  EXPECT_TRUE(assembly.files->chosen(opened));
  EXPECT_FALSE(assembly.files->chosen(dir / "old" / "other.db"));
  dialogs->close();
}

}  // namespace
}  // namespace vl::app
