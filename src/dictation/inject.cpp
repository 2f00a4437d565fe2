/*
 * Delivers dictated text: it goes onto the clipboard first, then the paste chord goes to the
 * target window, and the earlier clipboard text comes back on a separate thread. The change number
 * given by the clipboard write ties these steps together: the restore waits for a read of that
 * change and gives up once a newer one has appeared. Paste-last sends the stored result, or else
 * the newest history entry, down the same path. The stored result has its own mutex, and one
 * cancel token ends the waiting restores. The free functions work out chord, language and names
 * without touching the desktop.
 */
#include "dictation/inject.hpp"

#include <array>

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

// X11 window classes (WM_CLASS name or class) of terminals.
constexpr std::array<std::string_view, 44> kTerminalClasses = {
    "xterm",          "uxterm",        "gnome-terminal",         "gnome-terminal-server", "konsole",
    "xfce4-terminal", "mate-terminal", "lxterminal",             "qterminal",             "terminator",
    "tilix",          "guake",         "tilda",                  "yakuake",               "sakura",
    "terminology",    "urxvt",         "rxvt",                   "st",                    "st-256color",
    "alacritty",      "kitty",         "foot",                   "footclient",            "wezterm",
    "org.wezfurlong.wezterm",          "hyper",                  "tabby",                 "putty",
    "mintty",         "kgx",           "org.gnome.console",      "ptyxis",                "org.gnome.ptyxis",
    "blackbox",       "com.raggesilver.blackbox",                "cool-retro-term",       "contour",
    "termite",        "deepin-terminal",                         "io.elementary.terminal", "roxterm",
    "eterm",          "x-terminal-emulator",
};
// Programs whose windows carry no terminal class of their own.
constexpr std::array<std::string_view, 7> kTerminalApps = {"rio", "wave", "tabby", "hyper", "termius", "wezterm-gui",
                                                           "warp-terminal"};

// Window classes of xterm and its UTF-8 launcher.
constexpr std::array<std::string_view, 2> kXtermClasses = {"xterm", "uxterm"};

// The lower-case loop runs first: "rio.exe.exe" becomes "rio", while "rio.exe.EXE" ends as
// "rio.exe". A mixed-case ".Exe" stays. The result is a view into the argument and lives no longer
// than it.
std::string_view strip_exe(std::string_view name) {
  while (name.ends_with(".exe")) name.remove_suffix(4);
  while (name.ends_with(".EXE")) name.remove_suffix(4);
  return name;
}

template <std::size_t N>
bool matches_any(std::string_view value, const std::array<std::string_view, N>& table) {
  // Only the value is lowered, so table entries have to be written in lower case to match.
  const std::string lowered = text::ascii_lower(value);
  for (std::string_view entry : table)
    if (lowered == entry) return true;
  return false;
}

}  // namespace

const char* delivery_name(DictationDelivery delivery) {
  switch (delivery) {
    case DictationDelivery::pasted: return "pasted";
    case DictationDelivery::copied: return "copied";
    case DictationDelivery::manual: return "manual";
  }
  return "manual";
}

bool is_terminal_window(std::string_view window_class, std::string_view app_name) {
  // An empty or unknown class leaves the decision to the program's name: class "Foo" with program
  // "rio.exe" still counts as a terminal.
  if (!window_class.empty() && matches_any(window_class, kTerminalClasses)) return true;
  return matches_any(strip_exe(app_name), kTerminalApps);
}

const char* chord_name(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrl_v: return "Ctrl+V";
    case PasteChord::ctrl_shift_v: return "Ctrl+Shift+V";
    case PasteChord::shift_insert: return "Shift+Insert";
  }
  return "Ctrl+V";
}

PasteChord paste_chord_for(std::string_view res_name, std::string_view res_class, std::string_view app_name) {
  // The xterm classes are in the terminal table too, so this test has to come before the next one.
  // Only the class counts here: name "xterm" with class "Foo" falls through to Ctrl+Shift+V.
  if (!res_class.empty() && matches_any(res_class, kXtermClasses)) return PasteChord::shift_insert;
  if (is_terminal_window(res_class, app_name) || is_terminal_window(res_name, app_name)) return PasteChord::ctrl_shift_v;
  return PasteChord::ctrl_v;
}

std::string resolve_dictation_language(const DictationSettings& settings, const std::optional<std::string>& preference) {
  // A preference that is set but empty is handed on as an empty string.
  if (settings.language == "auto") return preference ? *preference : std::string("auto");
  return settings.language;
}

