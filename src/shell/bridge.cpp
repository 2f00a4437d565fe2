#include "shell/bridge.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/bridge_guard.hpp"
#include "shell/capability.hpp"
#include "shell/http_beast.hpp"
#include "shell/media_file.hpp"
#include "shell/page_route.hpp"
#include "support/crypto.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace vl::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

constexpr const char* kTarget = "app_lib::shell::bridge";
constexpr const char* kJson = "application/json; charset=utf-8";
// A call whose body was at least this large hands the memory its parsing took back afterwards.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;
// What one parsed value holds, on average with the growth of its container, against the budget.
constexpr std::size_t kBytesPerValue = 32;
// What a body costs in memory once taken: the text, the values it parses to and the command's own
// records of them are several times its bytes; a call's share is that much from its head on, so
// that the calls at once never hold more than the budget.
constexpr std::size_t kCostPerBodyByte = 6;
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr std::size_t kChunk = std::size_t{1} << 16;
// How long stop() lets the answers of the last calls be written.
constexpr std::chrono::milliseconds kAnswerDrain{1000};

// Worker threads for the commands, which may block: added while none is idle, up to a limit;
// past it calls wait their turn.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads) : max_threads_(max_threads < 2 ? 2 : max_threads) {}
  ~WorkerPool() { shutdown(); }

  // False, and `fn` does not run, once shutdown() has begun.
  bool enqueue(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (shutdown_) return false;
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
    else wake_.notify_one();
    return true;
  }

  // Runs what is queued, then joins the threads.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::string json_text(std::string_view text) { return json::dump_compact(nlohmann::json(text)); }

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

std::optional<std::string_view> field_of(const http_rules::Head& head, http::field name) {
  auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  return sv(it->value());
}

const char* reason_text(int status) {
  switch (status) {
    case 400: return "Malformed request";
    case 413: return "The request body is too large";
    case 431: return "The request head is too large";
    default: return "Refused";
  }
}

// Descriptors for connections: the soft limit raised to the hard one (at most 65536).
std::size_t open_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_max, 65536);
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

BridgeReply unreadable_arguments(const std::string& parse_error, std::size_t max_elements) {
  if (parse_error.starts_with(json::kTooManyValues))
    return {413, json_text(fmt::format("The arguments hold more than {} values", max_elements)), {}};
  return {400, json_text("The arguments are not valid JSON: " + parse_error), {}};
}

