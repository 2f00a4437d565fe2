/*
 * Owns and reads X11 selections on one thread with its own display connection. The public methods
 * pass their work through call to that thread, whose loop alternates between X events, queued jobs
 * and a poll on the X socket and a wake descriptor. The held texts, the running transfers and the
 * PRIMARY loan belong to the loop and are used without a lock. Only the change and read counters
 * are shared, under a mutex and a condition variable, so that other threads can wait for a reader.
 * A job that needs an answer pumps events itself, which means selections can be lost or served in
 * the middle of it.
 */
#include "dictation/inject_x11.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "support/log.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#undef Status
#undef min
#undef max

#include "dictation/inject_x11_connection.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Errors from windows that went away are expected here; this connection's hook drops them and
// leaves the process-wide handler alone.
int drop_x_error(Display*, xError*, XExtCodes*, int* result) {
  *result = 0;
  // A true return tells Xlib that the error is dealt with. The zero result makes a call that was
  // waiting for a reply report failure.
  return True;
}

// An INCR transfer whose reader stops asking is dropped after this.
constexpr auto kTransferBound = 10s;
// 64 MiB, the bound for a single property read and for the sum of the steps of an incoming INCR
// text.
constexpr std::size_t kReadCap = 64u << 20;

// Characters up to U+00FF become one byte; any other character becomes a single "?", its
// continuation bytes being skipped.
std::string latin1_from_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      // The lead byte gives the top two bits and the next byte the low six: C3 A9 gives C0 | 29 =
      // E9, "é".
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
      i += 2;
    } else {
      out.push_back('?');
      ++i;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string utf8_from_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // The reverse split: E9 gives C0 | 3 = C3 and 80 | 29 = A9. Each byte is a valid Latin-1
      // character, so this cannot fail.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

void X11Desktop::Connection::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    drain_events();
    run_jobs();
    // Requests still in Xlib's buffer must leave before the poll, or the other side would wait for
    // them while this thread sleeps.
    XFlush(display);
    // A job's round trips can read events into Xlib's queue, and the socket then stays quiet.
    if (XEventsQueued(display, QueuedAlready) > 0) continue;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
    // With no transfer and no loan there is nothing to time out, so the poll sleeps until an event
    // or a wake-up. A running transfer needs a look each second.
    int timeout = transfers.empty() ? -1 : 1000;
    if (loan) {
      // Rounded up so that a rest of 0.4 ms waits 1 ms instead of spinning with a zero timeout. A
      // loan with 300 ms left gives 300, one with 2500 ms left gives 1000.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(loan->until - SteadyClock::now()).count();
      const int until_return = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      timeout = timeout < 0 ? until_return : std::min(timeout, until_return);
    }
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    // Reading resets the eventfd's counter; otherwise the next poll would return at once.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake, &count, sizeof count);
    }
    drop_stale_transfers();
    if (loan && SteadyClock::now() >= loan->until) return_primary();
  }
  // The flag and the emptied queue change under one lock, so whoever takes jobs_mutex next sees
  // both.
  std::lock_guard lock(jobs_mutex);
  closed = true;
  jobs.clear();
}

void X11Desktop::Connection::run_jobs() {
  for (;;) {
    std::function<void()> job;
    {
      // The lock covers only taking the job out. The job runs without it, so other threads can
      // queue work during a long one.
      std::lock_guard lock(jobs_mutex);
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
  }
}

void X11Desktop::Connection::drain_events() {
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    handle(event);
  }
}

// Waits inside a job for something that arrives as an event. Events of all kinds are handled
// meanwhile, so other programs are still served, and the held texts may change before this
// returns. The condition is tested before the time, so even a spent bound gets one look.
bool X11Desktop::Connection::pump_until(const std::function<bool()>& ready, SteadyClock::duration bound) {
  const auto deadline = SteadyClock::now() + bound;
  for (;;) {
    drain_events();
    if (ready()) return true;
    const auto left = deadline - SteadyClock::now();
    if (left <= 0s) return false;
    XFlush(display);
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    (void)::poll(&fd, 1, static_cast<int>(std::clamp<long long>(ms, 1, 10)));
  }
}

