#include "shell/bridge.hpp"

#include <sys/socket.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/bridge_guard.hpp"
#include "shell/capability.hpp"
#include "shell/media_file.hpp"
#include "shell/page_route.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"

namespace vl::shell {
namespace {

constexpr const char* kTarget = "app_lib::shell::bridge";

// Every open event stream and every call in flight holds one thread, so a fixed pool could be
// filled by streams and starve the calls: threads are added while none is idle, up to a limit.
class ElasticQueue : public httplib::TaskQueue {
 public:
  explicit ElasticQueue(std::size_t max_threads) : max_threads_(max_threads < 2 ? 2 : max_threads) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
    else wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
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
      lock.lock();
    }
  }

  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;  // only touched under mutex_ until shutdown()
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

// With a parameter, so that httplib leaves answers uncompressed: it compresses only the bare
// type, and over loopback that costs far more than it saves (brotli took seven seconds for a
// two-megabyte meeting list).
constexpr const char* kJson = "application/json; charset=utf-8";

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::string json_text(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

std::string label_of(const httplib::Request& req) {
  return req.has_header("X-Window-Label") ? req.get_header_value("X-Window-Label") : "main";
}

}  // namespace

BridgeReply Bridge::plugin_reply(const BridgeCall& call) const {
  // Pages are served by this bridge only, so every call that passed the origin check is local.
  Status allowed = check_plugin_command(call.command, call.window, true);
  if (!allowed) return {422, json_text(allowed.error_text()), {}};
  if (!plugins_ || !plugins_->answers(call.command))
    return {422, json_text("Command " + call.command + " not found"), {}};
  nlohmann::json args = nlohmann::json::object();
  if (call.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    args = nlohmann::json::parse(call.body, nullptr, false);
    if (args.is_discarded()) return {400, json_text("The arguments are not valid JSON"), {}};
  }
  auto answer = plugins_->call(call.command, args, call.window);
  if (!*answer) return {422, json_text(answer->error_text()), {}};
  return {200, answer->value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

struct Bridge::Server {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> ended = false;
  int listener = -1;  // the listening socket, once bound
};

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
  auto server = std::make_unique<Server>();
  auto& http = server->http;
  std::size_t max_threads = options_.max_threads;
  http.new_task_queue = [max_threads] { return new ElasticQueue(max_threads); };
  // Address reuse only: httplib's default also shares the port (SO_REUSEPORT), which would let a
  // second listener on the preferred port take some of the connections.
  http.set_socket_options([listener = &server->listener](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listener = sock;
  });
  http.set_keep_alive_timeout(2);
  http.set_payload_max_length(options_.max_body_bytes);

  auto guard = [this](const httplib::Request& req, bool origin_required) {
    std::string host = req.get_header_value("Host");
    std::string origin = req.get_header_value("Origin");
    std::string auth = req.get_header_value("Authorization");
    CallHeaders headers{host, req.has_header("Origin") ? std::optional<std::string_view>(origin) : std::nullopt, auth};
    return check_call(headers, port_, token_, origin_required);
  };

  http.Post(R"(/invoke/(.+))", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = guard(req, true)) return refuse(res, refusal->status, refusal->text);
    std::string window = label_of(req);
    if (!valid_label(window)) return refuse(res, 400, "Invalid window label");
    BridgeCall call{req.matches[1].str(), req.body, std::move(window)};

    BridgeReply reply;
    if (is_plugin_command(call.command)) {
      reply = plugin_reply(call);
    } else {
      reply = handler_(call);
    }
    res.status = reply.status;
    if (!reply.stream) return res.set_content(reply.body, kJson);
    res.set_chunked_content_provider(kJson, [stream = std::move(reply.stream)](size_t, httplib::DataSink& sink) {
      std::string chunk;
      bool more = stream(chunk);
      if (!chunk.empty() && !sink.write(chunk.data(), chunk.size())) return false;
      if (!more) sink.done();
      return true;
    });
  });

