/*
 * Runs the periodic work of the module pages on one background thread. Each pass drains the views,
 * and at intervals a pass also polls the inbox. A poll loads the account, fetches the unread
 * total, compares it with the one remembered in InboxWatch, notifies on growth and then updates
 * the badge record. The watch lives on the loop's stack, so the poll needs no lock for it; the
 * cancel token is what lets stop() interrupt a request or the pause between passes.
 */
#include "modules/bridge_loop.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "vantiro/hosts.hpp"

namespace vl::modules {
namespace {

constexpr const char* kTarget = "app_lib::vantiro::modules";
constexpr const char* kInboxTitle = "vantiro Inbox";

// The body of GET /conversations/unread-summary, or the poll's own error text.
Result<InboxUnreadSummary> fetch_unread_summary(const vantiro::VantiroClient& client,
                                                const rt::CancelToken& cancel) {
  http::Request request;
  request.url = vantiro::api_origin() + "/conversations/unread-summary";
  request.headers = {{"Authorization", "Bearer " + client.api_key()}, {"x-vantiro-api-user-id", client.user_id()}};
  request.timeout = client.timeout();
  request.cancelled = [cancel] { return cancel.is_cancelled(); };
  // Remembers the status as soon as the response head arrives, because send can still fail while
  // reading the body. A 503 whose body breaks off is then reported by its status, and a 200 in the
  // same case as a parse failure.
  std::optional<int> head;
  request.on_head = [&head](const http::ResponseHead& h) {
    head = h.status;
    return true;
  };
  auto response = http::send(request);
  if (!response && !head) return fail("Failed to fetch inbox unread summary: " + response.error_text());
  const int status = response ? response->status : *head;
  if (status < 200 || status > 299) {
    return fail("Failed to fetch inbox unread summary (" + http::status_text(status) + ")");
  }
  if (!response) return fail("Failed to parse inbox unread summary: " + response.error_text());
  auto summary = json::decode_text<InboxUnreadSummary>(response->body);
  if (!summary) return fail("Failed to parse inbox unread summary: " + summary.error_text());
  return summary;
}

std::string counted(std::uint32_t growth) {
  return growth == 1 ? std::string("New message in your inbox") : std::to_string(growth) + " new messages in your inbox";
}

void notify_new_messages(const InboxServices& services, const vantiro::VantiroClient& client, InboxWatch& watch,
                         std::uint32_t growth) {
  auto fresh = fetch_unread_conversations(client, watch.seenKeys);
  // The total grew but there is no unseen conversation to show, so the growth alone is announced,
  // for example "2 new messages in your inbox".
  if (!fresh || fresh->empty()) {
    services.notify(kInboxTitle, counted(growth));
    return;
  }
  const auto& list = *fresh;
  // At most three conversations get a notification of their own; with five, the line after the
  // loop adds "+2".
  for (std::size_t i = 0; i < list.size() && i < 3; ++i) {
    const auto& c = list[i];
    const bool named = c.contactName && !text::trim(*c.contactName).empty();
    const std::string title = (named ? *c.contactName : std::string(kInboxTitle)) + " \u00b7 " + channel_label(c.source);
    services.notify(title, message_preview(c.lastMessagePreview.value_or("")));
  }
  if (list.size() >= 4) services.notify(kInboxTitle, "+" + std::to_string(list.size() - 3));
  // The conversations hidden behind the "+" count are recorded too, so a later poll does not
  // announce them as new.
  for (const auto& c : list) watch.seenKeys.insert(conversation_key(c));
}

}  // namespace

Result<InboxUnreadSummary> InboxUnreadSummary::from_json(const nlohmann::json& value) {
  InboxUnreadSummary s;
  VL_TRY(json::read_record(value, "InboxUnreadSummary",
                           {json::defaulted("total", s.total), json::defaulted("availableSources", s.availableSources)}));
  return s;
}

std::string conversation_key(const vantiro::ConversationHit& c) {
  return c.source + ":" + c.id + ":" + c.lastMessageAt.value_or("");
}

std::string channel_label(std::string_view source) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"space", "Space"},         {"email", "E-Mail"},       {"phone", "Telefon"},
      {"website", "Website"},     {"whatsapp", "WhatsApp"},  {"linkedin", "LinkedIn"},
      {"telegram", "Telegram"},   {"instagram", "Instagram"}, {"messenger", "Messenger"},
  };
  for (const auto& [from, to] : kLabels) {
    if (from == source) return std::string(to);
  }
  return std::string(source);
}

