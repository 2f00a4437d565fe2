/*
 * Runs the meeting assistant's commands against the fixture's database and fake model servers:
 * follow-up emails, questions, action items and their cancellation, and the template commands. A
 * test that reaches a model stores a meeting and queues the reply before it calls the command. It
 * then checks the answer, the rows left behind or the prompt that the fake server recorded.
 */
#include "integration/summary/summary_fixture.hpp"

namespace vl::test {
namespace {

const std::string kChat = "/v1/chat/completions";

// The prompt is read from the newest recorded request, with the system message at index 0 and the
// user message at index 1. At least one request must have arrived, since back() on an empty list
// is undefined.
std::string last_user(FakeServer& fake) { return body(fake.requests().back())["messages"][1]["content"]; }
std::string last_system(FakeServer& fake) { return body(fake.requests().back())["messages"][0]["content"]; }

TEST_F(SummaryDb, followup_email_uses_the_summary_and_open_items) {
  add_meeting("f1", "Kickoff", {"x"});
  exec(pool(), "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES "
               "('f1', 'completed', '2026-03-05T11:00:00+00:00', '2026-03-05T11:00:00+00:00', '{\"markdown\":\"## Done\"}')");
  ok_call("api_create_action_item", {{"meetingId", "f1"}, {"text", " Send deck "}, {"owner", "Anna"}});
  // The JSON sits behind chatter and inside a code fence, with an empty subject and a padded body.
  // The draft still comes out: the subject falls back to "Follow-up: " plus the meeting title, and
  // the body is trimmed to "Hi all".
  openai_.reply("POST", kChat, {200, wire::openai_chat({"Sure:\n```{\"subject\":\"\",\"body\":\" Hi all \"}```"})});
  auto draft = ok_call("api_draft_followup_email",
                       {{"meetingId", "f1"}, {"model", "openai"}, {"modelName", "gpt"}, {"language", "de"}});
  EXPECT_EQ(draft.dump(), R"({"subject":"Follow-up: Kickoff","body":"Hi all"})");
  // The whole message is compared, so this also proves that the transcript line "x" is not sent
  // when a summary exists, and that the item's text is trimmed.
  EXPECT_EQ(last_user(openai_),
            "Meeting: Kickoff (2026-03-05)\n\n<summary>\n## Done\n</summary>\n\n<action_items>\n- Send deck (owner: Anna)\n</action_items>");
  EXPECT_NE(last_system(openai_).find("- Write the email in German.\n"), std::string::npos);
}

TEST_F(SummaryDb, a_question_an_email_and_an_item_search_end_on_the_pages_cancel) {
  add_meeting("c1", "Sync", {"We ship on Friday."});
  // The reply is held back for 20 seconds, so a run that ends within the 5 seconds checked below
  // cannot have waited for it.
  openai_.reply("POST", kChat, {200, wire::openai_chat({"late"}), "application/json", {}, std::chrono::seconds(20)});
  const nlohmann::json model = {{"meetingId", "c1"}, {"model", "openai"}, {"modelName", "gpt"}};
  nlohmann::json question = model;
  question["question"] = "When?";
  const std::tuple<const char*, const char*, nlohmann::json> runs[] = {
      {"question", "api_ask_meeting", question},
      {"email", "api_draft_followup_email", model},
      {"action-items", "api_extract_action_items", model},
  };
  // Nothing is running yet, so the cancel succeeds as a command and answers false.
  EXPECT_FALSE(ok_call("api_cancel_meeting_task", {{"meetingId", "c1"}, {"task", "question"}})["cancelled"]);
  for (const auto& [task, name, args] : runs) {
    CommandResult result = fail("not run");
    const auto start = std::chrono::steady_clock::now();
    // The thread writes result through a reference, so result may be read only after the join.
    std::thread running([&, name = name, args = args] { result = call(name, args); });
    bool cancelled = false;
    // A cancel that arrives before the command has started its task answers false. It is therefore
    // repeated about every 20 ms until one takes hold, and given up after 10 seconds so that a
    // broken cancel fails the test.
    while (!cancelled && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancelled = ok_call("api_cancel_meeting_task", {{"meetingId", "c1"}, {"task", task}})["cancelled"].get<bool>();
    }
    running.join();
    EXPECT_TRUE(cancelled) << task;
    EXPECT_EQ(result.error_text(), "Summary generation was cancelled") << task;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << task;
  }
  // A task name outside the known ones is an error, unlike a known task that is not running.
  EXPECT_EQ(call("api_cancel_meeting_task", {{"meetingId", "c1"}, {"task", "summary"}}).error_text(), "Unknown task: summary");
}

TEST_F(SummaryDb, followup_email_without_summary_or_transcript_is_refused) {
  // This meeting was never added, so there is nothing to write from, and no model reply is queued.
  EXPECT_EQ(call("api_draft_followup_email", {{"meetingId", "none"}, {"model", "openai"}, {"modelName", "gpt"}}).error_text(),
            "Meeting has no summary or transcript");
}

TEST_F(SummaryDb, question_sends_summary_history_and_whole_transcript_within_budget) {
  add_meeting("q1", "Sync", {"The budget is 5k.", "Fine."});
  exec(pool(), "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES "
               "('q1', 'completed', '2026-03-05T11:00:00+00:00', '2026-03-05T11:00:00+00:00', '{\"markdown\":\"S\"}')");
  openai_.reply("POST", kChat, {200, wire::openai_chat({"\n  5k.  \n"})});
  auto history = nlohmann::json::array();
  // Even numbers are the user's turns and odd ones the assistant's, so the role of each line in
  // the prompt can be checked from its number.
  for (int i = 0; i < 12; ++i) history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}});
  // A blank turn, written as a pair instead of an object, must add no line to the prompt.
  history.push_back(nlohmann::json::array({"Assistant", "   "}));
  auto answer = ok_call("api_ask_meeting", {{"meetingId", "q1"}, {"question", " Budget? "}, {"history", history},
                                            {"model", "openai"}, {"modelName", "gpt"}});
  EXPECT_EQ(answer, "5k.");
  // Of the 13 history entries seven remain, m5 to m11: the oldest five are cut and the blank one
  // is left out. The transcript is short enough to go in whole, and the question is trimmed.
  EXPECT_EQ(last_user(openai_),
            "<summary>\nS\n</summary>\n\n<transcript>\nAnna: The budget is 5k.\nAnna: Fine.\n</transcript>\n\n"
            "Previous conversation:\nAssistant: m5\nUser: m6\nAssistant: m7\nUser: m8\nAssistant: m9\nUser: m10\nAssistant: m11\n\n"
            "Question: Budget?");
  EXPECT_TRUE(last_system(openai_).starts_with("You are a meeting assistant. Answer questions about the meeting below "
                                               "using ONLY the provided transcript and summary . Reference"));
  EXPECT_TRUE(last_system(openai_).ends_with("\n\nMeeting: Sync (2026-03-05)"));
}

