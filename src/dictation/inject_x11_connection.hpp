#pragma once
// The X11 desktop's connection, shared by its two halves: the thread and the selections it
// serves (inject_x11.cpp), and bringing a window back and typing the chord
// (inject_x11_paste.cpp). Everything runs on the connection's thread except call(),
// current_change() and what waiters read under `mutex`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "dictation/inject_x11.hpp"

#include <X11/Xlib.h>
#undef Status
#undef min
#undef max

namespace vl::dictation {

// How long the programs behind a selection or a window manager get to answer one request.
inline constexpr std::chrono::seconds kX11AnswerBound{2};
// How long PRIMARY stays lent to a paste that nobody reads before its earlier text goes back.
inline constexpr std::chrono::seconds kPrimaryLoanBound{4};

struct X11Desktop::Connection {
  using SteadyClock = std::chrono::steady_clock;

  Display* display = nullptr;
  ::Window window = None;
  int wake = -1;
  std::jthread thread;

  Atom clipboard = None, primary = None, targets = None, timestamp = None, utf8 = None, text_atom = None, text_plain = None,
       text_plain_utf8 = None, incr = None, stamp = None, incoming = None, net_active = None, net_wm_pid = None,
       net_check = None, manager = None, save_targets = None;

  // Jobs for the thread; the promise breaks ("channel closed") when it ends first.
  std::mutex jobs_mutex;
  std::deque<std::function<void()>> jobs;
  bool closed = false;

  // A selection this connection owns and serves; changed only on the thread.
  struct Held {
    std::string content;
    bool owned = false;
    Time owned_since = CurrentTime;
  };
  // CLIPBOARD, whose changes are counted for waiters under `mutex`.
  Held board;
  // PRIMARY, held only while a paste borrows it and with the text it gives back.
  Held primary_held;
  // What PRIMARY held before a paste took it (nothing: no owner or no text), the clipboard change
  // whose text it carries, and when it goes back unread.
  struct Loan {
    std::optional<std::string> earlier;
    std::uint64_t change = 0;
    SteadyClock::time_point until;
  };
  std::optional<Loan> loan;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t change = 0;
  std::uint64_t read_change = 0;

  // Answer of a conversion this connection asked for, and the last stamp seen.
  Atom converting = None;
  bool notify_seen = false;
  Atom notify_property = None;
  bool stamp_seen = false;
  Time stamp_time = CurrentTime;
  bool incoming_chunk = false;
  bool owner_silent = false;
  bool manager_done = false;

  // Long texts handed over in steps: one per reader window and property.
  struct Transfer {
    ::Window requestor;
    Atom selection;
    Atom property;
    Atom type;
    std::string data;
    std::size_t offset = 0;
    std::uint64_t change = 0;
    SteadyClock::time_point started;
  };
  std::vector<Transfer> transfers;
  std::size_t chunk = 0;

  ~Connection() {
    if (display) XCloseDisplay(display);
    if (wake >= 0) ::close(wake);
  }

  template <typename T>
  Result<T> call(std::function<Result<T>()> work) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto answer = promise->get_future();
    {
      std::lock_guard lock(jobs_mutex);
      if (closed) return fail("channel closed");
      jobs.emplace_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("channel closed");
    }
  }

  // The thread, its jobs and events, and the selection it serves.
  void run(std::stop_token stop);
  void run_jobs();
  void drain_events();
  // Serves the selection while it waits for `ready`, re-checking at least every 10 ms.
  bool pump_until(const std::function<bool()>& ready, SteadyClock::duration bound);
  void handle(const XEvent& event);
  void bump_change();
  void mark_read(std::uint64_t of_change);
  std::uint64_t current_change() const;
  void on_property(const XPropertyEvent& event);
  void drop_stale_transfers();
  void answer(const XSelectionRequestEvent& request);
  // A reader has the whole text of `selection`: for CLIPBOARD that counts `of_change` as read;
  // for PRIMARY it ends the loan.
  void served(Atom selection, std::uint64_t of_change);
  // The text this program holds would vanish with it: a running clipboard manager is asked to
  // keep it, and fetches it while this waits.
  void hand_over_to_manager();
  // The server's time now, from a property change on the connection's own window.
  Time server_time();
  Result<std::uint64_t> write(std::string text);
  // One conversion of `selection` to `target`; nothing when the owner refuses or is silent.
  std::optional<std::pair<Atom, std::string>> convert(Atom selection, Atom target);
  // Reads and deletes the incoming property: its type and bytes.
  std::optional<std::pair<Atom, std::string>> take_property();
  // The text of `selection` as `held` or its owner has it.
  Result<std::string> read(Atom selection, const Held& held);
  // Takes PRIMARY with the clipboard text this connection holds, keeping what PRIMARY held for
  // the return; false when there is no such text or PRIMARY could not be taken.
  bool lend_primary();
  // Puts PRIMARY's earlier text back, or gives PRIMARY up when it held none, unless another
  // program took it meanwhile.
  void return_primary();

  // Windows, focus and the paste chord.
  std::optional<unsigned long> long_property(::Window w, Atom property, Atom type);
  // A window manager that follows EWMH is running.
  bool window_manager();
  ::Window focused_top_level();
  // The window in front: the window manager's active window, else the focused top-level.
  ::Window foreground(bool managed);
  std::uint32_t window_pid(::Window w);
  bool exists(::Window w);
  bool viewable(::Window w);
  void bring_back(::Window target, ::Window in_front, bool managed);
  std::pair<std::string, std::string> window_class(::Window w);
  Result<bool> paste(const PasteTarget& target);
};

}  // namespace vl::dictation
