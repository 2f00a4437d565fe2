// Signed delivery against a receiver on loopback: the headers and the signature over the raw body,
// one delivery id across retries, the retry matrix on a virtual clock, excerpts, redirects that
// are not followed, and credentials that never go over plain http to another computer.
#include "webhooks/delivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "fakes/fake_server.hpp"
#include "fakes/webhook_receiver.hpp"
#include "support/json.hpp"

namespace vl::webhooks {
namespace {

using nlohmann::json;

// The fixed id and empty header list keep the tests to what they vary: the URL, the secret and the
// headers they add.
WebhookEndpoint endpoint_at(const std::string& url, const std::string& secret = "") {
  WebhookEndpoint e;
  e.id = "ep-1";
  e.url = url;
  e.secret = secret;
  return e;
}

// The title holds characters of two and three UTF-8 bytes, so the signature and body checks also
// cover text outside ASCII.
const json kPayload = json::parse(R"({"event":"meeting.completed","meeting":{"title":"Café ☕"},"version":"1"})");

// A virtual clock that records the length of every wait, so the driver below moves time by
// exactly the wait the delivery asked for.
class WaitRecordingClock final : public rt::Clock {
 public:
  TimePoint now() const override { return inner_.now(); }
  SystemTimePoint system_now() const override { return inner_.system_now(); }
  // The wait is recorded before it blocks. The driver in deliver_with runs on another thread and
  // has to know the length to end the wait.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& ready) override {
    record(deadline);
    return inner_.wait_until(lock, cv, deadline, ready);
  }
  std::vector<Duration> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // Gives the driver the clock that really moves; time stands still until it calls advance.
  rt::VirtualClock& inner() { return inner_; }

 protected:
  // Plain sleeps are recorded as well, then passed on through sleep_until of the inner clock, so
  // both kinds of wait appear in one list.
  void sleep_plain(TimePoint deadline) override {
    record(deadline);
    inner_.sleep_until(deadline);
  }