std::string message_preview(std::string_view input) {
  std::string joined;
  std::size_t at = 0;
  bool pending_blank = false;
  while (at < input.size()) {
    const auto decoded = text::decode_at(input, at);
    const std::string_view piece = input.substr(at, decoded.length);
    at += decoded.length;
    if (text::is_whitespace(decoded.code_point)) {
      // A blank is owed only once some text exists and is written only before the next character,
      // so leading and trailing whitespace vanish: "  a   b " gives "a b".
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back(' ');
    pending_blank = false;
    joined.append(piece);
  }
  // Counts characters, not bytes: 140 stay as they are, while 141 become 139 plus the ellipsis,
  // again 140.
  if (text::char_count(joined) <= 140) return joined;
  return std::string(text::truncate_chars(joined, 139)) + "\u2026";
}

Result<std::vector<vantiro::ConversationHit>> fetch_unread_conversations(const vantiro::VantiroClient& client,
                                                                         const std::set<std::string>& seen) {
  auto answer =
      vantiro::fetch_conversations(client, "/conversations", {{"unread", "true"}, {"status", "all"}, {"limit", "10"}});
  if (!answer) return answer.error();
  std::vector<vantiro::ConversationHit> fresh;
  for (auto& c : answer->conversations) {
    // A conversation with no stated direction differs from "outbound" and is kept.
    if (c.lastMessageDirection == std::optional<std::string>("outbound")) continue;
    if (seen.contains(conversation_key(c))) continue;
    fresh.push_back(std::move(c));
  }
  return fresh;
}

void set_inbox_unread(const InboxServices& services, std::uint32_t total,
                      const std::vector<std::string>& availableSources) {
  const bool reported = services.state.apps_reported;
  const bool changed = services.state.badges.write([&](BadgeRecord& b) {
    bool any = b.inbox != total;
    b.inbox = total;
    if (!reported) {
      const bool available = !availableSources.empty();
      if (b.inboxAvailable != available) any = true;
      b.inboxAvailable = available;
    }
    return any;
  });
  if (changed && services.emit_badges) services.emit_badges();
}

void poll_inbox_unread(const InboxServices& services, InboxWatch& watch, const rt::CancelToken& cancel) {
  auto account = services.load_account();
  // A failed load is treated like a missing account. Clearing the watch makes the next successful
  // poll prime it afresh, so unread messages already waiting at sign-in are not announced.
  if (!account || !*account) {
    watch.primed = false;
    watch.seenKeys.clear();
    return;
  }
  const auto client = vantiro::VantiroClient((*account)->api_key, (*account)->user_id)
                          .cancellable([cancel] { return cancel.is_cancelled(); });
  auto summary = fetch_unread_summary(client, cancel);
  if (!summary) {
    log::warn(kTarget, "Inbox unread poll failed: {}", summary.error_text());
    return;
  }
  // Growth is measured against the last successful poll: totals of 7, 9, 4 and 5 announce nothing,
  // 2, nothing and 1. The first poll only records the conversations already unread.
  if (watch.primed && summary->total > watch.lastTotal) {
    notify_new_messages(services, client, watch, summary->total - watch.lastTotal);
  } else if (!watch.primed) {
    if (auto known = fetch_unread_conversations(client, watch.seenKeys)) {
      for (const auto& c : *known) watch.seenKeys.insert(conversation_key(c));
    }
  }
  watch.primed = true;
  watch.lastTotal = summary->total;
  set_inbox_unread(services, summary->total, summary->availableSources);
}

ModuleBridgeLoop::ModuleBridgeLoop(InboxServices inbox, std::function<void()> drain_all, rt::Clock& clock)
    : inbox_(std::move(inbox)), drain_all_(std::move(drain_all)), clock_(clock) {}

ModuleBridgeLoop::~ModuleBridgeLoop() { stop(); }

void ModuleBridgeLoop::start() {
  // started_ is never set back, so a loop that was stopped cannot be started again.
  if (started_.exchange(true)) return;
  threads_.start([this](std::stop_token stop) { run_module_bridge_loop(stop); });
}

void ModuleBridgeLoop::stop() {
  // Cancelling comes first: it ends a request or sleep in progress, so the join that follows does
  // not have to wait it out.
  cancel_.cancel();
  threads_.stop();
}

void ModuleBridgeLoop::run_module_bridge_loop(std::stop_token stop) {
  InboxWatch watch;
  std::uint32_t pass = 0;
  while (!stop.stop_requested() && !cancel_.is_cancelled()) {
    if (drain_all_) drain_all_();
    // `pass` counts from 0, so passes 0, 15 and 30 poll. With 2 s between passes that is about
    // every 30 s, plus the time the work takes.
    if (pass % kInboxPollEvery == 0) poll_inbox_unread(inbox_, watch, cancel_);
    ++pass;
    passes_ = pass;
    if (!clock_.sleep_for(kBridgePassInterval, &cancel_)) return;
  }
}

}  // namespace vl::modules
