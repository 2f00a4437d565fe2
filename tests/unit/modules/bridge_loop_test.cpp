// The inbox poll against the scheduling service's fake, the texts of its notifications, and the
// loop's passes on a virtual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "fakes/vantiro_service_fake.hpp"
#include "modules/bridge_loop.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace vl::modules {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::VantiroServiceFake;

// Comparable, so a test can check a whole list of notifications at once, with their number and
// order.
struct Note {
  std::string title;
  std::string body;
  bool operator==(const Note&) const = default;
};

// The last character of the id becomes the last digit of the seconds, so id "1" gives 08:00:01Z.
// The id must therefore not be empty and should end in a digit. The extra text is pasted in as
// further members, without a comma of its own.
std::string conversation(const std::string& id, const std::string& source = "email",
                         const std::string& extra = R"("contactName":"Ann Lee","lastMessageDirection":"inbound")") {
  return R"({"source":")" + source + R"(","id":")" + id + R"(","lastMessageAt":"2026-12-18T08:00:0)" + id.back() +
         R"(Z","lastMessagePreview":"Hello )" + id + R"(",)" + extra + "}";
}

// Each item has to be complete JSON already. The comma goes before every item but the first, so an
// empty vector gives an empty list.
std::string conversations(const std::vector<std::string>& items) {
  std::string out = R"({"conversations":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

// The sources are pasted in as raw JSON, so a caller passes a list with its brackets and quotes.
FakeReply summary(std::uint32_t total, const std::string& sources = R"(["email"])") {
  return FakeReply(200, R"({"total":)" + std::to_string(total) + R"(,"availableSources":)" + sources + "}");
}

// Polls the service's fake once per call of poll(). What one poll learns reaches the next through
// watch_ and state_, while the callbacks only count badge events and collect notifications. The
// services are built anew for each poll but refer to the same members, so changing signed_in_
// takes effect at the next one.
class InboxPoll : public ::testing::Test {
 protected:
  InboxServices services() {
    return InboxServices{
        .state = state_,
        .load_account = [this]() -> Result<std::optional<vantiro::VantiroCredentials>> {
          // Having no account is a successful result with an empty optional, not an error.
          if (!signed_in_) return std::optional<vantiro::VantiroCredentials>();
          return std::optional(vantiro::VantiroCredentials{VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId,
                                                           std::nullopt, std::nullopt});
        },
        .emit_badges = [this] { ++badge_events_; },
        .notify = [this](const std::string& title, const std::string& body) { notes_.push_back({title, body}); },
    };
  }
  void poll() { poll_inbox_unread(services(), watch_, {}); }
  // Empties the list as it hands it over, so each check sees only what was shown since the last
  // one.
  std::vector<Note> take_notes() { return std::exchange(notes_, {}); }

  // Declared before api_, whose initializer asks it for its address.
  VantiroServiceFake service_;
  test::ScopedEnv api_{"VANTIRO_API_BASE_URL", service_.origin()};
  ModuleState state_;
  InboxWatch watch_;
  bool signed_in_ = true;
  int badge_events_ = 0;
  std::vector<Note> notes_;
};

TEST_F(InboxPoll, FirstPollLearnsLaterPollsNotify) {
  // Start-up with 5 unread: nothing is shown, the badge reads 5.
  service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(5));
  // The list is fetched on the first poll as well, although nothing is shown: the conversations in
  // it are remembered so that they are not announced later.
  service_.then("GET", VantiroServiceFake::kConversations,
                FakeReply(200, conversations({conversation("1"), conversation("2")})));
  poll();
  EXPECT_TRUE(take_notes().empty());
  EXPECT_EQ(state_.badge_snapshot().inbox, 5U);
  EXPECT_EQ(state_.badge_snapshot().inboxAvailable, true);
  EXPECT_EQ(badge_events_, 1);
  EXPECT_TRUE(watch_.primed);
  // A key joins source, id and time of the last message. A later message in a known conversation
  // therefore makes a new key and can be announced.
  EXPECT_EQ(watch_.seenKeys, (std::set<std::string>{"email:1:2026-12-18T08:00:01Z", "email:2:2026-12-18T08:00:02Z"}));

  // 6 with one new WhatsApp message (the two known ones come back too).
  service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(6));
  // The total rises by one but three conversations come back; the remembered keys single out the
  // new one. It has no direction, which does not count as outbound, and the runs of blanks in its
  // preview shrink to single spaces.
  service_.then("GET", VantiroServiceFake::kConversations,
                FakeReply(200, conversations({conversation("1"),
                                              R"({"source":"whatsapp","id":"3","contactName":"Bo",)"
                                              R"("lastMessagePreview":"  see  you\n tomorrow ","lastMessageAt":"t3"})",
                                              conversation("2")})));
  poll();
  EXPECT_EQ(take_notes(), (std::vector<Note>{{"Bo \u00b7 WhatsApp", "see you tomorrow"}}));

  // 6 → 11 with five new: three of them, then "+2"; all five remembered.
  std::vector<std::string> five;
  // The rise from 6 to 11 matches five new conversations. Three get a notification each and the
  // remaining two are summed up as "+2".
  for (const char* id : {"4", "5", "6", "7", "8"}) five.push_back(conversation(id));
  service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(11));
  service_.then("GET", VantiroServiceFake::kConversations, FakeReply(200, conversations(five)));
  poll();
  EXPECT_EQ(take_notes(), (std::vector<Note>{{"Ann Lee \u00b7 E-Mail", "Hello 4"},
                                             {"Ann Lee \u00b7 E-Mail", "Hello 5"},
                                             {"Ann Lee \u00b7 E-Mail", "Hello 6"},
                                             {"vantiro Inbox", "+2"}}));
  // Two from the first poll, one from the second and five now: those behind the "+2" are
  // remembered too.
  EXPECT_EQ(watch_.seenKeys.size(), 8U);

  // A drop, then a rise measured from the lower value; the list fails: the generic text.
  service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(4));
  poll();
  // The total went 11, 4, 7. Measured from 4 the rise is 3, as the text says; measured from 11
  // there would be none and the messages would pass unnoticed.
  service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(7));
  service_.then("GET", VantiroServiceFake::kConversations, FakeReply(500, R"({"error":"down"})"));
  poll();
  EXPECT_EQ(take_notes(), (std::vector<Note>{{"vantiro Inbox", "3 new messages in your inbox"}}));

  // Only outbound or known conversations: the generic text, in the singular for one.
  service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(8));
  // The total rises from 7 to 8, but conversation 4 is already known and 9 is outbound. Nothing is
  // left to name, so the general text stands in.
  service_.then("GET", VantiroServiceFake::kConversations,
                FakeReply(200, conversations({conversation("4"), conversation("9", "email", R"("lastMessageDirection":"outbound")")})));
  poll();
  EXPECT_EQ(take_notes(), (std::vector<Note>{{"vantiro Inbox", "New message in your inbox"}}));

  // Same total and availability: no badge event.
  const int events = badge_events_;
  // A poll that changes neither the total nor the availability must not announce the badges again.
  service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(8));
  poll();
  EXPECT_EQ(badge_events_, events);
  EXPECT_TRUE(take_notes().empty());
}

