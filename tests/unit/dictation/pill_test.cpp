/*
 * Drives the dictation overlay through a fake window and compares the exact list of calls that
 * window receives. PillRig connects a DictationPill to an opener that builds a PillFakeWindow on
 * the rig's monitor, so a test sets the monitor or the opener's failure first and then calls the
 * pill. The pill's window is registered with the application handle, and the tests read back its
 * recorded calls, the count of openings and the captured log. The window options and the placement
 * arithmetic are checked on their own, without a window.
 */
#include "dictation/pill.hpp"

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "support/log_capture.hpp"

namespace vl::dictation {
namespace {

// A window that records what the overlay does to it, on a monitor the test chooses.
class PillFakeWindow : public shell::Window {
 public:
  PillFakeWindow(std::string label, std::optional<shell::MonitorArea> monitor) : label_(std::move(label)), monitor_(monitor) {}
  const std::string& label() const override { return label_; }
  bool is_visible() const override { return visible; }
  Status show() override { return note("show", [&] { visible = true; }); }
  Status hide() override { return note("hide", [&] { visible = false; }); }
  Status unminimize() override { return note("unminimize"); }
  Status set_focus() override { return note("set_focus"); }
  Status eval(std::string_view) override { return note("eval"); }
  Status close() override { return note("close"); }
  Status set_size(int w, int h) override { return note("size " + std::to_string(w) + "x" + std::to_string(h)); }
  Status set_position(int x, int y) override { return note("at " + std::to_string(x) + "," + std::to_string(y)); }
  Result<std::optional<shell::MonitorArea>> current_monitor() const override { return monitor_; }
  Status set_ignore_cursor_events(bool ignore) override { return note(ignore ? "clicks pass" : "clicks taken"); }

  bool visible = false;
  std::vector<std::string> calls;
  // Holds the full recorded text of the call that should fail, arguments included: "show" or "size
  // 520x190".
  std::string failing;

 private:
  // The call is recorded before the failure check, so a failing call still appears in calls; its
  // effect is skipped, so a failed show leaves visible as it was.
  Status note(const std::string& call, const std::function<void()>& apply = [] {}) {
    calls.push_back(call);
    if (call == failing) return fail(call + " failed");
    apply();
    return ok();
  }
  std::string label_;
  std::optional<shell::MonitorArea> monitor_;
};

struct PillRig {
  shell::App app;
  std::shared_ptr<DictationPill> pill = std::make_shared<DictationPill>();
  std::shared_ptr<PillFakeWindow> window;
  std::optional<shell::MonitorArea> monitor = shell::MonitorArea{0, 0, 1920, 1080, 1.0};
  int opened = 0;
  std::string last_url;
  bool opener_fails = false;

  // The opener captures this rig by address, so the rig must stay where it was built. The monitor
  // and the failure flag are read when a window is opened: changing them later does not touch a
  // window that exists.
  PillRig() {
    pill->connect_desktop(
        [this](const shell::WebviewOptions& options) -> Result<std::shared_ptr<shell::Window>> {
          if (opener_fails) return fail("the display went away");
          ++opened;
          last_url = options.url;
          window = std::make_shared<PillFakeWindow>(options.label, monitor);
          return std::shared_ptr<shell::Window>(window);
        },
        "http://127.0.0.1:1/dictation-pill.html#token=t");
  }
};

TEST(DictationPill, the_window_is_built_hidden_as_a_non_focusing_overlay) {
  const auto o = dictation_pill_window_options("http://127.0.0.1:9/dictation-pill.html#token=x");
  EXPECT_EQ(o.label, "dictation-pill");
  EXPECT_EQ(o.title, "Dictation");
  EXPECT_EQ(o.width, 520);
  EXPECT_EQ(o.height, 190);
  EXPECT_FALSE(o.visible);
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.transparent);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.skip_taskbar);
  EXPECT_FALSE(o.resizable);
  EXPECT_FALSE(o.focused);
}

TEST(DictationPill, placement_is_centred_96_logical_pixels_above_the_monitor_bottom) {
  struct Case {
    shell::MonitorArea monitor;
    int w, h;
    PillPosition at;
  };
  // Positions are logical pixels: the monitor's origin and size are divided by its scale before
  // the overlay is centred. For the last row, 3840/2 + (2560/2 - 520)/2 = 1920 + 380 = 2300, and
  // 200/2 + 1440/2 - 190 - 96 = 534.
  const Case cases[] = {
      {{0, 0, 1920, 1080, 1.0}, 520, 190, {700, 794}},
      {{0, 0, 2880, 1620, 1.5}, 520, 190, {700, 794}},
      {{1920, 0, 1280, 800, 1.0}, 360, 260, {2380, 444}},
      {{3840, 200, 2560, 1440, 2.0}, 520, 190, {2300, 534}},
  };
  for (const auto& c : cases) {
    const PillPosition at = dictation_pill_position(c.monitor, c.w, c.h);
    EXPECT_EQ(at.x, c.at.x) << c.monitor.x << "," << c.monitor.scale;
    EXPECT_EQ(at.y, c.at.y) << c.monitor.x << "," << c.monitor.scale;
  }
}