TEST_F(SummaryDb, question_over_budget_sends_the_relevant_passages) {
  std::vector<std::string> lines;
  // The filler alone is 299 lines of 42 bytes, 12558 in all, so the transcript cannot be sent
  // whole. The one relevant line comes after 230 others, at least 9660 bytes in, where simply
  // cutting the text after 5000 bytes would lose it.
  for (int i = 0; i < 300; ++i) lines.push_back(i == 230 ? "The budget for 2024 is fixed." : "Weather and lunch chat, nothing else here.");
  add_meeting("q2", "Long", lines);
  // A context of 4300 tokens leaves 1700 of them (5000 bytes) for the transcript after the question.
  ollama_.reply("POST", "/api/show", {200, wire::ollama_show("llama", "", R"({"llama.context_length":4300})")});
  ollama_.reply("POST", "/api/chat", {200, wire::ollama_chat("It is fixed.")});
  EXPECT_EQ(ok_call("api_ask_meeting", {{"meetingId", "q2"}, {"question", "What about the budget?"},
                                        {"model", "ollama"}, {"modelName", "llama3"}}),
            "It is fixed.");
  const std::string user = last_user(ollama_);
  EXPECT_NE(user.find("The budget for 2024 is fixed."), std::string::npos);
  // This marker shows the model where passages were left out, and the system prompt checked next
  // tells it that the transcript is incomplete.
  EXPECT_NE(user.find("[\u2026]\n"), std::string::npos);
  EXPECT_NE(last_system(ollama_).find("The meeting is too long to show in full"), std::string::npos);
  EXPECT_TRUE(log_.contains("Ask AI: transcript "));
}