TEST_F(InboxPoll, NotificationTitlesAndBodies) {
  struct Case {
    const char* conversation;
    Note note;
  };
  // A name that is missing or blank is replaced by the inbox's own, and a preview that is missing
  // or blank gives an empty body. "Slack" and "WhatsApp" are not among the lower-case sources with
  // a label, so they appear as they came.
  const Case cases[] = {
      {R"({"source":"email","id":"a","contactName":"   "})", {"vantiro Inbox \u00b7 E-Mail", ""}},
      {R"({"source":"Slack","id":"b","contactName":"Cy","lastMessagePreview":"x"})", {"Cy \u00b7 Slack", "x"}},
      {R"({"source":"phone","id":"c","lastMessagePreview":"\t"})", {"vantiro Inbox \u00b7 Telefon", ""}},
      {R"({"source":"WhatsApp","id":"d","contactName":"Di"})", {"Di \u00b7 WhatsApp", ""}},
  };
  // This first poll only learns. Without it the first case would be taken in silently and give no
  // notification.
  service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(0));
  poll();
  std::uint32_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation);
    // Each round raises the total by one, because without a rise there would be nothing to
    // announce.
    service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(++total));
    service_.then("GET", VantiroServiceFake::kConversations, FakeReply(200, conversations({c.conversation})));
    poll();
    EXPECT_EQ(take_notes(), (std::vector<Note>{c.note}));
  }
}