 private:
  // Stores the length, not the deadline: a deadline one second past the present virtual time is
  // kept as 1 s. The mutex is needed because the delivery thread appends while the driver copies
  // the list.
  void record(TimePoint deadline) {
    std::lock_guard lock(mutex_);
    waits_.push_back(deadline - inner_.now());
  }
  rt::VirtualClock inner_;
  mutable std::mutex mutex_;
  std::vector<Duration> waits_;
};

// Runs the delivery on its own thread and moves the clock through each wait it makes.
WebhookDeliveryResult deliver_with(const WebhookEndpoint& endpoint, DeliveryOptions options,
                                   std::vector<std::chrono::seconds>* waits = nullptr) {
  // The delivery thread uses this local clock through a pointer. The future is declared after it,
  // and the destructor of a std::async future waits for the thread, so the clock outlives the
  // delivery also on an early exit.
  WaitRecordingClock clock;
  options.clock = &clock;
  auto running =
      std::async(std::launch::async, [&] { return deliver_webhook("meeting.completed", endpoint, kPayload, options); });
  std::size_t handled = 0;
  // Polls in real time, one millisecond a round, until the delivery has finished. A delivery that
  // never waits leaves the loop without the clock being moved.
  while (running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    const auto seen = clock.waits();
    // Time moves only when there is a recorded wait not yet handled and a thread is really asleep
    // on the clock. The 20 ms limit lets the loop look at the future again instead of hanging.
    if (seen.size() <= handled || !clock.inner().wait_for_sleepers(1, std::chrono::milliseconds(20))) continue;
    // Counting handled waits means each one advances the clock once. For a delivery with two
    // retries that is 1 s and then 2 s.
    clock.inner().advance(seen[handled++]);
  }
  // Read after the loop, when no further wait can be added. duration_cast cuts off fractions, so
  // callers compare whole seconds.
  if (waits)
    for (const auto& w : clock.waits()) waits->push_back(std::chrono::duration_cast<std::chrono::seconds>(w));
  return running.get();
}

TEST(WebhookDelivery, signs_the_raw_body_and_sends_the_fixed_headers_before_the_custom_ones) {
  test::WebhookReceiver receiver(" s3cret ");
  WebhookEndpoint e = endpoint_at(receiver.url(), " s3cret ");
  // Names are trimmed and compared without regard to case. The event and content type entries
  // collide with fixed headers and are dropped, the blank name is skipped, and User-Agent is sent
  // in addition to the fixed one.
  e.headers = {{" x-vantiro-EVENT ", "spoof"}, {"  X-Trace ", "a b"}, {"User-Agent", "mine"}, {"  ", "blank"},
               {"Content-Type", "text/plain"}};
  auto r = deliver_with(e, {});
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_FALSE(r.error);
  ASSERT_EQ(receiver.count(), 1u);
  const auto got = receiver.received()[0];
  EXPECT_TRUE(got.signature_valid) << got.header("X-Vantiro-Signature");
  // The prefix sha256= has 7 characters and the digest 64 hex digits, together 71.
  EXPECT_EQ(got.header("X-Vantiro-Signature").size(), 71u);
  // The receiver must get exactly the compact form, because the signature covers these bytes and
  // not the JSON value.
  EXPECT_EQ(got.body, vl::json::dump_compact(kPayload));
  EXPECT_EQ(got.header_values("X-Vantiro-Event"), std::vector<std::string>{"meeting.completed"});
  EXPECT_EQ(got.header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(got.header("X-Trace"), "a b");
  // header_values keeps the order of arrival: the fixed value comes first and the custom one after
  // it.
  EXPECT_EQ(got.header_values("User-Agent"), (std::vector<std::string>{kUserAgent, "mine"}));
  EXPECT_EQ(got.header("X-Vantiro-Delivery").size(), 36u);
}

TEST(WebhookDelivery, no_signature_without_a_secret_and_long_keys_are_hashed_first) {
  test::WebhookReceiver receiver;
  // A secret of blanks counts as none, so no signature header is sent.
  ASSERT_TRUE(deliver_with(endpoint_at(receiver.url(), "   "), {}).success);
  EXPECT_EQ(receiver.received()[0].header("X-Vantiro-Signature"), "");

  // HMAC-SHA256 works on blocks of 64 bytes and replaces a longer key by its hash. A key of 100
  // bytes takes that branch.
  const std::string long_key(100, 'k');
  test::WebhookReceiver long_receiver(long_key);
  ASSERT_TRUE(deliver_with(endpoint_at(long_receiver.url(), long_key), {}).success);
  EXPECT_TRUE(long_receiver.received()[0].signature_valid);
  // RFC 4231 test case 2.
  EXPECT_EQ(sign_webhook_payload("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(WebhookDelivery, retries_no_answer_429_and_5xx_at_one_and_two_seconds_and_nothing_else) {
  struct Case {
    std::vector<int> statuses;  // what the receiver answers in turn
    std::size_t requests;
    bool success;
    std::optional<int> status;
  };
  // Each row lists the answers in turn. In the last one 599 is retried but 408 is not, so the
  // delivery ends after two requests and reports 408, the final answer. A 404, 400 or 301 ends it
  // at the first request.
  const std::vector<Case> cases = {
      {{503, 503, 503}, 3, false, 503},
      {{429, 200}, 2, true, 200},
      {{500, 502, 201}, 3, true, 201},
      {{404}, 1, false, 404},
      {{400}, 1, false, 400},
      {{301}, 1, false, 301},
      {{599, 408}, 2, false, 408},
  };
  for (const auto& c : cases) {
    test::WebhookReceiver receiver("k");
    // Only the 301 carries a redirect target. A client that followed it would not report the 301
    // that the table expects.
    for (int s : c.statuses) receiver.then({s, "answer " + std::to_string(s), s == 301 ? "http://127.0.0.1:1/" : ""});
    std::vector<std::chrono::seconds> waits;
    auto r = deliver_with(endpoint_at(receiver.url(), "k"), {}, &waits);
    const std::string name = testing::PrintToString(c.statuses);
    EXPECT_EQ(receiver.count(), c.requests) << name;
    EXPECT_EQ(r.attempts, c.requests) << name;
    EXPECT_EQ(r.success, c.success) << name;
    EXPECT_EQ(r.status ? std::optional<int>(*r.status) : std::nullopt, c.status) << name;
    if (!c.success) {
      EXPECT_EQ(r.error, "Endpoint responded with HTTP " + std::to_string(*c.status)) << name;
    }
    // Every row has a status, so it can be read without a check. The excerpt comes from the last
    // answer, on success as well as on failure.
    EXPECT_EQ(r.responseExcerpt, "answer " + std::to_string(*c.status)) << name;
    std::vector<std::chrono::seconds> expected_waits;
    // Waits double from one second: three requests give 1 s and 2 s, a single request gives none.
    // There is no wait after the last attempt.
    for (std::size_t i = 1; i < c.requests; ++i) expected_waits.push_back(std::chrono::seconds(1 << (i - 1)));
    EXPECT_EQ(waits, expected_waits) << name;
    const auto got = receiver.received();
    for (const auto& g : got) {
      EXPECT_EQ(g.header("X-Vantiro-Delivery"), got[0].header("X-Vantiro-Delivery")) << "one id across retries";
      EXPECT_TRUE(g.signature_valid);
    }
  }
}

TEST(WebhookDelivery, an_unreachable_receiver_is_tried_three_times_and_each_attempt_starts_clean) {
  std::vector<std::chrono::seconds> waits;
  auto r = deliver_with(endpoint_at(test::refused_url() + "/hook"), {}, &waits);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.attempts, 3u);
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.responseExcerpt);
  // The error is checked only by its prefix, as the rest is the reason given by the network layer.
  EXPECT_TRUE(r.error && r.error->starts_with("Request failed: ")) << r.error.value_or("");
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));