BridgeReply answer_plugin_call(const PluginHost* plugins, const BridgeCall& call) {
  // Pages are served by this bridge only, so every call that passed the origin check is local.
  Status allowed = check_plugin_command(call.command, call.window, true);
  if (!allowed) return {422, json_text(allowed.error_text()), {}};
  if (!plugins || !plugins->answers(call.command))
    return {422, json_text("Command " + call.command + " not found"), {}};
  nlohmann::json args = nlohmann::json::object();
  if (call.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    // The command route's rules, nesting limit included: a deeper value never reaches a store.
    auto parsed = json::parse_strict(call.body, call.max_elements);
    if (!parsed) return unreadable_arguments(parsed.error_text(), call.max_elements);
    args = std::move(parsed).value();
  }
  auto answer = plugins->call(call.command, args, call.window);
  if (!*answer) return {422, json_text(answer->error_text()), {}};
  return {200, answer->value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

struct Bridge::Server {
  struct Connection;
  struct EventSocket;

  explicit Server(Bridge& b) : bridge(b), pool(b.options_.max_threads) {
    limits.body_bytes = b.options_.max_body_bytes;
  }

  void accept();
  void evict_oldest();

  // Grows a call's share of the arguments budget to `wanted` bytes: false, and nothing changes,
  // when that passes the budget while other calls hold some of it.
  bool reserve(std::size_t& share, std::size_t wanted) {
    std::lock_guard lock(budget_mutex);
    if (wanted <= share) return true;
    const std::size_t more = wanted - share;
    if (held > share && held + more > bridge.options_.arguments_budget) return false;
    held += more;
    share = wanted;
    return true;
  }
  void release(std::size_t& share) {
    std::lock_guard lock(budget_mutex);
    held -= share;
    share = 0;
  }

  // Calls taken and not yet answered on the wire; stop() lets them be written for a moment.
  void begin_answer() {
    std::lock_guard lock(answer_mutex);
    ++answering;
  }
  void end_answer() {
    {
      std::lock_guard lock(answer_mutex);
      --answering;
    }
    answered.notify_all();
  }
  void wait_answered(std::chrono::milliseconds limit) {
    std::unique_lock lock(answer_mutex);
    answered.wait_for(lock, limit, [this] { return answering == 0; });
  }

  Bridge& bridge;
  HttpLimits limits;
  std::size_t max_connections = 1024;
  // Touched on the network thread only; kept before the io context, which may release the last
  // connections while it is destroyed.
  std::size_t open = 0;
  std::list<std::weak_ptr<Connection>> waiting;  // connections reading a head, oldest first
  std::mutex answer_mutex;
  std::condition_variable answered;
  std::size_t answering = 0;
  std::mutex budget_mutex;
  std::size_t held = 0;  // the shares of the arguments budget taken
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  WorkerPool pool;
  std::thread thread;
};

// One HTTP connection: reads a head, checks it, reads the body of a call that passed, answers,
// and reads the next head (pipelined requests are answered in order).
struct Bridge::Server::Connection : std::enable_shared_from_this<Connection> {
  Connection(Server& s, tcp::socket socket) : server(s), bridge(s.bridge), stream(std::move(socket)), timer(s.io) {
    ++server.open;
  }
  ~Connection() {
    --server.open;
    if (sub) bridge.events_.unsubscribe(sub);
    answer_done();
    server.release(share);
  }

  Server& server;
  Bridge& bridge;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http_rules::HeadParser> head;
  std::optional<http::request_parser<http::string_body>> body;
  std::list<std::weak_ptr<Connection>>::iterator waiting_at;
  bool is_waiting = false;
  bool keep_alive = true;
  bool head_only = false;     // a HEAD request
  bool body_pending = false;  // the request announced a body that was not read
  std::size_t body_cap = 0;   // the body's limit for the command being read
  std::size_t share = 0;      // of the arguments budget, held until the call is answered
  json::ValueCounter values;  // of the body read so far
  std::size_t counted = 0;    // bytes of the body the counter has seen
  BridgeCall call;
  // A reply written in parts after its head.
  std::optional<http::response<http::empty_body>> reply_head;
  std::optional<http::response_serializer<http::empty_body>> serializer;
  std::string chunk;
  std::function<bool(std::string&)> producer;
  std::shared_ptr<MediaFile> file;
  std::size_t file_at = 0, file_end = 0;
  // An event stream.
  std::shared_ptr<Subscription> sub;
  asio::steady_timer timer;
  std::shared_ptr<std::atomic<bool>> wake_posted = std::make_shared<std::atomic<bool>>(false);
  bool writing = false;
  bool ended = false;
  std::chrono::steady_clock::time_point write_started;
  std::array<char, 4096> sink{};
  std::size_t drain_limit = 0;       // bytes read away after a refusal
  std::size_t announced_length = 0;  // the Content-Length of the request being read
  bool busy_refusal = false;         // the last refusal was for the budget
  bool answering = false;  // a call taken whose reply is not written yet

  auto self() { return shared_from_this(); }

  void read_head() {
    busy_refusal = false;
    head.emplace();
    http_rules::limit(*head, server.limits);
    body.reset();
    body_pending = false;
    stream.expires_after(bridge.options_.head_timeout);
    server.waiting.push_back(weak_from_this());
    waiting_at = std::prev(server.waiting.end());
    is_waiting = true;
    http::async_read_header(stream, buffer, *head, [me = self()](error_code ec, std::size_t) { me->on_head(ec); });
  }

  void leave_waiting() {
    if (is_waiting) server.waiting.erase(waiting_at);
    is_waiting = false;
  }

  void on_head(error_code ec) {
    leave_waiting();
    if (ec) {
      int status = http_rules::status_of(ec);
      if (!status) return close();
      // The rest of what the peer sends is read away after the refusal.
      body_pending = true;
      return refuse(status, reason_text(status));
    }
    const auto& req = head->get();
    keep_alive = req.keep_alive();
    head_only = req.method() == http::verb::head;
    body_pending = head->chunked() || head->content_length().value_or(0) > 0;
    announced_length = static_cast<std::size_t>(head->content_length().value_or(0));
    if (auto refusal = http_rules::check_head(*head, server.limits)) {
      // What follows a refused head is never taken for a request of its own.
      body_pending = true;
      return refuse(refusal->status, refusal->text);
    }
    auto target = parse_target(sv(req.target()));
    if (!target) return refuse(400, "Malformed request target");
    constexpr std::string_view kInvoke = "/invoke/";
    if (req.method() == http::verb::post) {
      if (target->path.starts_with(kInvoke) && target->path.size() > kInvoke.size())
        return on_invoke(target->path.substr(kInvoke.size()));
      return refuse(404, "Not found");
    }
    if (req.method() != http::verb::get && !head_only) return refuse(405, "Method not allowed");
    if (body_pending) return refuse(400, "A GET request has no body");
    if (target->path == "/events") return on_events(*target);
    if (target->path == "/events/ws") return on_event_socket(*target);
    if (target->path == "/media") return on_media(*target);
    return on_page(target->path, target->has("v"));
  }

  std::optional<Refusal> guard(bool origin_required) const {
    const auto& req = head->get();
    CallHeaders headers{sv(req[http::field::host]), field_of(req, http::field::origin),
                        sv(req[http::field::authorization])};
    return check_call(headers, bridge.port_, bridge.token_, origin_required);
  }

  std::string window_of(const Target& target) const {
    if (target.has("window")) return target.param("window");
    return label_header();
  }

  std::string label_header() const {
    auto label = head->get().find("X-Window-Label");
    return label == head->get().end() ? "main" : std::string(sv(label->value()));
  }

  // ---- calls

  void on_invoke(std::string command) {
    if (auto refusal = guard(true)) return refuse(refusal->status, refusal->text);
    std::string window = label_header();
    if (!valid_label(window)) return refuse(400, "Invalid window label");
    ArgumentLimits limits{server.limits.body_bytes};
    if (bridge.options_.argument_limits) limits = bridge.options_.argument_limits(command);
    body_cap = std::min(limits.body_bytes, server.limits.body_bytes);
    if (head->content_length().value_or(0) > body_cap) return refuse(413, "The request body is too large");
    if (!server.reserve(share, kCostPerBodyByte * static_cast<std::size_t>(head->content_length().value_or(0))))
      return refuse(503, kBridgeBusy);
    call = BridgeCall{std::move(command), {}, std::move(window), limits.elements};
    if (!body_pending) return run_call();
    auto expect = head->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(bridge.options_.write_timeout);
      return asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                               [me = self()](error_code ec, std::size_t) {
                                 if (ec) return me->close();
                                 me->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    body.emplace(std::move(*head));
    body->body_limit(body_cap);
    values = {};
    counted = 0;
    stream.expires_after(bridge.options_.body_timeout);
    read_body_part();
  }

  // The body is read in parts, its values counted as they arrive: one past its bound is refused
  // without being read whole, and none is parsed before it fits the budget.
  void read_body_part() {
    http::async_read_some(stream, buffer, *body, [me = self()](error_code ec, std::size_t) {
      if (ec) {
        int status = http_rules::status_of(ec);
        if (!status) return me->close();
        return me->refuse(status, reason_text(status));
      }
      if (!me->take_body_part()) return;
      if (!me->body->is_done()) return me->read_body_part();
      me->body_pending = false;
      me->call.body = std::move(me->body->get().body());
      me->body.reset();
      if (!me->server.reserve(me->share, std::max(kCostPerBodyByte * me->call.body.size(),
                                                  me->call.body.size() + me->values.count() * kBytesPerValue))) {
        me->call = {};
        return me->refuse(503, kBridgeBusy);
      }
      me->run_call();
    });
  }

  // Counts the part of the body that arrived; false once the call is refused for it.
  bool take_body_part() {
    const std::string& got = body->get().body();
    values.feed(std::string_view(got).substr(counted));
    counted = got.size();
    if (values.count() > call.max_elements) {
      body.reset();
      BridgeReply refused = unreadable_arguments(json::kTooManyValues, call.max_elements);
      send(refused.status, kJson, std::move(refused.body), {});
      return false;
    }
    // A body without a length takes its share as it grows.
    if (!server.reserve(share, kCostPerBodyByte * counted)) {
      body.reset();
      refuse(503, kBridgeBusy);
      return false;
    }
    return true;
  }

  void answer_done() {
    if (!answering) return;
    answering = false;
    server.end_answer();
  }

  void run_call() {
    stream.expires_never();
    answering = true;
    server.begin_answer();
    const bool taken = server.pool.enqueue([me = self()]() mutable {
      BridgeReply reply;
      try {
        reply = is_plugin_command(me->call.command) ? answer_plugin_call(me->bridge.plugins_, me->call) : me->bridge.handler_(me->call);
      } catch (const std::exception& e) {
        log::error(kTarget, "Command {} failed: {}", me->call.command, e.what());
        reply = {500, json_text("The command failed"), {}};
      }
      // What parsing a large body took goes back to the system, not only to the allocator.
      if (me->call.body.size() >= kTrimAfterBytes) {
        std::string().swap(me->call.body);
        ::malloc_trim(0);
      }
      auto executor = me->stream.get_executor();
      asio::post(executor, [me = std::move(me), reply = std::move(reply)]() mutable { me->send_reply(std::move(reply)); });
    });
    // The bridge is stopping: nothing runs the call any more.
    if (!taken) send_reply({422, json_text(kProgramClosing), {}});
  }

  void send_reply(BridgeReply reply) {
    call = {};
    server.release(share);
    if (!reply.stream) return send(reply.status, kJson, std::move(reply.body), {});
    producer = std::move(reply.stream);
    start_parts(reply.status, kJson, {}, std::nullopt, [me = self()] { me->next_chunk(); });
  }

  // The producer may take its time: it runs on a worker.
  void next_chunk() {
    const bool taken = server.pool.enqueue([me = self()]() mutable {
      std::string part;
      bool more = false;
      bool failed = false;
      try {
        more = me->producer(part);
      } catch (const std::exception& e) {
        log::error(kTarget, "A streamed answer failed: {}", e.what());
        failed = true;
      }
      auto executor = me->stream.get_executor();
      asio::post(executor, [me = std::move(me), part = std::move(part), more, failed]() mutable {
        // A cut answer must not end as if it were whole: the connection is closed without its last part.
        if (failed) return me->close();
        me->write_chunk(std::move(part), more);
      });
    });
    if (!taken) close();
  }

  void write_chunk(std::string part, bool more) {
    auto after = [me = self(), more] {
      if (more) return me->next_chunk();
      me->stream.expires_after(me->bridge.options_.write_timeout);
      asio::async_write(me->stream, http::make_chunk_last(), [me](error_code ec, std::size_t) {
        if (ec) return me->close();
        me->after_response();
      });
    };
    if (part.empty()) return after();
    chunk = std::move(part);
    stream.expires_after(bridge.options_.write_timeout);
    asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), [me = self(), after](error_code ec, std::size_t) {
      if (ec) return me->close();
      after();
    });
  }

  // ---- plain answers

  using Fields = std::vector<std::pair<std::string, std::string>>;

  void refuse(int status, std::string_view text) {
    busy_refusal = text == kBridgeBusy;
    send(status, kText, std::string(text), {});
  }

  void send(int status, std::string_view type, std::string content, const Fields& fields) {
    server.release(share);
    // An unread body would be taken for the next request.
    if (body_pending) keep_alive = false;
    auto fill = [&](auto& res) {
      res.result(static_cast<unsigned>(status));
      res.version(11);
      res.set(http::field::content_type, bsv(type));
      for (const auto& [k, v] : fields) res.set(bsv(k), bsv(v));
      res.keep_alive(keep_alive);
    };
    if (head_only) {
      auto res = std::make_shared<http::response<http::empty_body>>();
      fill(*res);
      res->content_length(content.size());
      return write_message(res);
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    fill(*res);
    res->body() = std::move(content);
    res->prepare_payload();
    write_message(res);
  }

  template <class Message>
  void write_message(std::shared_ptr<Message> res) {
    stream.expires_after(bridge.options_.write_timeout);
    http::async_write(stream, *res, [me = self(), res](error_code ec, std::size_t) {
      if (ec) return me->close();
      me->after_response();
    });
  }

  // Writes the head of a reply whose body follows in parts: chunked without a length.
  void start_parts(int status, std::string_view type, const Fields& fields, std::optional<std::size_t> length,
                   std::function<void()> then) {
    reply_head.emplace();
    auto& res = *reply_head;
    res.result(static_cast<unsigned>(status));
    res.version(11);
    res.set(http::field::content_type, bsv(type));
    for (const auto& [k, v] : fields) res.set(bsv(k), bsv(v));
    res.keep_alive(keep_alive);
    if (length) res.content_length(*length);
    else res.chunked(true);
    serializer.emplace(res);
    stream.expires_after(bridge.options_.write_timeout);
    http::async_write_header(stream, *serializer, [me = self(), then = std::move(then)](error_code ec, std::size_t) {
      if (ec) return me->close();
      then();
    });
  }

  void after_response() {
    answer_done();
    serializer.reset();
    reply_head.reset();
    producer = nullptr;
    file.reset();
    chunk.clear();
    chunk.shrink_to_fit();
    if (keep_alive) return read_head();
    close();
  }

  void close() {
    answer_done();
    error_code ec;
    timer.cancel();
    if (body_pending) return linger();
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
  }

  // After a refusal the peer may still be sending the body: reading it away for a moment lets
  // the refusal reach it, where closing at once could reset the connection before it is read.
  // A body of a known length is read away whole (within the body cap and its time), so that a
  // client still sending it reads the refusal instead of a reset.
  void linger() {
    body_pending = false;
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Only a body within its command's limits that waits for room is read away whole; one past
    // them, or of a refused caller, is not read through.
    const std::size_t announced = busy_refusal ? std::min(announced_length, body_cap) : 0;
    drain_limit = std::max(std::size_t{16} << 20, announced + (std::size_t{1} << 20));
    stream.expires_after(announced > (std::size_t{16} << 20) ? bridge.options_.body_timeout : std::chrono::milliseconds(2000));
    drain(0);
  }

  void drain(std::size_t total) {
    stream.async_read_some(asio::buffer(sink), [me = self(), total](error_code ec, std::size_t n) {
      if (ec || total + n > me->drain_limit) return me->stream.close();
      me->drain(total + n);
    });
  }

  void evict() {
    is_waiting = false;
    error_code ec;
    stream.socket().close(ec);
  }

  // ---- pages and media

  void on_page(const std::string& path, bool versioned) {
    auto accept = head->get()[http::field::accept_encoding];
    bool brotli = sv(accept).find("br") != std::string_view::npos;
    PageReply page = serve_page(path, brotli, versioned);
    Fields fields;
    if (!page.csp.empty()) fields.emplace_back("Content-Security-Policy", page.csp);
    if (!page.cache_control.empty()) fields.emplace_back("Cache-Control", page.cache_control);
    if (!page.content_encoding.empty()) fields.emplace_back("Content-Encoding", page.content_encoding);
    send(page.status, page.content_type, std::move(page.body), fields);
  }

  void on_media(const Target& target) {
    const auto& req = head->get();
    const std::string path = target.param("path");
    auto refusal = check_media_request(sv(req[http::field::host]), field_of(req, http::field::origin), path,
                                       target.param("sig"), bridge.port_, bridge.token_);
    if (refusal) return refuse(refusal->status, refusal->text);
    if (!bridge.media_check_) return refuse(404, "Not found");
    auto allowed = bridge.media_check_(path);
    if (!allowed) return refuse(403, allowed.error_text());
    auto type = media_type(*allowed);
    if (!type) return refuse(404, "Not a recording the pages can play");
    auto opened = bridge.media_open_ ? MediaFile::adopt(bridge.media_open_(path)) : MediaFile::open(*allowed);
    if (!opened) return refuse(404, "Cannot open the recording: " + opened.error_text());
    file = *opened;
    const std::size_t size = file->size();
    RangeAnswer range;
    if (auto asked = field_of(req, http::field::range)) range = answer_range(*asked, size);
    Fields fields{{"Cache-Control", "no-store"}, {"Accept-Ranges", "bytes"}};
    if (range.kind == RangeAnswer::Kind::unsatisfiable) {
      file.reset();
      fields.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return send(416, kText, "The range is outside the recording", fields);
    }
    int status = 200;
    file_at = 0;
    file_end = size;
    if (range.kind == RangeAnswer::Kind::part) {
      status = 206;
      file_at = range.first;
      file_end = range.last + 1;
      fields.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    }
    start_parts(status, *type, fields, file_end - file_at, [me = self()] {
      if (me->head_only) return me->after_response();
      me->next_file_part();
    });
  }

  void next_file_part() {
    if (file_at >= file_end) return after_response();
    if (!file->read(file_at, std::min(kChunk, file_end - file_at), chunk) || chunk.empty()) return close();
    stream.expires_after(bridge.options_.write_timeout);
    asio::async_write(stream, asio::buffer(chunk), [me = self()](error_code ec, std::size_t n) {
      if (ec) return me->close();
      me->file_at += n;
      me->next_file_part();
    });
  }

  // ---- the event stream

  void on_events(const Target& target) {
    if (auto refusal = guard(false)) return refuse(refusal->status, refusal->text);
    std::string window = window_of(target);
    if (!valid_label(window)) return refuse(400, "Invalid window label");
    auto subscribed = bridge.events_.subscribe(window);
    if (!subscribed) {
      log::warn(kTarget, "Refused an event stream for window {}: {}", window, subscribed.error_text());
      return refuse(503, subscribed.error_text());
    }
    sub = std::move(*subscribed);
    keep_alive = false;
    start_parts(200, "text/event-stream", {{"Cache-Control", "no-cache"}}, std::nullopt, [me = self()] {
      // The stream's own heartbeat watches its writes from here on.
      me->stream.expires_never();
      // Any byte from the reader, or its closing, ends the stream at once.
      me->stream.async_read_some(asio::buffer(me->sink), [me](error_code, std::size_t) { me->end_events(); });
      std::weak_ptr<Connection> weak = me;
      me->sub->on_ready([weak, flag = me->wake_posted, executor = me->stream.get_executor()] {
        if (flag->exchange(true)) return;
        asio::post(executor, [weak, flag] {
          flag->store(false);
          if (auto c = weak.lock()) c->pump_events();
        });
      });
      me->heartbeat();
      // Sent at once so that the reader knows the subscription is in place.
      me->write_events(": connected\n\n");
    });
  }

  void heartbeat() {
    timer.expires_after(bridge.options_.heartbeat);
    timer.async_wait([me = self()](error_code ec) {
      if (ec || me->ended) return;
      if (me->writing) {
        if (std::chrono::steady_clock::now() - me->write_started > me->bridge.options_.write_timeout)
          return me->end_events();
      } else {
        me->write_events(": ping\n\n");
      }
      me->heartbeat();
    });
  }

  void pump_events() {
    if (writing || ended) return;
    std::string batch, frame;
    Subscription::Wait last = Subscription::Wait::timed_out;
    while (batch.size() < kChunk && (last = sub->take(frame)) == Subscription::Wait::frame) batch += frame;
    if (!batch.empty()) return write_events(std::move(batch));
    if (last == Subscription::Wait::closed) finish_events();
  }

  void write_events(std::string text) {
    writing = true;
    write_started = std::chrono::steady_clock::now();
    chunk = std::move(text);
    asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), [me = self()](error_code ec, std::size_t) {
      me->writing = false;
      if (ec) return me->end_events();
      me->pump_events();
    });
  }

  // The hub closed the subscription (the program stops, or the reader fell behind).
  void finish_events() {
    ended = true;
    timer.cancel();
    writing = true;
    asio::async_write(stream, http::make_chunk_last(), [me = self()](error_code, std::size_t) { me->end_events(); });
  }

  void end_events() {
    ended = true;
    timer.cancel();
    if (sub) bridge.events_.unsubscribe(sub);
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }

  void on_event_socket(const Target& target);
};

