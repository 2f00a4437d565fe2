/*
 * Runs summary jobs from the start command to their stored ending, over a real SQLite database and
 * loopback model servers, then checks the rows, the events and the requests the servers received.
 * A typical test sets the replies first, starts a job and polls its status until it is no longer
 * pending. Action items are extracted after the summary is stored, so tests wait for a log line
 * before they look at that later work. A few tests skip the job and call the database functions,
 * or the settling of held summaries, directly.
 */
#include "integration/summary/summary_fixture.hpp"
#include "database/repositories/imported_meeting.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "database/repositories/summary_settings.hpp"
#include "summary/held_summary.hpp"
#include "summary/processor.hpp"
#include "summary/transcript_fit.hpp"

#include <algorithm>
#include <fstream>
#include <atomic>
#include <latch>

namespace vl::test {
namespace {

const std::string kChat = "/v1/chat/completions";

TEST_F(SummaryDb, openai_job_completes_with_title_result_and_action_items) {
  add_meeting("m1", "Untitled", {"We ship on Friday.", "Anna sends the report."}, "'[\"Bob\"]'");
  // The queued reply answers the first POST and the standing one below answers later ones. The job
  // drops the line before the heading, takes the heading as the title and keeps the rest as the
  // markdown.
  openai_.then("POST", kChat, {200, wire::openai_chat({"Intro line\n# Weekly Sync\n\n## Summary\nAll good."})});
  // The list is wrapped in prose and its values are padded: the job must find the array, trim the
  // text to "Send report" and store the blank due date as NULL.
  openai_.reply("POST", kChat,
                {200, wire::openai_chat({R"(Here: [{"text":" Send report ","owner":"Anna","due_date":" "}])"})});

  auto started = ok_call("api_process_transcript", {{"text", "Anna: We ship on Friday."},
                                                     {"model", "openai"},
                                                     {"modelName", "gpt-4o"},
                                                     {"meetingId", "m1"},
                                                     {"templateId", "standard_meeting"}});
  // The process id is the meeting's own id, so the status is later asked for by meeting.
  EXPECT_EQ(started.dump(), R"({"message":"Summary generation started","process_id":"m1"})");
  auto status = wait_for_end("m1");
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["meetingName"], "Weekly Sync");
  EXPECT_EQ(status["data"].dump(), R"({"markdown":"## Summary\nAll good."})");
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(value("SELECT title AS value FROM meetings WHERE id = 'm1'"), "Weekly Sync");
  // The status turns completed before the extraction request is answered, so the rows and the
  // request count below are stable only from this log line on.
  wait_for_log("Replaced AI action items for meeting m1: 1 items");
  // The event may come a moment after the log line, so this polls for up to 1000 times 10 ms, ten
  // seconds in all.
  for (int i = 0; i < 1000 && events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(events(), std::vector<std::string>{R"({"meetingId":"m1"})"});
  // COALESCE is needed because joining a NULL with || would make the whole SQL value NULL.
  EXPECT_EQ(value("SELECT text || '|' || owner || '|' || COALESCE(due_date, 'NULL') || '|' || source AS value "
                  "FROM action_items WHERE meeting_id = 'm1'"),
            "Send report|Anna|NULL|ai");

  auto requests = openai_.requests();
  // An assert, not an expect, since the next lines index into the list. One request is the summary
  // and the other the action items.
  ASSERT_EQ(requests.size(), 2u);
  const auto first = body(requests[0]);
  const std::string system = first["messages"][0]["content"];
  // The date is the day part of the created_at that add_meeting writes, 2026-03-05T10:00:00+00:00,
  // and Bob comes from the participants column's JSON array.
  EXPECT_NE(system.find("- Meeting Date: 2026-03-05\n- Spelling reference"), std::string::npos);
  EXPECT_NE(system.find("evidence that it was discussed): Bob\n"), std::string::npos);
  // The user message holds the text argument of the command and not the stored lines: "Anna sends
  // the report." is in the table but not here.
  EXPECT_EQ(first["messages"][1]["content"], "\n<transcript_chunks>\nAnna: We ship on Friday.\n</transcript_chunks>\n");
  EXPECT_FALSE(log_.contains("All good."));  // the summary's length is logged, not its text
}

// Every request of a job fits the window: its two messages, the chat template and the reply room.
void expect_each_request_fits(const std::vector<RecordedRequest>& requests, const char* path, std::uint64_t window) {
  for (const auto& r : requests) {
    // Other paths, such as the question for the model's window, carry no messages to measure.
    if (r.path != path) continue;
    const auto b = body(r);
    // The reply room is worked out here from the window with no configured maximum; the limit that
    // the request itself carries is not read.
    const std::uint64_t used = summary::estimate_tokens(b["messages"][0]["content"].get<std::string>()) +
                               summary::estimate_tokens(b["messages"][1]["content"].get<std::string>()) +
                               summary::kChatTemplateTokens + summary::reply_room(window, std::nullopt);
    // The first 80 characters of the user message tell which kind of request was too large.
    EXPECT_LE(used, window) << b["messages"][1]["content"].get<std::string>().substr(0, 80);
  }
}

// Counts requests for a single part by their tag. The closing bracket matters: the final request
// uses <transcript_chunks>, which this text does not match. A part that is asked again counts
// again.
std::size_t parts_sent(const std::vector<RecordedRequest>& requests, const char* path) {
  std::size_t n = 0;
  for (const auto& r : requests)
    if (r.path == path && body(r)["messages"][1]["content"].get<std::string>().find("<transcript_chunk>") != std::string::npos) ++n;
  return n;
}

// Repeats a sentence of 24 characters until the length is reached, so the result can be a little
// longer than asked: 12000 gives exactly 12000, but 50000 gives 2084 sentences, or 50016
// characters.
std::string long_transcript(std::size_t chars) {
  std::string transcript;
  while (transcript.size() < chars) transcript += "We talk about the plan. ";
  return transcript;
}

TEST_F(SummaryDb, long_transcript_on_ollama_is_chunked_then_combined) {
  add_meeting("m2", "Long", {"x"});
  // The job learns the window from this reply, so the 4096 here and the 4096 checked below must
  // stay the same.
  ollama_.reply("POST", "/api/show", {200, wire::ollama_show("llama", "", R"({"llama.context_length":4096})")});
  // About 4200 tokens: more than the final request holds beside the instructions.
  const std::string transcript = long_transcript(12000);
  // One standing answer serves the parts, the combining, the final request and the action items,
  // so the order of requests can be told only from their user messages.
  ollama_.reply("POST", "/api/chat", {200, wire::ollama_chat("part")});

  ok_call("api_process_transcript",
          {{"text", transcript}, {"model", "ollama"}, {"modelName", "llama3"}, {"meetingId", "m2"}});
  EXPECT_EQ(wait_for_end("m2")["status"], "completed");
  wait_for_log("Action item extraction failed for meeting m2");  // "part" holds no list

  const auto requests = ollama_.requests();
  const std::size_t parts = parts_sent(requests, "/api/chat");
  EXPECT_GE(parts, 2u);
  expect_each_request_fits(requests, "/api/chat", 4096);
  std::vector<std::string> users;
  for (const auto& r : requests)
    if (r.path == "/api/chat") users.push_back(body(r)["messages"][1]["content"]);
  // After the parts come at least one combining request and the final one; the indexes used below
  // rely on that.
  ASSERT_GE(users.size(), parts + 2);
  // Both searches give the same position only if the first part opens with the transcript's first
  // words right after its tag.
  EXPECT_EQ(users[0].find("<transcript_chunk>\nWe talk about the plan."), users[0].find("<transcript_chunk>"));
  // The request straight after the last part joins the part summaries in order, with a line of
  // three dashes between them.
  EXPECT_NE(users[parts].find("<summaries>\npart\n---\npart"), std::string::npos);
  // The final request is given the combined text, not the transcript, although it uses the tag a
  // short transcript would have.
  EXPECT_EQ(users[parts + 1], "\n<transcript_chunks>\npart\n</transcript_chunks>\n");
  // The stored count is the number of parts sent, without the combining and final requests.
  EXPECT_EQ(value("SELECT CAST(chunk_count AS TEXT) AS value FROM summary_processes WHERE meeting_id = 'm2'"),
            std::to_string(parts));
}

TEST_F(SummaryDb, custom_server_reporting_a_small_window_gets_the_transcript_in_parts) {
  add_meeting("m9", "Long", {"x"});
  // A full chat address pasted as the endpoint, and no key.
  ASSERT_TRUE(database::save_custom_openai_config(
      pool(), {openai_.url("/v1/chat/completions"), std::nullopt, "local", std::nullopt, std::nullopt, std::nullopt,
               std::nullopt}));
  // The model list names only the training window; the server's properties name the one it serves.
  openai_.reply("GET", "/v1/models",
                {200, R"({"object":"list","data":[{"id":"local.gguf","object":"model","meta":{"n_ctx_train":32768}}]})"});
  // The two replies disagree on purpose: 32768 in the list against 2048 here. The check against
  // 2048 below fails if the job believes the list. Both addresses are built from the server's root
  // although the configured endpoint is a full chat address.
  openai_.reply("GET", "/props", {200, R"({"default_generation_settings":{"n_ctx":2048},"total_slots":1})"});
  // About 1050 tokens: under the old threshold of 1748, yet far more than fits beside the
  // instructions of the final request.
  const std::string transcript = long_transcript(3000);
  openai_.reply("POST", kChat, {200, wire::openai_chat({"part"})});

  ok_call("api_process_transcript",
          {{"text", transcript}, {"model", "custom-openai"}, {"modelName", "local"}, {"meetingId", "m9"}});
  const auto done = wait_for_end("m9");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  wait_for_log("Action item extraction failed for meeting m9");
  const std::size_t parts = parts_sent(openai_.requests(), kChat.c_str());
  EXPECT_GE(parts, 1u);
  expect_each_request_fits(openai_.requests(), kChat.c_str(), 2048);
  // The settings row still holds sk-test for openai, so this also shows that the key of another
  // provider is not sent to the custom server, neither with the chat requests nor with the
  // questions about its window.
  for (const auto& r : openai_.requests()) EXPECT_FALSE(r.headers.count("Authorization")) << r.path;
  EXPECT_EQ(value("SELECT CAST(chunk_count AS TEXT) AS value FROM summary_processes WHERE meeting_id = 'm9'"),
            std::to_string(parts));

  // A window that cannot even hold the instructions: said plainly, and nothing is sent.
  openai_.reply("GET", "/props", {200, R"({"default_generation_settings":{"n_ctx":512},"total_slots":1})"});
  // The fake counts requests over the whole test, so the earlier run's total is kept to compare
  // with. The new /props reply takes effect on the same meeting's next run: the window of the
  // earlier run is not reused.
  auto before = openai_.count("POST", kChat);
  ok_call("api_process_transcript",
          {{"text", transcript}, {"model", "custom-openai"}, {"modelName", "local"}, {"meetingId", "m9"}});
  auto failed = wait_for_end("m9");
  EXPECT_EQ(failed["status"], "failed");
  // The sentence names the window the server reported, 512, and is the whole error, without a
  // prefix from the job.
  EXPECT_EQ(failed["error"], "This model reads 512 tokens at once: too few for a summary. Choose a model with a "
                             "larger window or raise its context on the server.");
  EXPECT_EQ(openai_.count("POST", kChat), before);

  // A server that reports no window: one pass, as for a hosted service.
  openai_.reply("GET", "/props", {404, "{}"});
  openai_.reply("POST", kChat, {200, wire::openai_chat({"# Plan\n\nDone."})});
  before = openai_.count("POST", kChat);
  ok_call("api_process_transcript",
          {{"text", transcript}, {"model", "custom-openai"}, {"modelName", "local"}, {"meetingId", "m9"}});
  EXPECT_EQ(wait_for_end("m9")["status"], "completed");
  // A single pass is stored as one chunk, not as zero.
  EXPECT_EQ(value("SELECT CAST(chunk_count AS TEXT) AS value FROM summary_processes WHERE meeting_id = 'm9'"), "1");
  EXPECT_LE(openai_.count("POST", kChat) - before, 2u);  // the summary and, maybe, the item extraction
}

// A part of a long meeting refused by the server is asked once more; refused again, the summary
// fails with a sentence saying so: a summary of the other parts would read as the whole meeting's.
// Each request carries the reply room its window keeps as its reply limit.
TEST_F(SummaryDb, a_part_refused_twice_fails_the_summary_and_once_is_asked_again) {
  add_meeting("m10", "Long", {"x"});
  ASSERT_TRUE(database::save_custom_openai_config(
      pool(), {openai_.url("/v1"), std::nullopt, "local", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  openai_.reply("GET", "/props", {200, R"({"default_generation_settings":{"n_ctx":2048},"total_slots":1})"});
  // 9000 characters are 375 sentences, enough for at least three parts on this window, so there is
  // a part after the refused second one.
  const std::string transcript = long_transcript(9000);
  const FakeReply refused{500, R"({"error":{"code":500,"message":"failed to decode the batch","type":"server_error"}})"};
  openai_.reply("POST", kChat, {200, wire::openai_chat({"part"})});

  struct Case {
    int refusals;  // of the second part's request
    const char* status;
  };
  // The completed run goes last: its action-item request comes after it.
  for (const Case c : {Case{2, "failed"}, Case{1, "completed"}}) {
    SCOPED_TRACE(c.refusals);
    // Requests of all cases pile up in the fake; this mark lets each case look at its own run.
    const auto before = openai_.requests().size();
    // The queue is used up in order: the first part is answered, the second meets the refusals,
    // and whatever follows gets the standing answer.
    openai_.then("POST", kChat, {200, wire::openai_chat({"part"})});
    for (int i = 0; i < c.refusals; ++i) openai_.then("POST", kChat, refused);
    ok_call("api_process_transcript",
            {{"text", transcript}, {"model", "custom-openai"}, {"modelName", "local"}, {"meetingId", "m10"}});
    const auto done = wait_for_end("m10");
    ASSERT_EQ(done["status"], c.status) << done.dump();
    const auto requests = openai_.requests();
    const std::vector<RecordedRequest> run(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
    const std::size_t parts = parts_sent(run, kChat.c_str());
    // The failed run reaches exactly three: part 1, part 2 and part 2 again. The completed run
    // sends those three and the parts after them.
    ASSERT_GE(parts, 3u);
    for (const auto& r : run) {
      // The tag is left open on purpose: without its bracket it matches both the single parts and
      // the final <transcript_chunks> request, so the reply limit is checked on both.
      if (r.path == kChat && body(r)["messages"][1]["content"].get<std::string>().find("<transcript_chunk") != std::string::npos) {
        EXPECT_EQ(body(r)["max_tokens"], summary::reply_room(2048, std::nullopt));
      }
    }
    if (c.refusals == 1) {
      wait_for_log("Chunk 2/");
      continue;
    }
    // The parts after the refused one are never asked.
    EXPECT_EQ(parts, 3u);
    // The total after "Part 2 of " is left out of the check, since it depends on how the text is
    // split. The rest must carry the status line and the server's own message.
    const std::string error = done["error"];
    EXPECT_TRUE(error.starts_with("Part 2 of ")) << error;
    EXPECT_NE(error.find(" of the meeting could not be summarised, so no summary was made: LLM API request failed: 500 "
                         "Internal Server Error: failed to decode the batch"),
              std::string::npos)
        << error;
  }
}

// A model's server that writes until the reply limit it is sent (a quarter token a character, as
// a tokenizer counts ordinary words), answering as OpenAI-style servers and Ollama do. A request
// whose user message holds `refuse_marker` is refused `refusals` times first.
class WritingModel : public FakeServer {
 public:
  // Stops the server while this object is still whole. Left to the base destructor, a request
  // could arrive when the members that answer_first reads, and the override itself, are already
  // gone.
  ~WritingModel() override { stop(); }
  // Empty means that nothing is refused. It is a plain string read while requests are answered, so
  // set it only when no job is running.
  std::string refuse_marker;
  // Mutable because answer_first is const yet counts down, and atomic because the test sets and
  // reads it while the server may be answering.
  mutable std::atomic<int> refusals{0};
  std::atomic<bool> past_its_limit{false};  // writes 4000 tokens whatever the limit

 protected:
  // Answers the chat paths itself. For other requests it returns nothing, which leaves them to the
  // replies set with reply(), such as /props and /api/show.
  std::optional<FakeReply> answer_first(const RecordedRequest& r) const override {
    if (r.method != "POST" || (r.path != "/v1/chat/completions" && r.path != "/api/chat")) return std::nullopt;
    const auto b = nlohmann::json::parse(r.body);
    const std::string user = b["messages"][1]["content"];
    // Only requests that hold the marker use up a refusal, so a count of zero afterwards proves
    // that the marked request really was sent that often.
    if (!refuse_marker.empty() && user.find(refuse_marker) != std::string::npos && refusals > 0) {
      --refusals;
      return FakeReply(500, R"({"error":{"code":500,"message":"failed to decode the batch","type":"server_error"}})");
    }
    const bool ollama = r.path == "/api/chat";
    // Action items: each part names the same task.
    if (user.find("<transcript>\n") != std::string::npos) {
      // The same task comes back for each part of the transcript, so a stored total of one item
      // shows that the job merges repeats.
      const std::string items = R"([{"text":"Send the plan","owner":"Anna","due_date":null}])";
      return FakeReply(200, ollama ? wire::ollama_chat(items) : wire::openai_chat({items}));
    }
    // Ollama keeps the limit inside options and the other servers at the top level. A missing
    // limit becomes a null value and is then treated as 4000 tokens.
    const auto& limit = ollama ? b["options"].value("num_predict", nlohmann::json()) : b.value("max_tokens", nlohmann::json());
    const std::size_t tokens = limit.is_number() && !past_its_limit ? limit.get<std::size_t>() : 4000;
    // Adds six characters at a time while the result stays under four characters a token. With a
    // limit of 100 it stops at 397 characters, or 99.25 tokens, so the reply fills its limit
    // without passing it.
    std::string text = "# Plan\n";
    while ((text.size() + 6) * 0.25 < static_cast<double>(tokens)) text += "said. ";
    return FakeReply(200, ollama ? wire::ollama_chat(text) : wire::openai_chat({text}));
  }
};

// The text between `open` and `close`.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const auto from = text.find(open);
  // A text without the opening tag gives an empty string, which adds nothing to the sums made from
  // it.
  if (from == std::string::npos) return {};
  const auto to = text.find(close, from + open.size());
  // Without a closing tag everything after the opening one is returned.
  return text.substr(from + open.size(), to == std::string::npos ? std::string::npos : to - from - open.size());
}

// The reply limit a request carries, in either wire form.
std::optional<std::uint64_t> reply_limit_of(const nlohmann::json& b) {
  // The keys are tested before they are read, because reading a missing key of a const JSON object
  // is undefined. A request with no limit in either form gives nullopt, which callers treat as a
  // failure.
  if (b.contains("max_tokens")) return b["max_tokens"].get<std::uint64_t>();
  if (b.contains("options") && b["options"].contains("num_predict")) return b["options"]["num_predict"].get<std::uint64_t>();
  return std::nullopt;
}

// A SummaryDb whose jobs talk to a WritingModel that reports a window of 2048 tokens. The model
// belongs to the derived part and is destroyed before the fixture's task pool joins its jobs, so a
// test has to wait for its job's last request before it returns.
struct SmallWindow : SummaryDb {
  WritingModel model;

  // The server as the job's provider: "custom-openai" (its /props names the window) or "ollama"
  // (its /api/show does), with the configured Max tokens.
  void serve(const std::string& provider, std::optional<std::int32_t> max_tokens = std::nullopt) {
    // Ollama is reached through the address in the settings row, the custom server through its own
    // saved configuration. The configured maximum is used just for the custom server.
    if (provider == "ollama") {
      exec(pool(), "UPDATE settings SET ollamaEndpoint = '" + model.url() + "'");
      model.reply("POST", "/api/show", {200, wire::ollama_show("llama", "", R"({"llama.context_length":2048})")});
      return;
    }
    ASSERT_TRUE(database::save_custom_openai_config(
        pool(), {model.url("/v1"), std::nullopt, "local", max_tokens, std::nullopt, std::nullopt, std::nullopt}));
    model.reply("GET", "/props", {200, R"({"default_generation_settings":{"n_ctx":2048},"total_slots":1})"});
  }
  // Bodies of the chat requests in the order they arrived, over the whole test. Callers remember
  // the size before a run and start reading from there.
  std::vector<nlohmann::json> chats() {
    std::vector<nlohmann::json> out;
    for (const auto& r : model.requests())
      if (r.method == "POST" && (r.path == "/v1/chat/completions" || r.path == "/api/chat")) out.push_back(body(r));
    return out;
  }
  // Starts the job with the text given here, whatever lines the meeting has stored, and returns
  // the status once it is no longer pending or the wait runs out.
  nlohmann::ordered_json summarise(const std::string& id, const std::string& provider, const std::string& transcript) {
    ok_call("api_process_transcript",
            {{"text", transcript}, {"model", provider}, {"modelName", "local"}, {"meetingId", id}});
    return wait_for_end(id);
  }
};

// 50,000 characters on a 2,048 window: every request fits the window with the reply limit it
// carries, the parts are combined until they fit the final request, and nothing is cut. The
// action items are read from the whole meeting in parts too.
TEST_F(SmallWindow, a_long_meeting_is_summarised_whole_on_either_server) {
  for (const std::string provider : {"custom-openai", "ollama"}) {
    SCOPED_TRACE(provider);
    const std::string id = "w-" + provider;
    // The stored lines make 105 times 480, or 50400 characters, and the text passed below is
    // 50016. Both are above the 50000 that the sums further down ask for.
    add_meeting(id, "Long", std::vector<std::string>(105, long_transcript(480)));
    serve(provider);
    const auto before = chats().size();
    const auto done = summarise(id, provider, long_transcript(50000));
    ASSERT_EQ(done["status"], "completed") << done.dump();
    // Ten or more parts each name the same task, and one item is stored. The wait also makes sure
    // that the item requests are in the list read next.
    wait_for_log("Replaced AI action items for meeting " + id + ": 1 items");
    const auto all = chats();
    std::size_t parts = 0, combines = 0, item_parts = 0, final_size = 0;
    std::uint64_t carried = 0, items_carried = 0, largest = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      const auto& b = all[i];
      const std::string user = b["messages"][1]["content"];
      // Item requests are counted here and then go on through the same window checks as the
      // others.
      if (user.find("<transcript>\n") != std::string::npos) {
        ++item_parts;
        items_carried += between(user, "<transcript>\n", "\n</transcript>").size();
      }
      const auto limit = reply_limit_of(b);
      // Stops the test if there is no limit, because the next check dereferences it.
      ASSERT_TRUE(limit) << user.substr(0, 60);
      // Unlike the helper above, this adds the limit the request really carries, so both the split
      // of the text and the limit sent must be right.
      EXPECT_LE(summary::estimate_tokens(b["messages"][0]["content"].get<std::string>()) + summary::estimate_tokens(user) +
                    summary::kChatTemplateTokens + *limit,
                2048u)
          << user.substr(0, 60);
      // The marker would be in the user message if the job had shortened a text to make it fit.
      EXPECT_EQ(user.find(summary::kTruncationMarker), std::string::npos);
      if (provider == "ollama") {
        // The context size asked of Ollama may be smaller than the window but must not exceed what
        // the model reported.
        EXPECT_LE(b["options"]["num_ctx"].get<std::uint64_t>(), 2048u);
      }
      if (user.find("<transcript_chunk>") != std::string::npos) {
        ++parts;
        const auto chunk = between(user, "<transcript_chunk>\n", "\n</transcript_chunk>").size();
        carried += chunk;
        largest = std::max<std::uint64_t>(largest, chunk);
      }
      // More than one is expected below, since part summaries that fill their reply limit are too
      // long to be combined in a single request.
      if (user.find("<summaries>") != std::string::npos) ++combines;
      if (user.find("<transcript_chunks>") != std::string::npos)
        final_size = between(user, "<transcript_chunks>\n", "\n</transcript_chunks>").size();
    }
    EXPECT_GE(parts, 10u);
    EXPECT_GE(combines, 2u);
    // A lower bound and not an equality, so text repeated from one part to the next would not fail
    // it.
    EXPECT_GE(carried, 50000u);  // every character went into some part
    EXPECT_GE(item_parts, 10u);
    EXPECT_GE(items_carried, 50000u);
    const std::string markdown = done["data"]["markdown"];
    EXPECT_EQ(markdown.find(summary::kCutNote), std::string::npos);
    // These figures go into the test report to show how the text was split; they are not checked.
    RecordProperty(provider + "_parts", static_cast<int>(parts));
    RecordProperty(provider + "_combines", static_cast<int>(combines));
    RecordProperty(provider + "_largest_part", static_cast<int>(largest));
    RecordProperty(provider + "_final", all.empty() ? std::string() : std::to_string(final_size));
  }
  // The count in the message is 50016 characters at 0.35 tokens each, 17505.6, rounded up. The
  // threshold is left out because it depends on the window and the instructions.
  wait_for_log("Using multi-level summarization (tokens: 17506 exceeds threshold: ");
}

// A combine or final request refused once is asked again and the summary completes; refused
// twice, the summary fails naming the step.
TEST_F(SmallWindow, a_refused_combine_or_final_request_is_asked_once_more) {
  struct Case {
    const char* marker;
    int refusals;
    std::string outcome;  // the status, or the failure's beginning
  };
  for (const Case& c : {Case{"<summaries>", 1, "completed"}, Case{"<transcript_chunks>", 1, "completed"},
                        Case{"<summaries>", 2, std::string(summary::kCombineFailed)},
                        Case{"<transcript_chunks>", 2, std::string(summary::kFinalFailed)}}) {
    SCOPED_TRACE(std::string(c.marker) + std::to_string(c.refusals));
    // The marker is part of the id, so the two cases with the same number of refusals still get
    // meetings of their own.
    const std::string id = "r-" + std::to_string(c.refusals) + c.marker;
    add_meeting(id, "Long", {"x"});
    serve("custom-openai");
    // Set between jobs: a completed case has waited for its last log line and a failed one sends
    // no further request, so no answer is being made at this point.
    model.refuse_marker = c.marker;
    model.refusals = c.refusals;
    const auto done = summarise(id, "custom-openai", long_transcript(9000));
    if (c.outcome == "completed") {
      EXPECT_EQ(done["status"], "completed") << done.dump();
      wait_for_log("Replaced AI action items for meeting " + id);
    } else {
      EXPECT_EQ(done["status"], "failed");
      // The stored error is the step's sentence followed directly by the server's failure, so the
      // constant must end with its own separator.
      EXPECT_EQ(done["error"], c.outcome + "LLM API request failed: 500 Internal Server Error: failed to decode the batch");
    }
    // Zero shows that the refusals were really met. With two of them it also shows that the step
    // was asked a second time before it failed.
    EXPECT_EQ(model.refusals, 0);
  }
}

// A server that writes past its reply limit leaves part summaries too long for the last request:
// what had to be cut is said under the summary.
TEST_F(SmallWindow, a_summary_that_had_to_cut_what_it_was_given_says_so) {
  add_meeting("cut", "Long", {"x"});
  serve("custom-openai");
  // Each reply now runs to about 16000 characters, several times what the window holds, so
  // combining cannot bring the text down to size and some of it has to be cut.
  model.past_its_limit = true;
  const auto done = summarise("cut", "custom-openai", long_transcript(9000));
  ASSERT_EQ(done["status"], "completed") << done.dump();
  wait_for_log("Replaced AI action items for meeting cut");
  const std::string markdown = done["data"]["markdown"];
  // The note must be the very last thing in the markdown, with one line break after it. The
  // message shows the last 200 characters.
  EXPECT_TRUE(markdown.ends_with(std::string(summary::kCutNote) + "\n")) << markdown.substr(markdown.size() - 200);
  EXPECT_LE(chats().size(), 12u);  // parts, one round that shortened nothing, the final, the items
}

// A Max tokens setting larger than the window can spare is fitted to it, not blamed on the model.
TEST_F(SmallWindow, a_max_tokens_too_large_for_the_window_is_fitted_to_it) {
  // The largest value would leave 548 of the 2048 tokens for the instructions, the text and the
  // chat template together.
  for (const std::int32_t max_tokens : {416, 1000, 1500}) {
    SCOPED_TRACE(max_tokens);
    const std::string id = "t-" + std::to_string(max_tokens);
    add_meeting(id, "Long", {"x"});
    serve("custom-openai", max_tokens);
    const auto before = chats().size();
    const auto done = summarise(id, "custom-openai", long_transcript(6000));
    ASSERT_EQ(done["status"], "completed") << done.dump();
    wait_for_log("Replaced AI action items for meeting " + id);
    const auto all = chats();
    for (std::size_t i = before; i < all.size(); ++i) {
      const std::string user = all[i]["messages"][1]["content"];
      // Action item requests hold neither tag and are passed over; the cap below is checked for
      // parts, combining and the final request.
      if (user.find("<transcript_chunk") == std::string::npos && user.find("<summaries>") == std::string::npos) continue;
      // A request without a limit counts as 99999 and fails. The cap is the room kept when no
      // maximum is configured, so a larger setting cannot raise it.
      EXPECT_LE(reply_limit_of(all[i]).value_or(99999), summary::reply_room(2048, std::nullopt));
    }
  }
}

// The follow-up email of a long meeting with no summary, on a 2,048 window: the meeting is read
// in parts as notes, every request fits the window with the reply limit it carries, nothing is cut.
TEST_F(SmallWindow, a_long_meetings_email_is_drafted_from_notes_on_all_of_it) {
  for (const std::string provider : {"custom-openai", "ollama"}) {
    SCOPED_TRACE(provider);
    const std::string id = "e-" + provider;
    add_meeting(id, "Long", std::vector<std::string>(105, long_transcript(480)));
    serve(provider);
    const auto before = chats().size();
    // The command returns the finished draft itself, with no job to poll. It is given no text, so
    // the stored lines are what it has to read.
    const auto draft =
        ok_call("api_draft_followup_email", {{"meetingId", id}, {"model", provider}, {"modelName", "local"}});
    // The server's replies hold no subject line, so this one comes from the meeting's title.
    EXPECT_EQ(draft.value("subject", ""), "Follow-up: Long") << draft.dump();
    const auto all = chats();
    std::size_t parts = 0, drafts = 0;
    std::uint64_t carried = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      const auto& b = all[i];
      const std::string user = b["messages"][1]["content"];
      const auto limit = reply_limit_of(b);
      ASSERT_TRUE(limit) << user.substr(0, 60);
      EXPECT_LE(summary::estimate_tokens(b["messages"][0]["content"].get<std::string>()) + summary::estimate_tokens(user) +
                    summary::kChatTemplateTokens + *limit,
                2048u)
          << user.substr(0, 60);
      EXPECT_EQ(user.find(summary::kTruncationMarker), std::string::npos);
      if (user.find("<meeting_part>\n") != std::string::npos) {
        ++parts;
        carried += between(user, "<meeting_part>\n", "\n</meeting_part>").size();
      }
      if (user.find("<notes>\n") != std::string::npos) {
        ++drafts;
        // The limit has a floor here as well as the ceiling above: notes that fill the window
        // would leave the draft too little room.
        EXPECT_GE(*limit, 600u) << "room for the whole draft";
      }
    }
    EXPECT_GE(parts, 10u);
    EXPECT_GE(carried, 50000u);  // every character went into some part
    EXPECT_EQ(drafts, 1u);
    RecordProperty(provider + "_email_parts", static_cast<int>(parts));
  }
}

// What a start finds in the summaries' rooms: a kept result is stored, a kept reason fails its run
// with it, and a room never written or of a run that ended otherwise is only given up.
TEST_F(SummaryDb, the_next_start_settles_what_the_summaries_rooms_hold) {
  TempDir data;
  const std::string result = R"({"markdown":"Kept"})";
  // Each meeting gets a run that is still open, the state a program that ended early leaves
  // behind.
  for (const char* id : {"kept", "reason", "blank", "newer"}) {
    add_meeting(id, "Review", {"x"});
    ASSERT_TRUE(database::create_or_reset_summary_process(pool(), id));
  }
  // Writes a room as an earlier program would have left it. Passing no result keeps the reason
  // alone.
  auto leave = [&](const std::string& id, std::optional<std::string> with_result) {
    auto room = summary::HeldSummaryRoom::reserve(data.path(), id);
    ASSERT_TRUE(room.valid());
    ASSERT_TRUE(room.keep({id, "database or disk is full", std::move(with_result), 3, 1.5, std::nullopt}));
    room.leave_for_next_start();
  };
  leave("kept", result);
  leave("reason", std::nullopt);
  leave("newer", result);
  // This run ends properly after its room was written, so the older kept result must not replace
  // the newer one.
  ASSERT_TRUE(database::mark_summary_completed(pool(), "newer", R"({"markdown":"Newer"})", 1, 1.0));
  // Stands for a room that was reserved at full size but not filled: the file has the meeting's
  // name and holds nothing that can be read as a summary.
  std::ofstream(data.path() / summary::kHeldSummariesDir / "blank.json") << std::string(4096, '\0');

  summary::settle_held_summaries(pool(), data.path());
  // Shows the result if there is one, otherwise the error, otherwise nothing. That is why an open
  // run reads as "PENDING " with a blank at its end.
  auto state = [&](const std::string& id) {
    return value("SELECT status || ' ' || COALESCE(result, error, '') AS value FROM summary_processes WHERE meeting_id = '" +
                 id + "'");
  };
  EXPECT_EQ(state("kept"), "completed " + result);
  EXPECT_EQ(state("reason"), "failed The summary was finished but could not be saved: the disk was full (database or "
                             "disk is full). Please make room and generate it again.");
  EXPECT_EQ(state("blank"), "PENDING ") << "left to the rule for runs the program's end cut off";
  EXPECT_EQ(state("newer"), R"(completed {"markdown":"Newer"})");
  // Every room is gone afterwards, also those that changed no row, so the following start does not
  // meet them again.
  EXPECT_TRUE(std::filesystem::is_empty(data.path() / summary::kHeldSummariesDir));
}

TEST_F(SummaryDb, failed_job_restores_previous_summary) {
  add_meeting("m3", "Old", {"x"});
  // A finished summary from an earlier run, which the new run has to set aside and bring back when
  // it fails.
  exec(pool(), "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES "
               "('m3', 'completed', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '{\"markdown\":\"old\"}')");
  openai_.reply("POST", kChat, {500, R"({"error":{"message":"boom"}})"});
  ok_call("api_process_transcript", {{"text", "t"}, {"model", "openai"}, {"modelName", "gpt"}, {"meetingId", "m3"}});
  auto status = wait_for_end("m3");
  EXPECT_EQ(status["status"], "failed");
  // The status is failed while the data is the old summary, and the flag below tells the page that
  // the two do not belong together.
  EXPECT_EQ(status["data"].dump(), R"({"markdown":"old"})");
  EXPECT_EQ(status["dataIsPrevious"], true);
  EXPECT_EQ(status["error"], "LLM API request failed: 500 Internal Server Error: boom");
  // The copy is cleared once it has been restored.
  EXPECT_EQ(value("SELECT COALESCE(result_backup, 'NULL') AS value FROM summary_processes WHERE meeting_id = 'm3'"),
            "NULL");
  wait_for_log("Summary generation failed and backup restored for meeting_id: m3");
  // An edit saved after the failure is the current summary.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ok_call("api_save_meeting_summary", {{"meetingId", "m3"}, {"summary", {{"markdown", "mine"}}}});
  EXPECT_FALSE(ok_call("api_get_summary", {{"meetingId", "m3"}}).contains("dataIsPrevious"));
}

TEST_F(SummaryDb, job_that_cannot_be_started_fails_the_call_and_its_status) {
  add_meeting("m8", "M", {"x"});
  exec(pool(), "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES "
               "('m8', 'completed', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '{\"markdown\":\"old\"}')");
  // The service was built in the fixture with a function that looks up spawn_ at each call, so
  // replacing it here works although the service already exists.
  spawn_ = [](const std::function<void()>&) { return false; };
  auto refused = call("api_process_transcript", {{"text", "t"}, {"model", "openai"}, {"modelName", "gpt"}, {"meetingId", "m8"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "Failed to start summary generation: background tasks are no longer accepted");

  // The row was reset for a new run before the job was refused. It must be ended too, or the
  // status would stay pending with no job to change it.
  auto status = ok_call("api_get_summary", {{"meetingId", "m8"}});
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["error"], refused.error_text());
  EXPECT_EQ(status["data"].dump(), R"({"markdown":"old"})");
  EXPECT_TRUE(openai_.requests().empty());
}

TEST_F(SummaryDb, transcript_that_cannot_be_stored_fails_the_call_and_its_status) {
  add_meeting("m9", "M", {"x"});
  exec(pool(), "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES "
               "('m9', 'completed', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '{\"markdown\":\"old\"}')");
  // The trigger makes storing the transcript fail after the process row was already reset, which
  // is the order of steps this test is about.
  exec(pool(), "CREATE TRIGGER refuse_chunks BEFORE INSERT ON transcript_chunks BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto refused = call("api_process_transcript", {{"text", "t"}, {"model", "openai"}, {"modelName", "gpt"}, {"meetingId", "m9"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error_text().starts_with("Failed to save transcript data: ")) << refused.error_text();
  // The database's own reason must reach the caller; the text around it is not fixed here.
  EXPECT_NE(refused.error_text().find("disk is full"), std::string::npos) << refused.error_text();

  // No run follows, so the page must not wait for one.
  auto status = ok_call("api_get_summary", {{"meetingId", "m9"}});
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["error"], refused.error_text());
  EXPECT_EQ(status["data"].dump(), R"({"markdown":"old"})");
  EXPECT_EQ(value("SELECT COALESCE(result_backup, 'NULL') AS value FROM summary_processes WHERE meeting_id = 'm9'"),
            "NULL");
  EXPECT_TRUE(openai_.requests().empty());
}

TEST_F(SummaryDb, configuration_error_fails_the_job_and_leaves_nothing_to_cancel) {
  add_meeting("m4", "M", {"x"});
  exec(pool(), "UPDATE settings SET groqApiKey = ''");
  ok_call("api_process_transcript", {{"text", "t"}, {"model", "groq"}, {"modelName", "g"}, {"meetingId", "m4"}});
  auto status = wait_for_end("m4");
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["error"], "API key not found for groq");
  wait_for_log("Summary generation failed and backup restored for meeting_id: m4");
  // Asked after the job's last log line, so the answer shows that a failed job has also given up
  // its registration for cancelling.
  EXPECT_EQ(ok_call("api_cancel_summary", {{"meetingId", "m4"}})["message"], "No active summary generation to cancel");
}

TEST_F(SummaryDb, cancel_during_request_restores_backup_and_extracts_nothing) {
  add_meeting("m5", "M", {"x"});
  exec(pool(), "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES "
               "('m5', 'completed', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', '{\"markdown\":\"old\"}')");
  // The reply is held back for five seconds, which leaves time to read the running status and
  // cancel while the request is open.
  openai_.reply("POST", kChat, {200, wire::openai_chat({"# Late"}), "application/json", {}, std::chrono::seconds(5)});
  ok_call("api_process_transcript", {{"text", "t"}, {"model", "openai"}, {"modelName", "gpt"}, {"meetingId", "m5"}});
  // Before the token is registered a cancel would find no active job.
  wait_for_log("Registered cancellation token for meeting: m5");
  // The earlier run's end is not this run's: a running job answers none.
  exec(pool(), "UPDATE summary_processes SET end_time = '2026-01-01T00:00:00+00:00' WHERE meeting_id = 'm5'");
  auto running = ok_call("api_get_summary", {{"meetingId", "m5"}});
  EXPECT_EQ(running["status"], "pending");
  EXPECT_FALSE(running["start"].is_null());
  EXPECT_TRUE(running["end"].is_null());
  EXPECT_FALSE(running.contains("dataIsPrevious"));
  EXPECT_EQ(ok_call("api_cancel_summary", {{"meetingId", "m5"}})["message"], "Summary generation cancelled successfully");
  // The reply to the cancel does not mean that the job has ended; the row is read once the job has
  // logged its own ending.
  wait_for_log("Summary generation was cancelled for meeting_id: m5");
  auto status = ok_call("api_get_summary", {{"meetingId", "m5"}});
  EXPECT_EQ(status["status"], "cancelled");
  EXPECT_EQ(status["error"], "Generation was cancelled by user");
  EXPECT_EQ(status["data"].dump(), R"({"markdown":"old"})");
  EXPECT_EQ(status["dataIsPrevious"], true);
  // The delayed reply carried the heading "Late", so an unchanged title shows that the answer was
  // not used.
  EXPECT_EQ(value("SELECT title AS value FROM meetings WHERE id = 'm5'"), "M");
  EXPECT_EQ(value("SELECT CAST(count(*) AS TEXT) AS value FROM action_items"), "0");
}

TEST_F(SummaryDb, status_is_idle_without_chunks_and_start_refused_for_unknown_meeting) {
  add_meeting("m6", "Six", {"x"});
  auto idle = ok_call("api_get_summary", {{"meetingId", "m6"}});
  // Comparing the whole text fixes the order of the keys and shows that missing values are sent as
  // null, not left out.
  EXPECT_EQ(idle.dump(), R"({"status":"idle","meetingName":"Six","meeting_id":"m6","start":null,"end":null,"data":null,"error":null})");
  // No meeting id is given, and the start fails while the process row is set up, before there is a
  // job.
  auto refused = call("api_process_transcript", {{"text", "t"}, {"model", "openai"}, {"modelName", "g"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error_text().starts_with("Failed to initialize process: ")) << refused.error_text();
  // A chunk size that is not a whole number is refused, not rounded.
  auto bad_size = call("api_process_transcript",
                       {{"text", "t"}, {"model", "openai"}, {"modelName", "g"}, {"meetingId", "m6"}, {"chunkSize", 2.5}});
  EXPECT_FALSE(bad_size.ok());
}

TEST_F(SummaryDb, edited_summary_is_stored_also_without_a_summary_row) {
  add_meeting("m7", "Seven", {"x"});
  EXPECT_EQ(call("api_save_meeting_summary", {{"meetingId", "nope"}, {"summary", {{"a", 1}}}}).error_text(),
            "Meeting not found or can't convert the json");
  ok_call("api_save_meeting_summary", {{"meetingId", "m7"}, {"summary", {{"markdown", "mine"}, {"b", true}}}});
  // The keys come back sorted, b before markdown, because the arguments are an nlohmann::json
  // object, which orders its keys.
  EXPECT_EQ(value("SELECT result AS value FROM summary_processes WHERE meeting_id = 'm7'"), R"({"b":true,"markdown":"mine"})");
  // Saving stamps the meeting and its summary with the same time; the comparison gives 1 when they
  // are equal.
  EXPECT_EQ(value("SELECT CAST(p.updated_at = m.updated_at AS TEXT) AS value FROM summary_processes p "
                  "JOIN meetings m ON m.id = p.meeting_id WHERE m.id = 'm7'"),
            "1");
  // The page reads it back although no run stored a transcript for it.
  auto status = ok_call("api_get_summary", {{"meetingId", "m7"}});
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["data"].dump(), R"({"b":true,"markdown":"mine"})");
}

TEST_F(SummaryDb, a_summary_renames_only_a_title_the_program_made) {
  const std::vector<database::TranscriptSegment> lines{{"s1", "We ship on Friday.", "t0", 0.0, 1.0, 1.0, std::nullopt, std::nullopt}};
  // No flag is passed here: whether the title may be replaced has to follow from its wording, as
  // the first two cases show.
  auto stored = [&](const std::string& title) { return database::create_meeting_with_transcripts(pool(), title, lines, std::nullopt).value(); };
  // Both imports get the title "standup", so the flag alone decides between them.
  auto imported = [&](const std::string& id, bool made) {
    // An import keeps its segments' ids: each its own.
    auto own = lines;
    own[0].id = id + "-s1";
    auto stored = database::insert_imported_meeting(pool(), id, "standup", "2026-01-01T00:00:00+00:00", "/imports/" + id, own, made);
    ASSERT_TRUE(stored.ok()) << stored.error_text();
  };
  const std::string recorded = stored("Meeting, Dec 19 at 10:33");
  const std::string typed = stored("Slow service test");
  const std::string renamed = stored("Meeting, Dec 19 at 11:05");
  // Typing a new title ends the program's claim on it, although the meeting began with a generated
  // one.
  ASSERT_TRUE(*database::update_meeting_title(pool(), renamed, "Weekly update"));
  imported("file-named", true);
  imported("typed-import", false);
  // [meeting, title after the summary]
  const std::vector<std::pair<std::string, std::string>> cases{
      {recorded, "Weekly Sync"}, {typed, "Slow service test"}, {renamed, "Weekly update"},
      {"file-named", "Weekly Sync"}, {"typed-import", "standup"}};
  for (const auto& [id, expected] : cases) {
    ASSERT_TRUE(database::create_or_reset_summary_process(pool(), id).ok());
    // The call reports one changed row in each case: the run completes also when the title is
    // kept.
    EXPECT_EQ(*database::mark_summary_completed(pool(), id, R"({"markdown":"m"})", 1, 1.0, "Weekly Sync"), 1u);
    EXPECT_EQ(value("SELECT title AS value FROM meetings WHERE id = '" + id + "'"), expected) << id;
  }
}

TEST_F(SummaryDb, first_ending_of_a_run_wins) {
  add_meeting("e1", "E", {"x"});
  auto status = [&] { return value("SELECT status AS value FROM summary_processes WHERE meeting_id = 'e1'"); };
  auto title = [&] { return value("SELECT title AS value FROM meetings WHERE id = 'e1'"); };
  ASSERT_TRUE(database::create_or_reset_summary_process(pool(), "e1").ok());
  // The number returned is how many runs the call ended. Zero, as in the two calls below, means
  // that the run had already ended and nothing was written.
  EXPECT_EQ(*database::mark_summary_cancelled(pool(), "e1"), 1u);
  EXPECT_EQ(*database::mark_summary_completed(pool(), "e1", R"({"markdown":"late"})", 1, 1.0, "Late title"), 0u);
  EXPECT_EQ(*database::mark_summary_failed(pool(), "e1", "late"), 0u);
  EXPECT_EQ(status(), "cancelled");
  EXPECT_EQ(title(), "E") << "a cancelled run renames nothing";

  // The reset opens a new run on the same row, so an ending is accepted again.
  ASSERT_TRUE(database::create_or_reset_summary_process(pool(), "e1").ok());
  EXPECT_EQ(*database::mark_summary_completed(pool(), "e1", R"({"markdown":"new"})", 1, 1.0, "New title"), 1u);
  EXPECT_EQ(title(), "New title");
  EXPECT_EQ(*database::mark_summary_cancelled(pool(), "e1"), 0u);
  EXPECT_EQ(status(), "completed");
  EXPECT_EQ(value("SELECT result AS value FROM summary_processes WHERE meeting_id = 'e1'"), R"({"markdown":"new"})");
}

// Quitting must not leave a job running on against a stalled model, nor a row that stays pending:
// the running job and the one still queued both end as cancelled when their owner shuts down.
class SummaryShutdown : public SummaryDb {
 protected:
  // The base sets up the database first; then jobs are sent to this class's executor, which the
  // test can fill and shut down itself.
  void SetUp() override {
    SummaryDb::SetUp();
    spawn_ = [this](std::function<void()> job) { return executor_.post(std::move(job)); };
  }

  CommandResult start(const std::string& id) {
    return call("api_process_transcript", {{"text", "t"}, {"model", "openai"}, {"modelName", "gpt"}, {"meetingId", id}});
  }

  void expect_jobs_cancelled_at_shutdown(const FakeReply& stalled) {
    add_meeting("run", "S", {"x"});
    add_meeting("queued", "Q", {"x"});
    openai_.reply("POST", kChat, stalled);
    // The executor has two threads: the second job waits behind a task that holds the other one.
    std::latch hold(1);
    // The order matters: the first job takes one thread, the holding task the other, and the
    // second job has to stay in the queue.
    ASSERT_TRUE(start("run").ok());
    ASSERT_TRUE(executor_.post([&hold] { hold.wait(); }));
    ASSERT_TRUE(start("queued").ok());
    // Waits up to ten seconds for the request to reach the server, so that the shutdown falls in
    // the middle of it and not before it.
    for (int i = 0; i < 2000 && openai_.count("POST", kChat) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(openai_.count("POST", kChat), 1u);

    // The service cancels first, while the second job is still queued. The latch is released next,
    // since the executor's join would otherwise wait for the holding task without end.
    summary_->shutdown();
    hold.count_down();
    executor_.shutdown();  // joins: every job has written its ending
    // Said as the program's end, not as the person's cancel.
    for (const char* id : {"run", "queued"}) {
      const auto ended = ok_call("api_get_summary", {{"meetingId", id}});
      EXPECT_EQ(ended["status"], "cancelled") << id;
      EXPECT_EQ(ended["error"], database::kEndedByProgramExit) << id;
    }
    EXPECT_EQ(value("SELECT title AS value FROM meetings WHERE id = 'run'"), "S");
    EXPECT_EQ(openai_.count("POST", kChat), 1u) << "the queued job reached no peer";
    // A start after the shutdown gives the same sentence as a refused spawner.
    EXPECT_EQ(start("run").error_text(), "Failed to start summary generation: background tasks are no longer accepted");
  }

  // Two threads are what the test above counts on. As a member of the derived class the executor
  // is destroyed before the fixture members its jobs use.
  rt::TaskPool executor_{2, "model"};
};

// The server waits a minute before it sends anything, so the job can end in time only if the
// cancel breaks off the wait for the reply.
TEST_F(SummaryShutdown, job_stalled_before_the_reply_head_ends_as_cancelled) {
  expect_jobs_cancelled_at_shutdown({200, wire::openai_chat({"# Late"}), "application/json", {}, std::chrono::seconds(60)});
}

// Here the first piece of the body arrives and the minute's pause comes before the second, so the
// cancel has to interrupt a read that has already begun.
TEST_F(SummaryShutdown, job_stalled_inside_the_reply_body_ends_as_cancelled) {
  expect_jobs_cancelled_at_shutdown(
      {200, "", "application/json", {R"({"choices":)", R"([{"message":{"content":"# Late"}}]})"}, {}, std::chrono::seconds(60)});
}

}  // namespace
}  // namespace vl::test