// The hub and the clock are held by reference and must outlive this object. Hooks may be empty, as
// each is tested before its call.
DictationInjector::DictationInjector(DictationStatusHub& hub, std::shared_ptr<DesktopClipboard> clipboard,
                                     std::shared_ptr<PasteKeys> keys, InjectorHooks hooks, rt::Clock& clock,
                                     InjectorTimings timings)
    : hub_(hub),
      clipboard_(std::move(clipboard)),
      keys_(std::move(keys)),
      hooks_(std::move(hooks)),
      clock_(clock),
      timings_(timings) {}

DictationInjector::~DictationInjector() { stop(); }

void DictationInjector::stop() {
  // Cancelling comes first so that a restore sitting in wait_read ends early; otherwise the join
  // could last as long as the restore bound.
  stop_.cancel();
  restores_.stop();
}

void DictationInjector::set_last_result(std::string text) {
  std::lock_guard lock(last_mutex_);
  last_ = std::move(text);
}

std::optional<std::string> DictationInjector::last_result() const {
  std::lock_guard lock(last_mutex_);
  return last_;
}

Result<DictationDelivery> DictationInjector::deliver_dictation_text(const std::string& text, const PasteTarget& target,
                                                                    const DictationSettings& settings) {
  // The earlier text has to be read before the write below replaces it.
  std::optional<std::string> saved;
  if (!settings.keepClipboard) {
    // No text (empty, an image) or a failed read saves nothing; the delivery goes on.
    if (auto before = clipboard_->read_text(); before && !before->empty()) saved = std::move(*before);
  }
  auto written = clipboard_->write_text(text);
  // Stopping here keeps the chord from pasting whatever the clipboard held before.
  if (!written) return written.error();
  if (!settings.autoInsert) return DictationDelivery::copied;

  auto pasted = keys_->send_paste_keystroke(target);
  // On an error or a false result the saved text is dropped and the dictated text stays on the
  // clipboard, so the user can still paste it by hand.
  if (!pasted) return pasted.error();
  if (!*pasted) return DictationDelivery::manual;
  if (saved) restore_clipboard_after_paste(std::move(*saved), *written);
  return DictationDelivery::pasted;
}

void DictationInjector::restore_clipboard_after_paste(std::string saved, std::uint64_t sequence) {
  if (stop_.is_cancelled()) return;
  // Counted before the thread starts, so pending_restores() includes a restore that has not run
  // yet. The guard inside the thread takes it off on every return path; the line after the start
  // does so when no thread came up.
  restores_running_.fetch_add(1);
  const bool started = restores_.start([this, saved = std::move(saved), sequence] {
    struct Running {
      std::atomic<int>& count;
      ~Running() { count.fetch_sub(1); }
    } running{restores_running_};
    // The earlier text goes back once the target has fetched the dictated one; a target that
    // never asks for it gets the longer bound.
    (void)clipboard_->wait_read(sequence, clock_.deadline_after(timings_.restore_bound), stop_);
    // wait_read also returns on cancellation, so the token is looked at again before anything is
    // written.
    if (stop_.is_cancelled()) return;
    // Anything copied since the dictated text stays.
    if (clipboard_->sequence() != sequence) return;
    (void)clipboard_->write_text(saved);
  });
  if (!started) restores_running_.fetch_sub(1);
}

void DictationInjector::paste_last_dictation_result() {
  if ((hooks_.take_listening && hooks_.take_listening()) || hub_.finishing.load()) return;
  // A busy lock means giving up, not waiting. Once taken, it is held to the end of the function
  // and so covers the whole delivery.
  std::unique_lock permit(hub_.toggle_lock, std::try_to_lock);
  if (!permit.owns_lock()) return;

  std::optional<std::string> text = last_result();
  // History is asked only when no result was stored. A stored empty text does not fall back to it
  // and is reported as nothing to paste.
  if (!text && hooks_.latest_history_text) text = hooks_.latest_history_text();
  if (!text || text->empty()) {
    hub_.emit_dictation_error(kNothingToPaste);
    return;
  }
  const PasteTarget target = hooks_.foreground_app ? hooks_.foreground_app() : PasteTarget{};
  const DictationSettings settings = hooks_.load_settings ? hooks_.load_settings() : DictationSettings{};
  auto delivery = deliver_dictation_text(*text, target, settings);
  if (!delivery) {
    hub_.emit_dictation_error(delivery.error_text());
    return;
  }
  // A paste is visible in the target window; the other two outcomes need the event and the pill to
  // tell the user where the text is.
  if (*delivery == DictationDelivery::pasted) return;
  hub_.dictation_status_event(
      nlohmann::json{{"delivery", delivery_name(*delivery)}, {"state", "result"}, {"text", *text}});
  if (hooks_.show_pill) hooks_.show_pill();
}

}  // namespace vl::dictation