// The event stream over a WebSocket: the upgrade checked for Host and Origin, the token as the
// first message, then each batch of frames as one text message.
struct Bridge::Server::EventSocket : std::enable_shared_from_this<EventSocket> {
  EventSocket(Server& s, beast::tcp_stream&& stream, std::string label)
      : server(s), bridge(s.bridge), ws(std::move(stream)), window(std::move(label)), timer(s.io) {
    ++server.open;
  }
  ~EventSocket() {
    --server.open;
    if (sub) bridge.events_.unsubscribe(sub);
  }

  Server& server;
  Bridge& bridge;
  websocket::stream<beast::tcp_stream> ws;
  std::string window;
  beast::flat_buffer incoming;
  std::shared_ptr<Subscription> sub;
  asio::steady_timer timer;
  std::shared_ptr<std::atomic<bool>> wake_posted = std::make_shared<std::atomic<bool>>(false);
  std::string outgoing;
  bool writing = false;
  bool ended = false;
  http::request<http::empty_body> upgrade;  // kept while the handshake is answered

  void start(http::request<http::empty_body> request) {
    upgrade = std::move(request);
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = bridge.options_.head_timeout;
    // A ping after half of it without a word; no answer by the end closes the socket.
    timeouts.idle_timeout = std::max<std::chrono::steady_clock::duration>(2 * bridge.options_.heartbeat, 1s);
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(4096);
    ws.async_accept(upgrade, [me = shared_from_this()](error_code ec) {
      if (ec) return;
      me->read_token();
    });
  }

