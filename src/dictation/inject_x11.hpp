#pragma once
// The clipboard and the paste chord on X11. One connection of its own, served by a thread of its
// own: it owns the CLIPBOARD selection while it holds a text and answers the programs that read
// it (TARGETS, TIMESTAMP, UTF-8 and Latin-1 text, long texts in INCR steps), and it brings a
// window back to the front and types the chord with XTest. For Shift+Insert it owns PRIMARY with
// the same text until the target has read it (or for at most a few seconds), then serves what
// PRIMARY held before, or gives PRIMARY up when nothing was selected.
#include <memory>

#include "dictation/inject.hpp"

namespace vl::dictation {

class X11Desktop final : public DesktopClipboard, public PasteKeys {
 public:
  // Connects to the display named by DISPLAY and starts the thread; an error without a display.
  static Result<std::shared_ptr<X11Desktop>> open();
  // stop().
  ~X11Desktop() override;

  Result<std::string> read_text() override;
  Result<std::uint64_t> write_text(std::string text) override;
  std::uint64_t sequence() const override;
  bool wait_read(std::uint64_t sequence, rt::Clock::TimePoint deadline, const rt::CancelToken& cancel) override;
  Result<bool> send_paste_keystroke(const PasteTarget& target) override;

  // Hands the text this program holds on the clipboard to a running clipboard manager (else it
  // goes with the program), then ends the thread; later calls fail with "channel closed".
  // Idempotent.
  void stop();

  struct Connection;

 private:
  explicit X11Desktop(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> x_;
};

// The desktop when there is no X11 display: every clipboard call fails with one text, and the
// paste never goes through.
class NoDesktop final : public DesktopClipboard, public PasteKeys {
 public:
  Result<std::string> read_text() override;
  Result<std::uint64_t> write_text(std::string text) override;
  std::uint64_t sequence() const override { return 0; }
  bool wait_read(std::uint64_t, rt::Clock::TimePoint, const rt::CancelToken&) override { return false; }
  Result<bool> send_paste_keystroke(const PasteTarget&) override { return false; }
};

inline constexpr const char* kNoClipboard = "The clipboard needs an X11 desktop session";

}  // namespace vl::dictation