TEST_F(SummaryDb, extraction_keeps_items_the_user_changed_and_manual_ones) {
  add_meeting("a1", "Items", {"x"});
  // The third item is blank and is dropped, which leaves the two counted below.
  openai_.reply("POST", kChat, {200, wire::openai_chat({R"([{"text":"Old task"},{"text":"Edited"},{"text":"  "}])"})});
  auto first = ok_call("api_extract_action_items", {{"meetingId", "a1"}, {"model", "openai"}, {"modelName", "gpt"}});
  ASSERT_EQ(first.size(), 2u);
  // Editing the second item protects it from the next extraction; the first stays untouched and
  // may be replaced.
  ok_call("api_update_action_item", {{"id", first[1]["id"]}, {"text", "Edited by me"}, {"status", "done"}});
  ok_call("api_create_action_item", {{"meetingId", "a1"}, {"text", "Mine"}});

  openai_.reply("POST", kChat, {200, wire::openai_chat({R"([{"text":"New task","owner":" "}])"})});
  auto second = ok_call("api_extract_action_items", {{"meetingId", "a1"}, {"model", "openai"}, {"modelName", "gpt"}});
  // Only the newly extracted item is returned, not the ones that were kept.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0]["owner"].is_null());
  EXPECT_TRUE(second[0]["id"].get<std::string>().starts_with("action-"));
  // The prefix "action-" takes 7 characters and leaves 36, the length of a UUID in text form.
  EXPECT_EQ(second[0]["id"].get<std::string>().size(), 43u);
  std::vector<std::string> texts;
  for (const auto& item : ok_call("api_get_action_items", {{"meetingId", "a1"}})) texts.push_back(item["text"]);
  std::sort(texts.begin(), texts.end());
  // "Old task" is gone because the user never touched it, while the edited and the manual item
  // survive. The texts are sorted first so that the listing order does not matter.
  EXPECT_EQ(texts, (std::vector<std::string>{"Edited by me", "Mine", "New task"}));
  // Three items are stored, but "Edited by me" was set to done, which leaves two.
  EXPECT_EQ(ok_call("api_get_all_action_items", nlohmann::json::object()).size(), 2u);  // open items only
  // Status names are case-sensitive: "done" was accepted above. No item has the id "x", yet the
  // error names the status.
  EXPECT_EQ(call("api_update_action_item", {{"id", "x"}, {"text", "t"}, {"status", "Done"}}).error_text(),
            "Invalid status: Done");
}

TEST_F(SummaryDb, template_commands_save_sanitised_and_delete_only_custom) {
  const std::string text = R"({"name":"Mine","description":"d","prompt":"Do it."})";
  // The space and the hyphen are stripped from the id, so later calls must use "TeamSync2", the id
  // given in the answer.
  auto saved = ok_call("api_save_custom_template", {{"templateId", "Team Sync-2"}, {"templateJson", text}});
  EXPECT_EQ(saved.dump(), R"({"message":"Template 'TeamSync2' saved successfully","status":"success","template_id":"TeamSync2"})");
  auto list = ok_call("api_list_templates", nlohmann::json::object());
  // The custom template is expected at the head of the list, before the built-in ones.
  EXPECT_EQ(list[0].dump(), R"({"id":"TeamSync2","name":"Mine","description":"d","is_custom":true})");
  EXPECT_EQ(call("api_delete_custom_template", {{"templateId", "daily_standup"}}).error_text(),
            "Template 'daily_standup' is not a custom template and cannot be deleted");
  // Both arguments are bad here. The error is about the id, which has no usable character left
  // once it is sanitised.
  EXPECT_EQ(call("api_save_custom_template", {{"templateId", "!! --"}, {"templateJson", "not json"}}).error_text(),
            "Template ID must contain at least one alphanumeric character or underscore");
  EXPECT_EQ(ok_call("api_validate_template", {{"templateJson", text}}), "Mine");
  ok_call("api_delete_custom_template", {{"templateId", "TeamSync2"}});
  // With no choice saved yet the default id is returned; saving and deleting a custom template
  // does not count as choosing one.
  EXPECT_EQ(ok_call("api_get_last_template_id", nlohmann::json::object()), "standard_meeting");
  ok_call("api_save_last_template_id", {{"templateId", "retrospective"}});
  EXPECT_EQ(ok_call("api_get_last_template_id", nlohmann::json::object()), "retrospective");
}

}  // namespace
}  // namespace vl::test