void X11Desktop::Connection::handle(const XEvent& event) {
  switch (event.type) {
    case SelectionRequest: answer(event.xselectionrequest); break;
    case SelectionClear: {
      const XSelectionClearEvent& clear = event.xselectionclear;
      Held* held = clear.selection == clipboard ? &board : clear.selection == primary ? &primary_held : nullptr;
      // A clear older than our latest take-over belongs to a loss we have already made good.
      if (!held || clear.window != window || !held->owned ||
          (held->owned_since != CurrentTime && clear.time < held->owned_since))
        break;
      held->owned = false;
      held->content.clear();
      if (held == &board) {
        // Another program copied something: that change counts, and nothing is ours to serve.
        bump_change();
      } else {
        // The user selected something else meanwhile: that stays.
        loan.reset();
      }
      break;
    }
    case SelectionNotify:
      // A refusal by the manager counts as done too, since the property is not looked at.
      if (event.xselection.requestor == window && event.xselection.selection == manager) manager_done = true;
      // Only an answer for the selection now being converted is taken. Its property is None when
      // the owner refused, which convert checks.
      if (event.xselection.requestor == window && converting != None && event.xselection.selection == converting) {
        notify_seen = true;
        notify_property = event.xselection.property;
      }
      break;
    case PropertyNotify: on_property(event.xproperty); break;
    default: break;
  }
}

// The notification wakes wait_read, which gives up when its change is no longer the latest.
void X11Desktop::Connection::bump_change() {
  std::lock_guard lock(mutex);
  ++change;
  changed.notify_all();
}

void X11Desktop::Connection::mark_read(std::uint64_t of_change) {
  std::lock_guard lock(mutex);
  // A slow transfer of an older text can end after a newer text was read; the maximum keeps the
  // counter from going back. With 7 recorded, a late end of change 5 leaves 7.
  read_change = std::max(read_change, of_change);
  changed.notify_all();
}

std::uint64_t X11Desktop::Connection::current_change() const {
  std::lock_guard lock(mutex);
  return change;
}

// On our own window a new property value is either a time stamp or a step of an incoming text. On
// a reader's window a deletion asks for the next step of an outgoing one.
void X11Desktop::Connection::on_property(const XPropertyEvent& event) {
  if (event.window == window) {
    if (event.atom == stamp && event.state == PropertyNewValue) {
      stamp_seen = true;
      stamp_time = event.time;
    } else if (event.atom == incoming && event.state == PropertyNewValue) {
      incoming_chunk = true;
    }
    return;
  }
  if (event.state != PropertyDelete) return;
  for (auto it = transfers.begin(); it != transfers.end(); ++it) {
    if (it->requestor != event.window || it->property != event.atom) continue;
    // With 600 KiB of data and a chunk of 256 KiB the steps are 256, 256, 88 and 0. The empty
    // property is how INCR marks the end.
    const std::size_t n = std::min(chunk, it->data.size() - it->offset);
    XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
    it->offset += n;
    if (n == 0) {
      // The empty step ends the transfer: the reader has the whole text.
      const Atom selection = it->selection;
      // Copied out before the erase, which destroys the transfer they come from.
      const std::uint64_t of_change = it->change;
      XSelectInput(display, it->requestor, NoEventMask);
      transfers.erase(it);
      served(selection, of_change);
    }
    return;
  }
}

void X11Desktop::Connection::drop_stale_transfers() {
  const auto now = SteadyClock::now();
  // A dropped transfer never reaches served(), so it does not count as a read.
  std::erase_if(transfers, [now](const Transfer& t) { return now - t.started > kTransferBound; });
}