TEST_F(InboxPoll, RequestsCarryTheAccountAndNoContentType) {
  // One poll on a fresh watch makes both requests, so the headers and the query can be checked
  // from a single round.
  poll();
  auto summaries = service_.requests_to("GET", VantiroServiceFake::kUnreadSummary);
  ASSERT_EQ(summaries.size(), 1U);
  EXPECT_EQ(summaries[0].header("Authorization"), std::string("Bearer ") + VantiroServiceFake::kApiKey);
  EXPECT_EQ(summaries[0].header("x-vantiro-api-user-id"), VantiroServiceFake::kUserId);
  // An absent header reads as an empty string here; a GET without a body has no content type to
  // declare.
  EXPECT_EQ(summaries[0].header("Content-Type"), "");
  auto lists = service_.requests_to("GET", VantiroServiceFake::kConversations);
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(lists[0].query, "unread=true&status=all&limit=10");
}

TEST_F(InboxPoll, FailuresLeaveWatchAndBadgesAsTheyWere) {
  // Gives the watch a total of 2 and the badges a known state, so that a failure which reset
  // either of them would be noticed.
  service_.then("GET", VantiroServiceFake::kUnreadSummary, summary(2));
  poll();
  const auto badges = state_.badge_snapshot();
  const int events = badge_events_;
  struct Case {
    FakeReply reply;
    const char* warning;
  };
  // The columns point at the last character of the number: in {"total":-1} the value takes columns
  // 10 and 11. 4294967296 is 2 to the power of 32, one more than a u32 can hold, and its ten
  // digits end at column 19.
  const Case cases[] = {
      {FakeReply(401, R"({"error":"unauthorized"})"), "Failed to fetch inbox unread summary (401 Unauthorized)"},
      {FakeReply(503, ""), "Failed to fetch inbox unread summary (503 Service Unavailable)"},
      {FakeReply(200, R"({"total":-1})"),
       "Failed to parse inbox unread summary: invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {FakeReply(200, R"({"total":1.5})"), "Failed to parse inbox unread summary: invalid type: floating point `1.5`, "
                                           "expected u32 at line 1 column 12"},
      {FakeReply(200, R"({"total":4294967296})"), "Failed to parse inbox unread summary: invalid value: integer "
                                                   "`4294967296`, expected u32 at line 1 column 19"},
      {FakeReply(200, "<html>"), "Failed to parse inbox unread summary: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // A new capture for each case, so a warning from an earlier round cannot satisfy the check.
    test::LogCapture logs("warn");
    service_.then("GET", VantiroServiceFake::kUnreadSummary, c.reply);
    poll();
    EXPECT_TRUE(logs.has(std::string("app_lib::vantiro::modules|Inbox unread poll failed: ") + c.warning))
        << logs.text();
    EXPECT_EQ(state_.badge_snapshot(), badges);
    EXPECT_EQ(badge_events_, events);
    EXPECT_TRUE(watch_.primed);
    // The last total stays at 2, so the next good poll measures its rise from there and messages
    // that came in during the failure are still announced.
    EXPECT_EQ(watch_.lastTotal, 2U);
  }

  // Takes the place of the fake's address for the rest of the test. With no answer at all there is
  // no status to name, so this warning lacks the part in brackets that the 401 and 503 have.
  test::ScopedEnv refused("VANTIRO_API_BASE_URL", test::refused_url());
  test::LogCapture logs("warn");
  poll();
  ASSERT_EQ(logs.lines().size(), 1U) << logs.text();
  // Only the start is compared, since the rest is the wording of the connection error.
  EXPECT_TRUE(logs.lines()[0].starts_with(
      "app_lib::vantiro::modules|Inbox unread poll failed: Failed to fetch inbox unread summary: "))
      << logs.text();
}

TEST_F(InboxPoll, NoAccountForgetsWhatItLearnedSilently) {
  // Gives the watch one key to lose; otherwise an empty set after signing out would prove nothing.
  service_.then("GET", VantiroServiceFake::kConversations, FakeReply(200, conversations({conversation("1")})));
  poll();
  ASSERT_EQ(watch_.seenKeys.size(), 1U);
  signed_in_ = false;
  // Captures from the lowest level up, so an empty log means that being signed out is not
  // mentioned even as a detail.
  test::LogCapture logs("trace");
  const auto before = service_.requests().size();
  poll();
  // The watch is back in the state it has before a first poll, so no total or key of the old
  // account is carried over.
  EXPECT_FALSE(watch_.primed);
  EXPECT_TRUE(watch_.seenKeys.empty());
  EXPECT_EQ(service_.requests().size(), before);
  EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

TEST_F(InboxPoll, AvailabilityFollowsSourcesUntilTheAppsAreReported) {
  // The answer has no list of sources, which counts as the inbox not being available. That still
  // changes the badges, because before this poll the availability was unknown.
  service_.then("GET", VantiroServiceFake::kUnreadSummary, FakeReply(200, R"({"total":0})"));
  poll();
  EXPECT_EQ(state_.badge_snapshot().inboxAvailable, false);
  EXPECT_EQ(badge_events_, 1);  // unknown → false

  // Once the apps are reported, the availability set from them stands. The empty list of sources
  // below would otherwise turn it to false and raise a second badge event.
  state_.apps_reported = true;
  state_.badges.write([](BadgeRecord& b) { b.inboxAvailable = true; });
  service_.then("GET", VantiroServiceFake::kUnreadSummary, FakeReply(200, R"({"total":0,"availableSources":[]})"));
  poll();
  EXPECT_EQ(state_.badge_snapshot().inboxAvailable, true);
  EXPECT_EQ(badge_events_, 1);
}

TEST(InboxTexts, MessagePreview) {
  const std::string long_text(200, 'x');
  struct Case {
    std::string text;
    std::string preview;
  };
  // At most 140 characters: 140 are kept as they are, while 141 become 139 and an ellipsis, which
  // makes 140 again. The count is in characters and not bytes, as the case of 150 two-byte letters
  // shows. The no-break space and the wide ideographic space count as blanks too.
  const Case cases[] = {
      {"  Hello  there\n friend ", "Hello there friend"},
      {"", ""},
      {" \t\n", ""},
      {"a\u00a0b\u3000c", "a b c"},
      {long_text, std::string(139, 'x') + "\u2026"},
      {std::string(140, 'y'), std::string(140, 'y')},
      {std::string(141, 'z'), std::string(139, 'z') + "\u2026"},
      {[] { std::string s; for (int i = 0; i < 150; ++i) s += "\u00e9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 139; ++i) s += "\u00e9"; return s + "\u2026"; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(message_preview(c.text), c.preview) << c.text;
}

TEST(InboxTexts, ChannelLabels) {
  // The source is matched exactly, so "Email" with a capital is passed through just like the
  // unknown "sms".
  const std::pair<const char*, const char*> cases[] = {
      {"space", "Space"},         {"email", "E-Mail"},       {"phone", "Telefon"},     {"website", "Website"},
      {"whatsapp", "WhatsApp"},   {"linkedin", "LinkedIn"},  {"telegram", "Telegram"}, {"instagram", "Instagram"},
      {"messenger", "Messenger"}, {"Email", "Email"},        {"sms", "sms"},           {"", ""},
  };
  for (const auto& [source, label] : cases) EXPECT_EQ(channel_label(source), label) << source;
}

// The loop on a virtual clock: a drain every pass, the poll on passes 0, 15 and 30.
TEST(BridgeLoop, DrainsEveryPassAndPollsEveryFifteenth) {
  VantiroServiceFake service;
  test::ScopedEnv api("VANTIRO_API_BASE_URL", service.origin());
  ModuleState state;
  rt::VirtualClock clock;
  // Atomic because the loop counts up on its own thread while the test reads.
  std::atomic<int> drains{0};
  InboxServices inbox{
      .state = state,
      .load_account = []() -> Result<std::optional<vantiro::VantiroCredentials>> {
        return std::optional(vantiro::VantiroCredentials{VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId,
                                                         std::nullopt, std::nullopt});
      },
      .emit_badges = [] {},
      .notify = [](const std::string&, const std::string&) {},
  };
  // Declared after the counter and the clock it refers to, so it is destroyed before them.
  ModuleBridgeLoop loop(inbox, [&] { ++drains; }, clock);
  loop.start();
  const auto start = clock.now();
  for (int pass = 1; pass <= 31; ++pass) {
    // Once the loop sleeps, its pass is over and the counters hold still. Reading them or moving
    // the clock any sooner would race with the loop's thread.
    ASSERT_TRUE(clock.wait_for_sleepers(1)) << "pass " << pass;
    EXPECT_EQ(drains.load(), pass);
    EXPECT_EQ(loop.passes(), static_cast<std::uint32_t>(pass));
    // Two seconds of virtual time end the sleep and let the next pass begin; 31 such steps make
    // the 62 seconds checked below.
    clock.advance(2s);
  }
  // The last step has started a 32nd pass, which has to finish before the totals are read.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.now() - start, 62s);
  // Counted from zero, the 32 passes are 0 to 31, and the poll falls on 0, 15 and 30.
  EXPECT_EQ(service.count("GET", VantiroServiceFake::kUnreadSummary), 3U);
  loop.stop();
  // Stopping adds no further drain to the 32 passes.
  EXPECT_EQ(drains.load(), 32);
}

TEST(BridgeLoop, StopEndsAPollInFlight) {
  VantiroServiceFake service;
  test::ScopedEnv api("VANTIRO_API_BASE_URL", service.origin());
  // The answer is held back for 300 seconds, far longer than the stop below may take, so the poll
  // cannot simply end by itself in time.
  service.reply("GET", VantiroServiceFake::kUnreadSummary, FakeReply(200, "{}", "application/json", {}, 300s));
  ModuleState state;
  rt::VirtualClock clock;
  std::atomic<bool> asked{false};
  InboxServices inbox{
      .state = state,
      .load_account = [&]() -> Result<std::optional<vantiro::VantiroCredentials>> {
        asked = true;
        return std::optional(vantiro::VantiroCredentials{VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId,
                                                         std::nullopt, std::nullopt});
      },
      .emit_badges = [] {},
      .notify = [](const std::string&, const std::string&) {},
  };
  ModuleBridgeLoop loop(inbox, [] {}, clock);
  loop.start();
  while (service.count("GET", VantiroServiceFake::kUnreadSummary) == 0) std::this_thread::yield();
  // Taken from the real clock: the request waits in real time, which the loop's virtual clock does
  // not measure.
  const auto before = std::chrono::steady_clock::now();
  loop.stop();
  // Well under the 300 seconds of the delayed answer, so the stop must have broken off the
  // request. The wide margin leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 120s);
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace vl::modules