  http.Get("/events", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = guard(req, false)) return refuse(res, refusal->status, refusal->text);
    std::string window = req.has_param("window") ? req.get_param_value("window") : label_of(req);
    if (!valid_label(window)) return refuse(res, 400, "Invalid window label");
    auto subscribed = events_.subscribe(window);
    if (!subscribed) {
      log::warn(kTarget, "Refused an event stream for window {}: {}", window, subscribed.error_text());
      return refuse(res, 503, subscribed.error_text());
    }
    auto sub = std::move(*subscribed);
    res.set_header("Cache-Control", "no-cache");
    auto heartbeat = options_.heartbeat;
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, heartbeat, first = true](size_t, httplib::DataSink& sink) mutable {
          std::string frame;
          if (first) {
            // Sent at once so that the client knows the subscription is in place.
            first = false;
            frame = ": connected\n\n";
            return sink.write(frame.data(), frame.size());
          }
          switch (sub->next(heartbeat, frame)) {
            case Subscription::Wait::frame: return sink.write(frame.data(), frame.size());
            case Subscription::Wait::timed_out: frame = ": ping\n\n"; return sink.write(frame.data(), frame.size());
            case Subscription::Wait::closed: sink.done(); return true;
          }
          return false;
        },
        [this, sub](bool) { events_.unsubscribe(sub); });
  });

  http.Get("/media", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.get_param_value("path");
    const std::string origin = req.get_header_value("Origin");
    auto refusal = check_media_request(req.get_header_value("Host"),
                                       req.has_header("Origin") ? std::optional<std::string_view>(origin) : std::nullopt,
                                       path, req.get_param_value("sig"), port_, token_);
    if (refusal) return refuse(res, refusal->status, refusal->text);
    if (!media_check_) return refuse(res, 404, "Not found");
    auto allowed = media_check_(path);
    if (!allowed) return refuse(res, 403, allowed.error_text());
    auto type = media_type(*allowed);
    if (!type) return refuse(res, 404, "Not a recording the pages can play");
    auto file = MediaFile::open(*allowed);
    if (!file) return refuse(res, 404, "Cannot open the recording: " + file.error_text());
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(
        (*file)->size(), std::string(*type),
        [file = *file, chunk = std::string()](size_t offset, size_t length, httplib::DataSink& sink) mutable {
          constexpr std::size_t kChunk = std::size_t{1} << 16;
          if (!file->read(offset, length < kChunk ? length : kChunk, chunk)) return false;
          return sink.write(chunk.data(), chunk.size());
        });
  });

  http.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    bool brotli = req.get_header_value("Accept-Encoding").find("br") != std::string::npos;
    PageReply page = serve_page(req.path, brotli);
    res.status = page.status;
    if (!page.csp.empty()) res.set_header("Content-Security-Policy", page.csp);
    if (page.content_encoding.empty()) return res.set_content(page.body, page.content_type);
    // Already compressed: given as a body, httplib would compress text types a second time.
    res.set_header("Content-Encoding", page.content_encoding);
    const std::size_t size = page.body.size();
    res.set_content_provider(size, page.content_type,
                             [body = std::move(page.body)](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset, length);
                             });
  });

  const int preferred = options_.preferred_port;
  int port = preferred > 0 && preferred < 65536 && http.bind_to_port("127.0.0.1", preferred) ? preferred
                                                                                             : http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("Failed to bind the command bridge to 127.0.0.1");
  // httplib listens with a queue of five connections: past it, a burst of callers waits a second
  // or more for a retried handshake, or fails. Listening again widens the queue.
  if (server->listener >= 0) ::listen(server->listener, SOMAXCONN);
  port_ = port;
  server->thread = std::thread([&http, ended = &server->ended] {
    http.listen_after_bind();
    *ended = true;
  });
  // stop() only reaches an accept loop that already runs: one called before it would be lost.
  while (!http.is_running() && !server->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (server->ended) {
    server->thread.join();
    return fail("The command bridge stopped while it started");
  }
  server_ = std::move(server);
  return ok();
}

void Bridge::stop() {
  events_.close();
  if (server_) {
    server_->http.stop();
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