// Each request gets a SelectionNotify, also when nothing can be served: its property then stays
// None, which is the protocol's refusal and spares the requestor a timeout.
void X11Desktop::Connection::answer(const XSelectionRequestEvent& request) {
  XSelectionEvent notify{};
  notify.type = SelectionNotify;
  notify.display = request.display;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.time = request.time;
  notify.property = None;
  // Readers of the old convention name no property: the target is used.
  const Atom property = request.property == None ? request.target : request.property;
  const Held* held = request.selection == clipboard ? &board : request.selection == primary ? &primary_held : nullptr;
  // A request stamped earlier than our take-over was meant for the previous owner and is refused.
  // CurrentTime carries no such information and is let through.
  const bool ours = held && held->owned && request.owner == window &&
                    (request.time == CurrentTime || request.time >= held->owned_since);
  bool whole = false;
  if (ours) {
    if (request.target == targets) {
      // Format 32 data is passed to Xlib as an array of long-sized items, which Atom is; the time
      // stamp below is copied into a long for the same reason.
      const Atom list[] = {targets, timestamp, utf8, text_plain_utf8, text_atom, XA_STRING, text_plain};
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), static_cast<int>(std::size(list)));
      notify.property = property;
    } else if (request.target == timestamp) {
      const long stamp_value = static_cast<long>(held->owned_since);
      XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&stamp_value), 1);
      notify.property = property;
    } else if (request.target == utf8 || request.target == text_plain_utf8 || request.target == text_atom ||
               request.target == XA_STRING || request.target == text_plain) {
      // STRING means Latin-1 by convention, so only that target is converted. TEXT leaves the
      // encoding to the owner, and the reply is labelled as UTF-8.
      const bool latin1 = request.target == XA_STRING;
      const Atom type = request.target == text_atom ? utf8 : request.target;
      std::string data = latin1 ? latin1_from_utf8(held->content) : held->content;
      // A long transfer keeps the number of the text it started with, so a write made meanwhile is
      // not marked as read by mistake.
      const std::uint64_t of_change = current_change();
      if (data.size() > chunk) {
        // Too long for one request: announce the size and hand it over step by step.
        XSelectInput(display, request.requestor, PropertyChangeMask);
        const long size = static_cast<long>(data.size());
        XChangeProperty(display, request.requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        // A new request for the same window and property replaces the old transfer, so on_property
        // finds one match only.
        std::erase_if(transfers, [&](const Transfer& t) {
          return t.requestor == request.requestor && t.property == property;
        });
        transfers.push_back(
            {request.requestor, request.selection, property, type, std::move(data), 0, of_change, SteadyClock::now()});
      } else {
        XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        whole = true;
      }
      notify.property = property;
    }
  }
  XEvent out{};
  out.xselection = notify;
  // Sent after the property is written, since the requestor fetches the property as soon as this
  // arrives.
  XSendEvent(display, request.requestor, False, NoEventMask, &out);
  XFlush(display);
  // Only a text handed over in one piece counts here; INCR transfers report at their last step,
  // and questions about targets or the time stamp are not reads.
  if (whole) served(request.selection, current_change());
}

void X11Desktop::Connection::served(Atom selection, std::uint64_t of_change) {
  if (selection == clipboard) {
    mark_read(of_change);
  } else if (selection == primary && loan) {
    // The target took the dictated text from PRIMARY, which is the clipboard's text of that change.
    mark_read(loan->change);
    return_primary();
  }
}

// Puts the clipboard's text into PRIMARY for a while, for a window that pastes from there. The
// earlier PRIMARY text travels in the loan, which ends on the first full read, on its time bound,
// or when another program takes PRIMARY.
bool X11Desktop::Connection::lend_primary() {
  if (!board.owned || board.content.empty()) return false;
  // Copied first: the round trips below serve events, and a copy elsewhere empties `board`.
  std::string text = board.content;
  const std::uint64_t of_change = current_change();
  std::optional<std::string> earlier;
  if (loan) {
    // A loan still out holds what PRIMARY had before the first of these pastes.
    earlier = std::move(loan->earlier);
  } else if (auto before = read(primary, primary_held); before && !before->empty()) {
    earlier = std::move(*before);
  }
  loan.reset();
  const Time now = server_time();
  XSetSelectionOwner(display, primary, window, now);
  // XSetSelectionOwner reports nothing itself, so asking for the owner is the way to learn whether
  // it worked.
  if (XGetSelectionOwner(display, primary) != window) return false;
  primary_held = Held{std::move(text), true, now};
  loan = Loan{std::move(earlier), of_change, SteadyClock::now() + kPrimaryLoanBound};
  return true;
}

void X11Desktop::Connection::return_primary() {
  if (!loan) return;
  // Taken out before the reset, which would destroy it.
  std::optional<std::string> earlier = std::move(loan->earlier);
  loan.reset();
  // Without ownership another program's selection is in place and must not be replaced.
  if (!primary_held.owned) return;
  if (earlier) {
    // The earlier owner has let go of its selection; its text is served from here instead.
    primary_held.content = std::move(*earlier);
    return;
  }
  // Nothing was selected before, which the convention shows as PRIMARY without an owner.
  XSetSelectionOwner(display, primary, None, primary_held.owned_since);
  primary_held = Held{};
  XFlush(display);
}

// A selection vanishes with its owner's window, so a running clipboard manager is asked to keep
// the text. While pump_until waits, the manager's own requests for that text are answered.
void X11Desktop::Connection::hand_over_to_manager() {
  if (!board.owned || board.content.empty() || XGetSelectionOwner(display, manager) == None) return;
  manager_done = false;
  XConvertSelection(display, manager, save_targets, incoming, window, server_time());
  pump_until([this] { return manager_done; }, kX11AnswerBound);
}