  void read_token() {
    timer.expires_after(bridge.options_.head_timeout);
    timer.async_wait([me = shared_from_this()](error_code ec) {
      if (!ec && !me->sub) me->end();
    });
    ws.async_read(incoming, [me = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return me->end();
      std::string token = beast::buffers_to_string(me->incoming.data());
      me->incoming.consume(me->incoming.size());
      me->timer.cancel();
      if (me->bridge.token_.empty() || !crypto::constant_time_equal(token, me->bridge.token_))
        return me->close_with(websocket::close_code::policy_error, "Wrong token");
      auto subscribed = me->bridge.events_.subscribe(me->window);
      if (!subscribed) {
        log::warn(kTarget, "Refused an event socket for window {}: {}", me->window, subscribed.error_text());
        return me->close_with(websocket::close_code::try_again_later, subscribed.error_text());
      }
      me->sub = std::move(*subscribed);
      me->ws.text(true);
      std::weak_ptr<EventSocket> weak = me;
      me->sub->on_ready([weak, flag = me->wake_posted, executor = me->ws.get_executor()] {
        if (flag->exchange(true)) return;
        asio::post(executor, [weak, flag] {
          flag->store(false);
          if (auto s = weak.lock()) s->pump();
        });
      });
      me->read_more();
      me->write(": connected\n\n");
    });
  }