  // 500 with a body, then no answer twice: nothing of the first answer is left in the result.
  int calls = 0;
  DeliveryOptions scripted;
  // Replaces the network. The first call answers 500 with a body and the later two fail, so a
  // status or excerpt kept from the first attempt would show in the result.
  scripted.send = [&calls](const http::Request&) -> Result<http::Response> {
    if (++calls == 1) {
      http::Response res;
      res.status = 500;
      res.body = "boom";
      return res;
    }
    return fail("Connection refused");
  };
  auto mixed = deliver_with(endpoint_at("http://127.0.0.1:9/x"), scripted);
  // calls is changed on the delivery thread. Reading it here is sound because deliver_with has
  // already waited for that thread's result.
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(mixed.status);
  EXPECT_FALSE(mixed.responseExcerpt);
  EXPECT_EQ(mixed.error, "Request failed: Connection refused");

  // Two deliveries never share an id.
  test::WebhookReceiver receiver;
  ASSERT_TRUE(deliver_with(endpoint_at(receiver.url()), {}).success);
  ASSERT_TRUE(deliver_with(endpoint_at(receiver.url()), {}).success);
  EXPECT_NE(receiver.received()[0].header("X-Vantiro-Delivery"), receiver.received()[1].header("X-Vantiro-Delivery"));
}

TEST(WebhookDelivery, a_header_name_http_refuses_fails_every_attempt_before_sending) {
  test::WebhookReceiver receiver;
  WebhookEndpoint e = endpoint_at(receiver.url());
  // A header name may not contain a space, so the request cannot be built. That counts as a failed
  // request and is tried three times, while the receiver sees nothing.
  e.headers = {{"Bad Name", "v"}};
  auto r = deliver_with(e, {});
  EXPECT_EQ(receiver.count(), 0u);
  EXPECT_EQ(r.attempts, 3u);
  EXPECT_TRUE(r.error && r.error->starts_with("Request failed: "));
}

