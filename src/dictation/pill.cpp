/*
 * Creates, places, shows and hides the overlay window. The public operations post lambdas to the
 * main thread, where the window is looked up by its label in the App, so the App's registry and
 * not this object holds it. The mutex guards just the opener and the page address, which
 * connect_desktop must supply before a window can be built.
 */
#include "dictation/pill.hpp"

#include <cmath>

#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::dictation {
namespace {

constexpr const char* kTarget = "app_lib::dictation::pill";
constexpr double kBottomMargin = 96;

void place(shell::Window& window, int w, int h) {
  auto monitor = window.current_monitor();
  // Two cases leave the window where it is: the query failed, or it named no monitor.
  if (!monitor || !*monitor) return;
  const PillPosition at = dictation_pill_position(**monitor, w, h);
  (void)window.set_position(at.x, at.y);
}

}  // namespace

shell::WebviewOptions dictation_pill_window_options(std::string url) {
  shell::WebviewOptions options;
  options.label = kPillLabel;
  options.title = "Dictation";
  options.width = kCompactWidth;
  options.height = kCompactHeight;
  options.url = std::move(url);
  // Built hidden and without focus, so that creating it early shows nothing and takes no
  // keystrokes from the user's application.
  options.visible = false;
  options.decorations = false;
  options.transparent = true;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.resizable = false;
  options.focused = false;
  return options;
}

PillPosition dictation_pill_position(const shell::MonitorArea& m, int w, int h) {
  // The monitor area is in physical pixels and is divided by the scale; a scale of zero or less
  // counts as 1. For 3840 × 2160 at the origin with scale 2, the compact pill gets x = (1920 -
  // 520) / 2 = 700 and y = 1080 - 190 - 96 = 794.
  const double s = m.scale > 0 ? m.scale : 1.0;
  const double left = m.x / s + (m.width / s - w) / 2;
  const double top = m.y / s + m.height / s - h - kBottomMargin;
  return {static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top))};
}

void DictationPill::connect_desktop(PillWindowOpener open_window, std::string page_url) {
  std::lock_guard lock(mutex_);
  open_window_ = std::move(open_window);
  page_url_ = std::move(page_url);
}

Status DictationPill::prepare_dictation_pill_window(shell::App& app) {
  log::debug(kTarget, "Dictation: creating the pill window");
  PillWindowOpener open;
  std::string url;
  {
    // The lock covers only the copies, so the opener runs without it.
    std::lock_guard lock(mutex_);
    open = open_window_;
    url = page_url_;
  }
  if (!open) return fail("there is no display for the overlay window");
  auto window = open(dictation_pill_window_options(std::move(url)));
  if (!window) return window.error();
  // The opener can succeed and still hand back a null pointer, which must not reach the App.
  if (!*window) return fail("the desktop made no window");
  app.add_window(*window);
  return ok();
}

void DictationPill::prepare_dictation_pill(shell::App& app) {
  app.post_to_main([self = shared_from_this(), &app] {
    // Tested inside the posted work: of two queued calls, the second finds the window the first
    // one registered.
    if (app.window(kPillLabel)) return;
    if (auto made = self->prepare_dictation_pill_window(app); !made)
      log::warn(kTarget, "Dictation: could not prepare the pill window: {}", made.error_text());
    else
      log::debug(kTarget, "Dictation: pill window prepared");
  });
}

std::shared_ptr<shell::Window> DictationPill::window_or_create(shell::App& app) {
  if (auto window = app.window(kPillLabel)) return window;
  if (auto made = prepare_dictation_pill_window(app); !made) {
    log::warn(kTarget, "Dictation: could not create the pill window: {}", made.error_text());
    return nullptr;
  }
  // Looked up again because the build step returns only a status; add_window has registered the
  // window by then.
  return app.window(kPillLabel);
}

void DictationPill::ensure_visible_on_main(shell::App& app) {
  auto pill = window_or_create(app);
  if (!pill) return;
  auto main = app.window("main");
  // Read before the pill is shown, since showing it may change the answer.
  const bool main_visible = main && main->is_visible();
  (void)pill->set_size(kCompactWidth, kCompactHeight);
  place(*pill, kCompactWidth, kCompactHeight);
  if (auto shown = pill->show(); !shown) log::warn(kTarget, "Dictation: could not show the pill: {}", shown.error_text());
  (void)pill->set_ignore_cursor_events(true);
  // Showing a window of the program may bring the others along on some desktops.
  if (!main_visible)
    if (auto now = app.window("main")) (void)now->hide();
}

void DictationPill::ensure_dictation_pill_visible(shell::App& app) {
  app.post_to_main([self = shared_from_this(), &app] { self->ensure_visible_on_main(app); });
}

void DictationPill::show_dictation_pill(shell::App& app) {
  app.post_to_main([self = shared_from_this(), &app] {
    self->ensure_visible_on_main(app);
    auto pill = app.window(kPillLabel);
    if (!pill) return;
    (void)pill->set_size(kCardWidth, kCardHeight);
    // The position depends on the size, so it is computed again for the card: on a 1920 × 1080
    // monitor at scale 1 the left edge moves from 700 to 780 and the top from 794 to 724.
    place(*pill, kCardWidth, kCardHeight);
    (void)pill->set_ignore_cursor_events(false);
  });
}

void DictationPill::hide_dictation_pill(shell::App& app) {
  // Captures only the App, as no member of the pill is used.
  app.post_to_main([&app] {
    auto pill = app.window(kPillLabel);
    if (!pill) return;
    if (auto hidden = pill->hide(); !hidden) log::warn(kTarget, "Dictation: could not hide the pill: {}", hidden.error_text());
  });
}

void DictationPill::compact_dictation_pill(shell::App& app) {
  app.post_to_main([&app] {
    auto pill = app.window(kPillLabel);
    if (!pill) return;
    (void)pill->set_size(kCompactWidth, kCompactHeight);
    place(*pill, kCompactWidth, kCompactHeight);
  });
}

}  // namespace vl::dictation