Time X11Desktop::Connection::server_time() {
  stamp_seen = false;
  // Appending nothing leaves the property's content alone but still makes the server send a
  // PropertyNotify, whose time is the server's own. Ownership checks compare such times. If no
  // event comes within the bound, CurrentTime stands in.
  XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  if (!pump_until([this] { return stamp_seen; }, kX11AnswerBound)) return CurrentTime;
  return stamp_time;
}

Result<std::uint64_t> X11Desktop::Connection::write(std::string text) {
  const Time now = server_time();
  XSetSelectionOwner(display, clipboard, window, now);
  // On failure the held text and the change number stay as they were.
  if (XGetSelectionOwner(display, clipboard) != window) return fail("Could not take over the clipboard");
  // The earlier owner's SelectionClear is ours only after a take-over; a write while owning
  // keeps the selection and is simply a new change.
  board = Held{std::move(text), true, now};
  std::lock_guard lock(mutex);
  // Raised and returned under one lock, so the caller gets the number of this very write, to hand
  // to wait_read later.
  ++change;
  changed.notify_all();
  return change;
}

// Asks the selection's owner for one target and gives the property's type with its bytes, or
// nothing on refusal, silence or a text above the cap.
std::optional<std::pair<Atom, std::string>> X11Desktop::Connection::convert(Atom selection, Atom target) {
  converting = selection;
  notify_seen = false;
  // Anything left from an earlier conversion must not be taken for this answer.
  XDeleteProperty(display, window, incoming);
  XConvertSelection(display, selection, target, incoming, window, server_time());
  if (!pump_until([this] { return notify_seen; }, kX11AnswerBound)) {
    // Tells silence apart from a refusal, so that read() can skip its second attempt.
    owner_silent = true;
    return std::nullopt;
  }
  if (notify_property == None) return std::nullopt;
  auto first = take_property();
  if (!first) return std::nullopt;
  if (first->first != incr) return first;
  // The owner sends a long text in steps; each one ends with our deletion of the property.
  std::string out;
  for (;;) {
    // Events are handled only inside pump_until, so clearing the flag here cannot lose a step that
    // is still queued.
    incoming_chunk = false;
    if (!pump_until([this] { return incoming_chunk; }, kX11AnswerBound)) return std::nullopt;
    auto step = take_property();
    if (!step) return std::nullopt;
    // An empty step ends the text; until then each deletion in take_property() asks the owner for
    // the next one.
    if (step->second.empty()) return std::make_pair(step->first, std::move(out));
    if (out.size() + step->second.size() > kReadCap) return std::nullopt;
    out += step->second;
  }
}

std::optional<std::pair<Atom, std::string>> X11Desktop::Connection::take_property() {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts units of four bytes, hence the division. The True argument deletes the
  // property once it has been read to its end.
  if (XGetWindowProperty(display, window, incoming, 0, static_cast<long>(kReadCap / 4), True, AnyPropertyType, &type,
                         &format, &items, &after, &data) != Success)
    return std::nullopt;
  std::pair<Atom, std::string> out{type, {}};
  // Other formats give the type with an empty text, which is enough for convert to recognise an
  // INCR announcement.
  if (data && format == 8) out.second.assign(reinterpret_cast<const char*>(data), items);
  if (data) XFree(data);
  if (type == None) return std::nullopt;
  return out;
}

Result<std::string> X11Desktop::Connection::read(Atom selection, const Held& held) {
  // Our own text is answered from memory, without a round trip.
  if (held.owned) {
    if (held.content.empty()) return fail("The clipboard holds no text");
    return held.content;
  }
  if (XGetSelectionOwner(display, selection) == None) return fail("The clipboard is empty");
  owner_silent = false;
  // UTF-8 is tried first because it loses nothing; Latin-1 is for owners that refuse it.
  if (auto got = convert(selection, utf8)) return std::move(got->second);
  // An owner that did not answer at all is not asked a second time.
  if (owner_silent) return fail("The program holding the clipboard did not answer");
  if (auto got = convert(selection, XA_STRING)) return utf8_from_latin1(got->second);
  return fail("The clipboard holds no text");
}