TEST(DictationPill, compact_then_card_then_compact_again_keeps_the_card_clickable) {
  PillRig r;
  r.pill->ensure_dictation_pill_visible(r.app);  // missing: made on demand
  ASSERT_EQ(r.opened, 1);
  EXPECT_EQ(r.last_url, "http://127.0.0.1:1/dictation-pill.html#token=t");
  EXPECT_EQ(r.app.window("dictation-pill"), r.window);
  EXPECT_EQ(r.window->calls, (std::vector<std::string>{"size 520x190", "at 700,794", "show", "clicks pass"}));
  EXPECT_TRUE(r.window->visible);

  r.window->calls.clear();
  // The card is reached through the compact steps, then takes its own size and place: (1920 -
  // 360)/2 = 780 and 1080 - 260 - 96 = 724.
  r.pill->show_dictation_pill(r.app);
  EXPECT_EQ(r.window->calls, (std::vector<std::string>{"size 520x190", "at 700,794", "show", "clicks pass",
                                                       "size 360x260", "at 780,724", "clicks taken"}));
  // A partial text brings back the compact size and place, and the card stays clickable.
  r.window->calls.clear();
  r.pill->compact_dictation_pill(r.app);
  EXPECT_EQ(r.window->calls, (std::vector<std::string>{"size 520x190", "at 700,794"}));

  r.window->calls.clear();
  r.pill->hide_dictation_pill(r.app);
  EXPECT_EQ(r.window->calls, (std::vector<std::string>{"hide"}));
  EXPECT_EQ(r.opened, 1) << "the window is kept, never made twice";
  r.pill->prepare_dictation_pill(r.app);
  EXPECT_EQ(r.opened, 1);
}

TEST(DictationPill, a_hidden_main_window_stays_hidden_and_a_visible_one_is_left_alone) {
  for (bool main_visible : {false, true}) {
    PillRig r;
    auto main = std::make_shared<PillFakeWindow>("main", r.monitor);
    main->visible = main_visible;
    r.app.add_window(main);
    r.pill->ensure_dictation_pill_visible(r.app);
    EXPECT_EQ(main->visible, main_visible);
    // A main window that was hidden gets one hide call although it is hidden already; a visible
    // one gets no call at all.
    EXPECT_EQ(main->calls, main_visible ? std::vector<std::string>{} : std::vector<std::string>{"hide"});
  }
}

TEST(DictationPill, without_a_window_nothing_is_shown_and_the_failures_are_told) {
  test::LogCapture log("debug");
  PillRig r;
  r.opener_fails = true;
  r.pill->prepare_dictation_pill(r.app);
  // Preparing and showing both try to open a window and log the failure in different words; hiding
  // and compacting find no window and must cope without one.
  r.pill->show_dictation_pill(r.app);
  r.pill->hide_dictation_pill(r.app);
  r.pill->compact_dictation_pill(r.app);
  EXPECT_FALSE(r.app.window("dictation-pill"));
  EXPECT_TRUE(log.has("app_lib::dictation::pill|Dictation: could not prepare the pill window: the display went away"));
  EXPECT_TRUE(log.has("app_lib::dictation::pill|Dictation: could not create the pill window: the display went away"));

  // A window that will not show: the rest still runs. An unknown monitor keeps the position.
  r.opener_fails = false;
  // Set before the window is opened, because the fake copies its monitor when it is built. Without
  // a monitor there is nothing to centre on, so the expected calls hold a size but no position.
  r.monitor = std::nullopt;
  ASSERT_TRUE(r.pill->prepare_dictation_pill_window(r.app));
  r.window->failing = "show";
  r.pill->ensure_dictation_pill_visible(r.app);
  EXPECT_EQ(r.window->calls, (std::vector<std::string>{"size 520x190", "show", "clicks pass"}));
  EXPECT_TRUE(log.has("app_lib::dictation::pill|Dictation: could not show the pill: show failed"));
  r.window->failing = "hide";
  r.pill->hide_dictation_pill(r.app);
  EXPECT_TRUE(log.has("app_lib::dictation::pill|Dictation: could not hide the pill: hide failed"));

  // No desktop at all, as in a run without a display.
  shell::App app;
  // connect_desktop is not called on this pill, so it has no opener, and preparing returns an
  // error instead of a window.
  auto headless = std::make_shared<DictationPill>();
  auto made = headless->prepare_dictation_pill_window(app);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error_text(), "there is no display for the overlay window");
}

}  // namespace
}  // namespace vl::dictation
