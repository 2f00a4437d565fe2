#pragma once
// Putting a take's text where the user wants it: on the clipboard and, when automatic insertion
// is on, pasted into the window that had the focus; paste-last; the language a take is
// transcribed in. The desktop is reached through two small interfaces, so that the delivery
// logic runs without a display; inject_x11.hpp gives the X11 ones.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/native.hpp"
#include "dictation/settings.hpp"
#include "dictation/state.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"

namespace vl::dictation {

// How a text reached the user.
enum class DictationDelivery {
  // The paste chord went to the target window.
  pasted,
  // autoInsert is off: the text is only on the clipboard.
  copied,
  // autoInsert is on but nothing was typed (window gone, ours, or another one in front); the
  // text is on the clipboard for the user to paste.
  manual,
};
const char* delivery_name(DictationDelivery delivery);

inline constexpr const char* kNothingToPaste = "Nothing to paste yet. Dictate something first.";

// The system clipboard as text. Safe from any thread.
class DesktopClipboard {
 public:
  virtual ~DesktopClipboard() = default;
  // The clipboard's text; an error when it holds none (empty, an image) or cannot be read.
  virtual Result<std::string> read_text() = 0;
  // Makes `text` the clipboard's content and gives the change number of that write.
  virtual Result<std::uint64_t> write_text(std::string text) = 0;
  // The number of the latest change: every write here and every copy by another program.
  virtual std::uint64_t sequence() const = 0;
  // Waits until some program has read the text of change `sequence`, or until a later change,
  // or `deadline`. True when the text was read.
  virtual bool wait_read(std::uint64_t sequence, rt::Clock::TimePoint deadline, const rt::CancelToken& cancel) = 0;
};

// The paste chord into a window. Safe from any thread; the work runs on the desktop's own thread.
class PasteKeys {
 public:
  virtual ~PasteKeys() = default;
  // True when the chord (paste_chord_for's) was handed to the system aimed at the target; false
  // when the target is gone, belongs to this process, another program is in front, the target
  // could not be brought to the front, or Shift+Insert would not paste the clipboard's text; an
  // error when the system took fewer key events than were built, or the desktop's thread is gone
  // ("channel closed").
  virtual Result<bool> send_paste_keystroke(const PasteTarget& target) = 0;
};

// True when the window class (or the program's name, trailing ".exe" and ".EXE" taken off) names
// a terminal, whose paste chord paste_chord_for gives. Whole strings, ASCII case ignored.
bool is_terminal_window(std::string_view window_class, std::string_view app_name);

// The keys that paste into a window.
enum class PasteChord {
  ctrl_v,
  ctrl_shift_v,
  // Pastes PRIMARY: the desktop holds the text there as well for the paste.
  shift_insert,
};
// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert".
const char* chord_name(PasteChord chord);

// Shift+Insert for the xterm family (WM_CLASS class "XTerm" or "UXTerm", ASCII case ignored),
// whose default bindings paste nothing on Ctrl+Shift+V; Ctrl+Shift+V for the other terminals
// (is_terminal_window of the class or of the name); Ctrl+V for every other window.
PasteChord paste_chord_for(std::string_view res_name, std::string_view res_class, std::string_view app_name);

// "auto" (byte for byte) gives the transcription language preference, or "auto" when none is
// set; any other setting is given unchanged.
std::string resolve_dictation_language(const DictationSettings& settings, const std::optional<std::string>& preference);

// What delivery and paste-last reach beyond the desktop; connected by the composition root.
struct InjectorHooks {
  // capture_foreground_app.
  std::function<PasteTarget()> foreground_app;
  // load_dictation_settings.
  std::function<DictationSettings()> load_settings;
  // The newest history entry's text; empty hook or nothing when there is none.
  std::function<std::optional<std::string>()> latest_history_text;
  // show_dictation_pill.
  std::function<void()> show_pill;
  // DICTATION_ACTIVE: a take is listening.
  std::function<bool()> take_listening;
};

struct InjectorTimings {
  // How long a restore waits for the target to read the dictated text before it puts the
  // earlier clipboard text back all the same.
  std::chrono::milliseconds restore_bound{4000};
};

class DictationInjector {
 public:
  DictationInjector(DictationStatusHub& hub, std::shared_ptr<DesktopClipboard> clipboard, std::shared_ptr<PasteKeys> keys,
                    InjectorHooks hooks,
                    rt::Clock& clock = rt::default_clock(), InjectorTimings timings = {});
  // stop().
  ~DictationInjector();
  DictationInjector(const DictationInjector&) = delete;
  DictationInjector& operator=(const DictationInjector&) = delete;

  // Writes `text` to the clipboard and, with autoInsert, pastes it into `target`. After a paste
  // the earlier clipboard text (kept unless keepClipboard) is put back on a thread of its own
  // once the target has read the dictated text, unless something else was copied meanwhile.
  // Errors: the clipboard's write error, or the keystroke's. Blocks the caller for the paste.
  Result<DictationDelivery> deliver_dictation_text(const std::string& text, const PasteTarget& target,
                                                   const DictationSettings& settings);

  // Delivers the last text of this run (else the newest history entry) into the window in front
  // now. Does nothing while a take listens or finishes, or while the toggle lock is held.
  // Reports through the hub; never fails outward.
  void paste_last_dictation_result();

  // LAST_DICTATION_RESULT: set by the finishing of every take with a text.
  void set_last_result(std::string text);
  std::optional<std::string> last_result() const;

  // Restores that have not ended yet.
  int pending_restores() const { return restores_running_.load(); }
  // Cancels the pending restores (nothing more is written) and joins them. Idempotent.
  void stop();

  const InjectorHooks& hooks() const { return hooks_; }
  // The clipboard the deliveries write to, for a plain copy.
  DesktopClipboard& clipboard() const { return *clipboard_; }

 private:
  void restore_clipboard_after_paste(std::string saved, std::uint64_t sequence);

  DictationStatusHub& hub_;
  std::shared_ptr<DesktopClipboard> clipboard_;
  std::shared_ptr<PasteKeys> keys_;
  InjectorHooks hooks_;
  rt::Clock& clock_;
  InjectorTimings timings_;
  mutable std::mutex last_mutex_;
  std::optional<std::string> last_;
  rt::CancelToken stop_;
  std::atomic<int> restores_running_{0};
  rt::ThreadGroup restores_;
};

}  // namespace vl::dictation