// The signature and custom headers must not reach a host the user never named.
TEST(WebhookDelivery, redirects_are_not_followed) {
  test::WebhookReceiver elsewhere("k");
  test::WebhookReceiver receiver("k");
  // A followed 307 would repeat the same method and body at the new address, so the second
  // receiver would get the signed request.
  receiver.then({307, "", elsewhere.url()});
  auto r = deliver_with(endpoint_at(receiver.url(), "k"), {});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST(WebhookDelivery, a_secret_and_headers_go_over_plain_http_to_another_computer_too) {
  std::vector<http::Request> sent;
  DeliveryOptions recording;
  // The scripted send keeps a copy of the request and answers 200, so an address on another
  // network can be tested without any traffic.
  recording.send = [&sent](const http::Request& request) -> Result<http::Response> {
    sent.push_back(request);
    http::Response ok;
    ok.status = 200;
    return ok;
  };
  WebhookEndpoint e = endpoint_at("http://192.168.1.20:8080/hook", "k");
  e.headers = {{"Authorization", "Bearer t"}};
  auto r = deliver_with(e, recording);
  EXPECT_TRUE(r.success) << r.error.value_or("");
  ASSERT_EQ(sent.size(), 1u);
  // Looks for the exact spelling of the name, unlike HTTP itself, and returns an empty string when
  // it is absent.
  auto header = [&](std::string_view name) {
    for (const auto& h : sent[0].headers)
      if (h.name == name) return h.value;
    return std::string();
  };
  ASSERT_TRUE(std::holds_alternative<std::string>(sent[0].body));
  // The expected signature is computed from the body that was actually handed to send, which ties
  // the header to those bytes.
  EXPECT_EQ(header("X-Vantiro-Signature"), "sha256=" + sign_webhook_payload("k", std::get<std::string>(sent[0].body)));
  EXPECT_EQ(header("Authorization"), "Bearer t");
}

TEST(WebhookDelivery, excerpts_keep_500_bytes_on_a_character_boundary) {
  EXPECT_EQ(truncate_response_excerpt(std::string(500, 'a')), std::string(500, 'a'));
  // The ellipsis comes on top of the limit: 600 bytes become 500 plus the mark, while exactly 500
  // are returned without one.
  EXPECT_EQ(truncate_response_excerpt(std::string(600, 'a')), std::string(500, 'a') + "\u2026");
  const std::string split = std::string(499, 'a') + "\u00e9" + "tail";  // é spans bytes 500 and 501
  // Cutting at 500 would keep half of the two byte character, so the cut moves back to 499.
  EXPECT_EQ(truncate_response_excerpt(split), std::string(499, 'a') + "\u2026");

  test::WebhookReceiver receiver;
  // The two deliveries below take these answers in turn. An empty body and one of white space both
  // give no excerpt at all, not an empty one.
  receiver.then({204, ""});
  receiver.then({200, "   \n"});
  auto empty = deliver_with(endpoint_at(receiver.url()), {});
  EXPECT_TRUE(empty.success);
  EXPECT_FALSE(empty.responseExcerpt);
  EXPECT_FALSE(deliver_with(endpoint_at(receiver.url()), {}).responseExcerpt);
}

TEST(WebhookDelivery, excerpts_are_read_in_the_character_set_the_answer_declares) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string excerpt;
  };
  // ISO-8859-1 is read as windows-1252, as browsers do, so byte 80 becomes the euro sign. A
  // missing or unknown character set falls back to UTF-8, and bytes that do not decode become
  // U+FFFD. The UTF-16 body needs its length of 4 spelled out because it contains zero bytes.
  const std::vector<Case> cases = {
      {"text/plain; charset=ISO-8859-1", "caf\xE9 \x80", "caf\u00E9 \u20AC"},
      {"text/plain; charset=\"windows-1252\"", "\x93ok\x94", "\u201Cok\u201D"},
      {"application/json; charset=utf-16le", std::string("o\0k\0", 4), "ok"},
      {"text/plain", "caf\xC3\xA9", "caf\u00E9"},
      {"text/plain; charset=utf-8", "bad \xE9 byte", "bad \uFFFD byte"},
      {"text/plain; charset=no-such-set", "caf\xC3\xA9", "caf\u00E9"},
      {"text/plain; charset=shift_jis", "\x82\xA0 \xFF", "\u3042 \uFFFD"},
  };
  for (const auto& c : cases) {
    test::WebhookReceiver receiver;
    // A 400 is final, so one queued answer is enough and the excerpt belongs to it.
    test::ReceiverReply reply{400, c.body};
    reply.content_type = c.content_type;
    receiver.then(reply);
    auto refused = deliver_with(endpoint_at(receiver.url()), {});
    EXPECT_EQ(refused.responseExcerpt.value_or("(none)"), c.excerpt) << c.content_type;
  }
}

TEST(WebhookDelivery, an_echoed_secret_or_credential_header_is_redacted_from_the_excerpt) {
  test::WebhookReceiver receiver;
  // The answer repeats the secret, the Authorization value and the X-Team value. The first two are
  // replaced, while the ordinary word sales stays readable.
  receiver.then({401, "bad signing secret whsec-0123456789 and token team-token-42 for team sales"});
  auto endpoint = endpoint_at(receiver.url(), "whsec-0123456789");
  endpoint.headers = {{"Authorization", "team-token-42"}, {"X-Team", "sales"}};
  auto refused = deliver_with(endpoint, {});
  ASSERT_TRUE(refused.responseExcerpt);
  EXPECT_EQ(*refused.responseExcerpt, "bad signing secret [redacted] and token [redacted] for team sales");
}

TEST(WebhookDeliveryResult, writes_its_keys_in_field_order_with_nulls) {
  WebhookDeliveryResult r;
  r.endpointId = "e";
  r.url = "u";
  // The text is compared whole, because the key order and the explicit nulls for absent values are
  // part of the format.
  EXPECT_EQ(r.to_json().dump(),
            R"({"endpointId":"e","url":"u","success":false,"status":null,"attempts":0,"error":null,"responseExcerpt":null})");
}

}  // namespace
}  // namespace vl::webhooks
