/*
 * Connects the interface's history and replacement commands to one shared DictationHistoryStore.
 * Handlers read their arguments, check text sizes where a limit applies, and pass the request to
 * the store, whose error becomes the answer. Editing has a second step, learning corrections from
 * the old and new text, and is the one command that consults the settings. The command closures
 * share ownership of the store, so it lives at least as long as they do.
 */
#include "app/handlers/dictation_history_commands.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "support/text.hpp"

namespace vl::dictation {
namespace {

using Store = std::shared_ptr<DictationHistoryStore>;
using SettingsSource = std::function<DictationSettings(shell::App&)>;

// A default-constructed ordered_json is null, so success without a value answers null.
CommandResult answer(const Status& status) {
  if (!status) return status.error();
  return nlohmann::ordered_json();
}

CommandResult history(DictationHistoryStore& store) {
  auto workspace = store.load_dictation_history();
  if (!workspace) return workspace.error();
  return workspace->to_json();
}

CommandResult edit_history(DictationHistoryStore& store, const SettingsSource& settings, CommandContext& context) {
  auto id = context.arg<std::string>("id");
  if (!id) return id.error();
  auto text = context.optional_arg<std::string>("text");
  if (!text) return text.error();
  auto restore = context.arg<bool>("restore");
  if (!restore) return restore.error();
  // An absent text is passed as nullopt, which is distinct from an empty one. The view points into
  // `text`, which lives until the function returns.
  auto edited = store.edit_dictation_entry(*id, *text ? std::optional<std::string_view>(**text) : std::nullopt, *restore);
  if (!edited) return edited.error();
  // A restore ends here without reading the settings; for other edits they are read afresh, so a
  // changed learnCorrections applies to the next edit.
  if (*restore || !settings(context.app()).learnCorrections) return nlohmann::ordered_json();
  // The edit has already succeeded by now, so an error from learning does not mean that the edit
  // failed.
  auto learned = store.store_learned_corrections(edited->previous, edited->text);
  if (!learned) return learned.error();
  return nlohmann::ordered_json();
}

CommandResult delete_history(DictationHistoryStore& store, CommandContext& context) {
  auto id = context.optional_arg<std::string>("id");
  if (!id) return id.error();
  // An absent id reaches the store as nullopt, while an empty string is still passed on as an id.
  return answer(store.delete_dictation_entries(*id ? std::optional<std::string_view>(**id) : std::nullopt));
}

CommandResult restore_history(DictationHistoryStore& store, CommandContext& context) {
  auto entry = context.arg<Entry>("entry");
  if (!entry) return entry.error();
  // Either text alone can cause the refusal, and the limit is inclusive: 50,000 characters pass,
  // 50,001 do not.
  if (text::char_count(entry->text) > kMaxRestoredTextChars || text::char_count(entry->rawText) > kMaxRestoredTextChars)
    return fail(kDictationTooLong);
  return answer(store.restore_dictation_entry(std::move(*entry)));
}

CommandResult save_replacement(DictationHistoryStore& store, CommandContext& context) {
  auto heard = context.arg<std::string>("heard");
  if (!heard) return heard.error();
  auto corrected = context.arg<std::string>("corrected");
  if (!corrected) return corrected.error();
  // Both views point into the local strings, which must stay alive and unchanged until the store
  // call returns.
  const std::string_view h = text::trim(*heard);
  const std::string_view c = text::trim(*corrected);
  // Sizes are bytes after trimming, so surrounding blanks are free but a UTF-8 "ä" counts as two.
  // A heard phrase of 200 bytes passes and one of 201 is refused.
  if (h.empty() || h.size() > kMaxHeardBytes || c.empty() || c.size() > kMaxCorrectedBytes)
    return fail(kEnterPhraseAndReplacement);
  return answer(store.save_dictation_replacement(h, c));
}

CommandResult delete_replacement(DictationHistoryStore& store, CommandContext& context) {
  auto id = context.arg<std::string>("id");
  if (!id) return id.error();
  return answer(store.delete_dictation_replacement(*id));
}

}  // namespace

std::vector<std::pair<std::string_view, CommandFn>> dictation_history_commands(Store store, SettingsSource settings) {
  return {
      {"dictation_history", [store](CommandContext&) { return history(*store); }},
      {"dictation_edit_history",
       [store, settings](CommandContext& context) { return edit_history(*store, settings, context); }},
      {"dictation_delete_history", [store](CommandContext& context) { return delete_history(*store, context); }},
      {"dictation_restore_history", [store](CommandContext& context) { return restore_history(*store, context); }},
      {"dictation_save_replacement", [store](CommandContext& context) { return save_replacement(*store, context); }},
      {"dictation_delete_replacement",
       [store](CommandContext& context) { return delete_replacement(*store, context); }},
  };
}

}  // namespace vl::dictation