Result<std::shared_ptr<X11Desktop>> X11Desktop::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail(kNoClipboard);
  auto x = std::make_unique<Connection>();
  x->display = XOpenDisplay(name);
  if (!x->display) return fail(kNoClipboard);
  XESetError(x->display, XAddExtension(x->display)->extension, drop_x_error);
  // Non-blocking, so the read in the loop returns even when the counter is zero.
  x->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (x->wake < 0) return fail("Could not start the clipboard thread");
  Display* d = x->display;
  XSetWindowAttributes attributes{};
  // Without this mask the window would get no property events, and both server_time() and incoming
  // INCR texts would run into their bounds.
  attributes.event_mask = PropertyChangeMask;
  x->window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
  auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
  x->clipboard = atom("CLIPBOARD");
  x->primary = XA_PRIMARY;
  x->targets = atom("TARGETS");
  x->timestamp = atom("TIMESTAMP");
  x->utf8 = atom("UTF8_STRING");
  x->text_atom = atom("TEXT");
  x->text_plain = atom("text/plain");
  x->text_plain_utf8 = atom("text/plain;charset=utf-8");
  x->incr = atom("INCR");
  x->stamp = atom("VANTIRO_LOG_STAMP");
  x->incoming = atom("VANTIRO_LOG_CLIPBOARD");
  x->net_active = atom("_NET_ACTIVE_WINDOW");
  x->net_wm_pid = atom("_NET_WM_PID");
  x->net_check = atom("_NET_SUPPORTING_WM_CHECK");
  x->manager = atom("CLIPBOARD_MANAGER");
  x->save_targets = atom("SAVE_TARGETS");
  // A step well inside the largest request, leaving room for the request's own header.
  const long max_request = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
  // The request size counts units of four bytes, so this is half the largest request, at most 256
  // KiB. For 65535 units it gives 131070 bytes.
  x->chunk = std::min<std::size_t>(256u << 10, static_cast<std::size_t>(max_request) * 4 / 2);
  XSync(d, False);
  Connection* raw = x.get();
  // Started last, when the fields set above are ready. The raw pointer stays good when the
  // unique_ptr moves, because the Connection itself does not move.
  x->thread = std::jthread([raw](std::stop_token stop) { raw->run(stop); });
  return std::shared_ptr<X11Desktop>(new X11Desktop(std::move(x)));
}

X11Desktop::X11Desktop(std::unique_ptr<Connection> connection) : x_(std::move(connection)) {}

X11Desktop::~X11Desktop() { stop(); }

void X11Desktop::stop() {
  // Once joined, the thread is no longer joinable, so a second call does nothing. The hand-over
  // has to come before the stop request because it needs the loop still running.
  if (!x_->thread.joinable()) return;
  (void)x_->call<bool>([x = x_.get()]() -> Result<bool> {
    x->hand_over_to_manager();
    return true;
  });
  // The request comes before the wake-up; the other way round the loop could wake, see no request
  // and go back to sleep.
  x_->thread.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(x_->wake, &one, sizeof one);
  x_->thread.join();
  std::lock_guard lock(x_->mutex);
  x_->changed.notify_all();
}

Result<std::string> X11Desktop::read_text() {
  return x_->call<std::string>([x = x_.get()] { return x->read(x->clipboard, x->board); });
}

Result<std::uint64_t> X11Desktop::write_text(std::string text) {
  return x_->call<std::uint64_t>([x = x_.get(), text = std::move(text)]() mutable { return x->write(std::move(text)); });
}

std::uint64_t X11Desktop::sequence() const { return x_->current_change(); }

bool X11Desktop::wait_read(std::uint64_t of_change, rt::Clock::TimePoint deadline, const rt::CancelToken& cancel) {
  std::unique_lock lock(x_->mutex);
  for (;;) {
    // Tested before the change number, so a text that was read and then replaced still counts as
    // read: with change 8 read and 9 copied, waiting for 8 gives true.
    if (x_->read_change >= of_change) return true;
    if (x_->change != of_change || cancel.is_cancelled()) return false;
    // In short slices, so that a stop is noticed without a hook on the token.
    const auto slice = std::min(deadline, SteadyClock::now() + 50ms);
    // Only a timeout at the real deadline ends the wait; after a shorter slice the loop tests its
    // conditions again. The counter is looked at once more for a read that came at the last
    // moment.
    if (x_->changed.wait_until(lock, slice) == std::cv_status::timeout && SteadyClock::now() >= deadline)
      return x_->read_change >= of_change;
  }
}

Result<bool> X11Desktop::send_paste_keystroke(const PasteTarget& target) {
  // The target is copied into the job, which runs on another thread.
  return x_->call<bool>([x = x_.get(), target] { return x->paste(target); });
}

// Without a desktop, reads and writes fail with the same error that open() gives when there is no
// display, so a delivery ends at its write and sends no keystroke.
Result<std::string> NoDesktop::read_text() { return fail(kNoClipboard); }
Result<std::uint64_t> NoDesktop::write_text(std::string) { return fail(kNoClipboard); }

}  // namespace vl::dictation