  // The page says nothing more; reading keeps the pings and the closing handshake going.
  void read_more() {
    ws.async_read(incoming, [me = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return me->end();
      me->incoming.consume(me->incoming.size());
      me->read_more();
    });
  }

  void pump() {
    if (writing || ended) return;
    std::string batch, frame;
    Subscription::Wait last = Subscription::Wait::timed_out;
    while (batch.size() < kChunk && (last = sub->take(frame)) == Subscription::Wait::frame) batch += frame;
    if (!batch.empty()) return write(std::move(batch));
    if (last == Subscription::Wait::closed) close_with(websocket::close_code::going_away, "Event stream ended");
  }

  void write(std::string text) {
    writing = true;
    outgoing = std::move(text);
    ws.async_write(asio::buffer(outgoing), [me = shared_from_this()](error_code ec, std::size_t) {
      me->writing = false;
      if (ec) return me->end();
      me->pump();
    });
  }

  void close_with(websocket::close_code code, std::string_view reason) {
    if (ended) return;
    ended = true;
    writing = true;
    ws.async_close(websocket::close_reason(code, beast::string_view(reason.data(), reason.size())),
                   [me = shared_from_this()](error_code) { me->end(); });
  }

  void end() {
    ended = true;
    timer.cancel();
    if (sub) bridge.events_.unsubscribe(sub);
    error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

void Bridge::Server::Connection::on_event_socket(const Target& target) {
  const auto& req = head->get();
  keep_alive = false;
  if (!websocket::is_upgrade(req)) return refuse(400, "Expected a WebSocket upgrade");
  if (auto refusal = check_page_origin(sv(req[http::field::host]), field_of(req, http::field::origin), bridge.port_))
    return refuse(refusal->status, refusal->text);
  std::string window = window_of(target);
  if (!valid_label(window)) return refuse(400, "Invalid window label");
  auto socket = std::make_shared<EventSocket>(server, std::move(stream), std::move(window));
  socket->start(head->release());
}

void Bridge::Server::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: free the connection that waited longest and pause.
      evict_oldest();
      accept_pause.expires_after(20ms);
      accept_pause.async_wait([this](error_code wait) {
        if (!wait) accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (open >= max_connections) evict_oldest();
    std::make_shared<Connection>(*this, std::move(socket))->read_head();
    accept();
  });
}

void Bridge::Server::evict_oldest() {
  while (!waiting.empty()) {
    auto oldest = waiting.front().lock();
    waiting.pop_front();
    if (oldest) return oldest->evict();
  }
}

Bridge::Bridge(CallHandler handler, BridgeOptions options)
    : handler_(std::move(handler)),
      options_(options),
      token_(new_bridge_token()),
      events_(options.max_threads < 4 ? 1 : options.max_threads / 2) {}

Bridge::~Bridge() { stop(); }

std::string Bridge::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Bridge::start_url() const { return fmt::format("{}/index.html#token={}", origin(), token_); }

Status Bridge::start() {
  if (server_) return fail("The bridge is already running");
  auto server = std::make_unique<Server>(*this);
  const std::size_t descriptors = open_descriptor_limit();
  server->max_connections = options_.max_connections
                                ? options_.max_connections
                                : std::max<std::size_t>(64, descriptors > 512 ? descriptors - 256 : descriptors / 2);
  auto& acceptor = server->acceptor;
  auto bind = [&](int port) {
    error_code ec;
    acceptor.close(ec);
    acceptor.open(tcp::v4(), ec);
    // Address reuse only, never port sharing: a second listener must not take connections.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  const int preferred = options_.preferred_port;
  bool bound = (preferred > 0 && preferred < 65536 && bind(preferred)) || bind(0);
  if (!bound) return fail("Failed to bind the command bridge to 127.0.0.1");
  error_code ec;
  port_ = acceptor.local_endpoint(ec).port();
  if (ec) return fail("Failed to bind the command bridge to 127.0.0.1");
  server->accept();
  server->thread = std::thread([io = &server->io] {
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        log::error(kTarget, "The command bridge's network thread caught: {}", e.what());
      }
    }
  });
  server_ = std::move(server);
  return ok();
}

void Bridge::stop() {
  events_.close();
  if (server_) {
    // Calls in flight end first, and their answers get a moment to be written before the
    // connections close; the handler answers at once when the program is closing.
    server_->pool.shutdown();
    server_->wait_answered(kAnswerDrain);
    server_->io.stop();
    if (server_->thread.joinable()) server_->thread.join();
    server_.reset();
  }
  if (!bridge_file_.empty()) {
    std::error_code ec;
    std::filesystem::remove(bridge_file_, ec);
    bridge_file_.clear();
  }
}

Result<std::filesystem::path> Bridge::write_bridge_file(const std::filesystem::path& folder) {
  nlohmann::ordered_json doc;
  doc["port"] = port_;
  doc["token"] = token_;
  doc["url"] = start_url();
  std::string text = doc.dump();

  std::filesystem::path target = folder / "bridge.json";
  // The file holds the token.
  using std::filesystem::perms;
  VL_TRY(fs::write_file_atomic(target, text, {.permissions = perms::owner_read | perms::owner_write}));
  bridge_file_ = target;
  log::info(kTarget, "Command bridge listening on 127.0.0.1:{}; connection details in {}", port_, target.string());
  return target;
}

}  // namespace vl::shell
