/*
 * Reads and writes the two single-row settings tables: `settings` for the summary side and
 * `transcript_settings` for the transcription side. A provider name goes first through find_key,
 * which turns it into a column of a fixed table or rejects it, and only such column names are put
 * into SQL text. Keys are revealed through the pool's key store on the way out, and one that
 * cannot be revealed reads as none. The save functions are upserts on row '1' that change just the
 * columns they name, so model choice, keys and vocabulary can be saved in any order.
 */
#include "database/repositories/setting.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "database/error.hpp"
#include "database/repositories/endpoint_config.hpp"
#include "database/repositories/single_value.hpp"
#include "database/repositories/stored_key.hpp"
#include "support/secrets.hpp"

namespace vl::database {
namespace {

struct KeyColumn {
  std::string_view provider;
  std::string_view column;  // empty: the provider keeps no key in this table
};

// The columns belong to `settings`. They are put into SQL as they stand, so an entry must name a
// real column or be empty. The order here is also the order in which unreadable_stored_keys lists
// the summary providers.
constexpr std::array kSummaryKeys{
    KeyColumn{"openai", "openaiApiKey"},     KeyColumn{"claude", "anthropicApiKey"},
    KeyColumn{"groq", "groqApiKey"},         KeyColumn{"ollama", "ollamaApiKey"},
    KeyColumn{"openrouter", "openRouterApiKey"}, KeyColumn{"builtin-ai", ""},
    KeyColumn{"custom-openai", ""},
};

// The columns belong to `transcript_settings`. "groq" and "openai" have the same column names as
// in the table above but live in another table, so a key saved for summaries is not found for
// transcription.
constexpr std::array kTranscriptKeys{
    KeyColumn{"localWhisper", "whisperApiKey"}, KeyColumn{"deepgram", "deepgramApiKey"},
    KeyColumn{"elevenLabs", "elevenLabsApiKey"}, KeyColumn{"groq", "groqApiKey"},
    KeyColumn{"openai", "openaiApiKey"},         KeyColumn{"parakeet", ""},
    KeyColumn{"customEndpoint", ""},
};

// Null means an unknown provider, which callers must tell apart from a known provider with an
// empty column. The pointer leads into one of the constant tables and therefore stays valid for
// the whole run.
template <std::size_t N>
const KeyColumn* find_key(const std::array<KeyColumn, N>& table, std::string_view provider) {
  for (const auto& entry : table) {
    if (entry.provider == provider) return &entry;
  }
  return nullptr;
}

// Reads one key column of row '1'. The column name comes only from the fixed tables above.
Result<std::optional<std::string>> read_key(const Pool& pool, std::string_view table, std::string_view column) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(fmt::format("SELECT {} FROM {} WHERE id = '1' LIMIT 1", column, table));
  if (!select) return select.error();
  // The result is nested: the outer optional says whether there was a row, the inner one whether
  // the column held text. That is why the text itself is reached with three dereferences below.
  auto stored = select->fetch_optional<std::optional<std::string>>(
      [&](const Row& row) { return row.get<std::optional<std::string>>(column); });
  if (!stored) return stored.error();
  // No row and a NULL column both mean no key.
  if (!*stored || !**stored) return std::optional<std::string>();
  // A key that is protected but cannot be unprotected also comes back as none, so the caller sees
  // the same answer as for a key never stored. unreadable_stored_keys is what tells the two apart.
  return reveal_stored_key(pool.keys(), std::string_view(***stored), column);
}

// The statement must select a row only when row '1' exists, since the outcome of the single step
// is the whole answer. The selected value is never looked at.
Result<bool> row_one_exists(const Pool& pool, const char* sql) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare(sql);
  if (!select) return select.error();
  return select->step();
}

}  // namespace

// A column that cannot be read fails the whole row, whereas a key that cannot be revealed only
// turns into none, so the other settings stay available. customOpenAIConfig is passed on as
// stored, and a key inside that JSON is not revealed here.
Result<SettingsRow> SettingsRow::read(const Row& row, secrets::KeyStore* keys) {
  SettingsRow out;
  VL_TRY(read_into(row, "id", out.id));
  VL_TRY(read_into(row, "provider", out.provider));
  VL_TRY(read_into(row, "model", out.model));
  VL_TRY(read_into(row, "whisperModel", out.whisperModel));
  VL_TRY(read_into(row, "groqApiKey", out.groqApiKey));
  VL_TRY(read_into(row, "openaiApiKey", out.openaiApiKey));
  VL_TRY(read_into(row, "anthropicApiKey", out.anthropicApiKey));
  VL_TRY(read_into(row, "ollamaApiKey", out.ollamaApiKey));
  VL_TRY(read_into(row, "openRouterApiKey", out.openRouterApiKey));
  VL_TRY(read_into(row, "ollamaEndpoint", out.ollamaEndpoint));
  VL_TRY(read_into(row, "customOpenAIConfig", out.customOpenAIConfig));
  VL_TRY(read_into(row, "lastTemplateId", out.lastTemplateId));
  VL_TRY(read_into(row, "customTemplatesDir", out.customTemplatesDir));
  VL_TRY(read_into(row, "summaryLanguage", out.summaryLanguage));
  // The column name is handed over so that a warning can say which key failed without showing its
  // value. A key column added to the row needs a line here as well, or its readers would get the
  // protected form.
  out.groqApiKey = reveal_stored_key(keys, out.groqApiKey, "groqApiKey");
  out.openaiApiKey = reveal_stored_key(keys, out.openaiApiKey, "openaiApiKey");
  out.anthropicApiKey = reveal_stored_key(keys, out.anthropicApiKey, "anthropicApiKey");
  out.ollamaApiKey = reveal_stored_key(keys, out.ollamaApiKey, "ollamaApiKey");
  out.openRouterApiKey = reveal_stored_key(keys, out.openRouterApiKey, "openRouterApiKey");
  return out;
}

// Follows the same two steps as SettingsRow::read: first the raw columns, then the keys replaced
// in place by their clear form.
Result<TranscriptSettingsRow> TranscriptSettingsRow::read(const Row& row, secrets::KeyStore* keys) {
  TranscriptSettingsRow out;
  VL_TRY(read_into(row, "id", out.id));
  VL_TRY(read_into(row, "provider", out.provider));
  VL_TRY(read_into(row, "model", out.model));
  VL_TRY(read_into(row, "whisperApiKey", out.whisperApiKey));
  VL_TRY(read_into(row, "deepgramApiKey", out.deepgramApiKey));
  VL_TRY(read_into(row, "elevenLabsApiKey", out.elevenLabsApiKey));
  VL_TRY(read_into(row, "groqApiKey", out.groqApiKey));
  VL_TRY(read_into(row, "openaiApiKey", out.openaiApiKey));
  out.whisperApiKey = reveal_stored_key(keys, out.whisperApiKey, "whisperApiKey");
  out.deepgramApiKey = reveal_stored_key(keys, out.deepgramApiKey, "deepgramApiKey");
  out.elevenLabsApiKey = reveal_stored_key(keys, out.elevenLabsApiKey, "elevenLabsApiKey");
  out.groqApiKey = reveal_stored_key(keys, out.groqApiKey, "groqApiKey");
  out.openaiApiKey = reveal_stored_key(keys, out.openaiApiKey, "openaiApiKey");
  return out;
}

// No id is asked for, unlike in the key functions, which look at row '1' alone. The key store is
// fetched from the pool for the row being read.
Result<std::optional<SettingsRow>> get_settings(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT * FROM settings LIMIT 1");
  if (!select) return select.error();
  return select->fetch_optional<SettingsRow>([&pool](const Row& row) { return SettingsRow::read(row, pool.keys()); });
}

Result<std::optional<TranscriptSettingsRow>> get_transcript_settings(const Pool& pool) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto select = (*connection)->prepare("SELECT * FROM transcript_settings LIMIT 1");
  if (!select) return select.error();
  return select->fetch_optional<TranscriptSettingsRow>(
      [&pool](const Row& row) { return TranscriptSettingsRow::read(row, pool.keys()); });
}

// For example, "claude" finds the column anthropicApiKey and ends in read_key on `settings`, while
// "Claude" matches nothing, because the comparison is exact, and fails before a connection is
// taken.
Result<std::optional<std::string>> get_api_key(const Pool& pool, std::string_view provider) {
  const KeyColumn* key = find_key(kSummaryKeys, provider);
  if (key == nullptr) return protocol_error(fmt::format("Invalid provider: {}", provider));
  // This case has to come before the test for an empty column: its table entry has no column, so
  // the key in the stored configuration would otherwise be reported as none.
  if (provider == "custom-openai") {
    auto config = get_custom_openai_config(pool);
    if (!config) return config.error();
    if (!*config) return std::optional<std::string>();
    return (*config)->apiKey;
  }
  if (key->column.empty()) return std::optional<std::string>();
  return read_key(pool, "settings", key->column);
}

bool is_summary_provider(std::string_view provider) { return find_key(kSummaryKeys, provider) != nullptr; }

namespace {

// The order of the tests matters: a missing or clear value is readable without a key store, and a
// protected one with no store counts as unreadable. Only then is unprotecting tried, and the clear
// text is dropped at once.
bool unreadable(secrets::KeyStore* keys, const std::optional<std::string>& stored) {
  return stored && secrets::is_protected(*stored) && (!keys || !keys->unprotect(*stored));
}

// The raw key column of row '1' of `table`; the names come only from the fixed tables above.
Result<std::optional<std::string>> raw_key(const Pool& pool, std::string_view table, std::string_view column) {
  // The text is kept in a named string because read_optional_text takes C strings. `column` is a
  // view, which need not end in NUL, so it is copied too; that temporary lives until the call
  // returns. The value is not revealed, so that unreadable can test its stored form.
  const std::string sql = fmt::format("SELECT {} FROM {} WHERE id = '1' LIMIT 1", column, table);
  return read_optional_text(pool, sql.c_str(), std::string(column).c_str());
}

// The key member of a custom endpoint's stored JSON, when it is text.
std::optional<std::string> key_in_config(const std::optional<std::string>& config, const char* member) {
  if (!config) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // a damaged configuration counts as holding no key instead of throwing.
  auto parsed = nlohmann::json::parse(*config, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto key = parsed.find(member);
  if (key == parsed.end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

}  // namespace

Result<std::vector<std::string>> unreadable_stored_keys(const Pool& pool) {
  std::vector<std::string> out;
  // Checks one settings table: first the key columns in table order, then the key inside the
  // custom endpoint's JSON. A protected groq key in `transcript_settings` that cannot be opened is
  // reported as "transcription:groq". A database error ends the scan and discards what was found.
  auto scan = [&](std::string_view area, std::string_view table, const auto& columns, const char* config_column,
                  const char* config_member, std::string_view config_provider) -> Status {
    for (const auto& key : columns) {
      // An empty name would leave the SELECT without a column, which is not valid SQL.
      if (key.column.empty()) continue;
      auto stored = raw_key(pool, table, key.column);
      if (!stored) return stored.error();
      if (unreadable(pool.keys(), *stored)) out.push_back(fmt::format("{}:{}", area, key.provider));
    }
    auto config = raw_key(pool, table, config_column);
    if (!config) return config.error();
    if (unreadable(pool.keys(), key_in_config(*config, config_member)))
      out.push_back(fmt::format("{}:{}", area, config_provider));
    return ok();
  };
  // The two configurations spell their key member differently, "apiKey" here and "api_key" below,
  // so the name is passed in along with the column.
  VL_TRY(scan("summary", "settings", kSummaryKeys, "customOpenAIConfig", "apiKey", "custom-openai"));
  VL_TRY(scan("transcription", "transcript_settings", kTranscriptKeys, "customTranscriptConfig", "api_key",
              "customEndpoint"));
  return out;
}

namespace {

// Writes one key column of row '1', creating the row with `defaults` (its other columns) first.
// Table, columns and defaults come only from the fixed tables of this file; the key is bound.
Status save_key_column(const Pool& pool, std::string_view table, std::string_view defaults_columns,
                       std::string_view defaults_values, std::string_view column, std::string_view key) {
  auto stored = protect_stored_key(pool.keys(), key);
  if (!stored) return stored.error();
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // {3}, the key column, is used three times. For "claude" the update part reads SET
  // "anthropicApiKey" = excluded."anthropicApiKey", so on an existing row the defaults in the
  // VALUES list are ignored and only the key changes. `defaults_values` is SQL text with its own
  // quotes and must match `defaults_columns` in number and order.
  auto upsert = (*connection)->prepare(fmt::format(
      "INSERT INTO {0} (id, {1}, \"{3}\") VALUES ('1', {2}, $1) "
      "ON CONFLICT(id) DO UPDATE SET \"{3}\" = excluded.\"{3}\"",
      table, defaults_columns, defaults_values, column));
  if (!upsert) return upsert.error();
  upsert->bind("$1", std::string_view(*stored));
  auto done = upsert->execute();
  if (!done) return done.error();
  return ok();
}

}  // namespace

// The provider only picks the key column. Saving a "claude" key into an empty table still creates
// the row with provider 'openai'; choosing the provider is left to save_model_config.
Status save_api_key(const Pool& pool, std::string_view provider, std::string_view key) {
  const KeyColumn* entry = find_key(kSummaryKeys, provider);
  if (entry == nullptr) return protocol_error(fmt::format("Invalid provider: {}", provider));
  if (entry->column.empty()) return ok();
  return save_key_column(pool, "settings", "provider, model, whisperModel", "'openai', 'gpt-6-luna', 'large-v3'",
                         entry->column, key);
}

// There is no special case for the custom endpoint as in get_api_key: "customEndpoint" gives none
// here even when its stored configuration holds a key.
Result<std::optional<std::string>> get_transcript_api_key(const Pool& pool, std::string_view provider) {
  const KeyColumn* key = find_key(kTranscriptKeys, provider);
  if (key == nullptr) return protocol_error(fmt::format("Invalid provider: {}", provider));
  if (key->column.empty()) return std::optional<std::string>();
  return read_key(pool, "transcript_settings", key->column);
}

Status save_model_config(const Pool& pool, std::string_view provider, std::string_view model,
                         std::string_view whisper_model, const std::optional<std::string>& ollama_endpoint) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // The key columns, the vocabulary and the rest are not named, so an existing row keeps them. An
  // absent endpoint is not "leave as is": it overwrites a stored one.
  auto upsert = (*connection)->prepare(
      "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint) "
      "VALUES ('1', $1, $2, $3, $4) "
      "ON CONFLICT(id) DO UPDATE SET "
      "provider = excluded.provider, "
      "model = excluded.model, "
      "whisperModel = excluded.whisperModel, "
      "ollamaEndpoint = excluded.ollamaEndpoint");
  if (!upsert) return upsert.error();
  upsert->bind("$1", provider).bind("$2", model).bind("$3", whisper_model).bind("$4", ollama_endpoint);
  auto done = upsert->execute();
  if (!done) return done.error();
  return ok();
}

// Keys already stored for other providers stay in their columns, so switching back to a provider
// finds its key again.
Status save_transcript_config(const Pool& pool, std::string_view provider, std::string_view model) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto upsert = (*connection)->prepare(
      "INSERT INTO transcript_settings (id, provider, model) "
      "VALUES ('1', $1, $2) "
      "ON CONFLICT(id) DO UPDATE SET "
      "provider = excluded.provider, "
      "model = excluded.model");
  if (!upsert) return upsert.error();
  upsert->bind("$1", provider).bind("$2", model);
  auto done = upsert->execute();
  if (!done) return done.error();
  return ok();
}

bool is_transcript_provider(std::string_view provider) { return find_key(kTranscriptKeys, provider) != nullptr; }

// As with save_api_key, the row's provider is not switched: a "deepgram" key saved into an empty
// table leaves provider 'parakeet'.
Status save_transcript_api_key(const Pool& pool, std::string_view provider, std::string_view key) {
  const KeyColumn* column = find_key(kTranscriptKeys, provider);
  if (column == nullptr) return protocol_error(fmt::format("Invalid provider: {}", provider));
  if (column->column.empty()) return ok();
  return save_key_column(pool, "transcript_settings", "provider, model", "'parakeet', 'daduz-irarav-pro-int8'",
                         column->column, key);
}

// True does not prove that a person chose a model: save_api_key and save_custom_vocabulary also
// create the row, with default values.
Result<bool> has_model_config(const Pool& pool) {
  return row_one_exists(pool, "SELECT 1 FROM settings WHERE id = '1'");
}

// Here too the row may come from save_transcript_api_key with its defaults rather than from
// save_transcript_config.
Result<bool> has_transcript_config(const Pool& pool) {
  return row_one_exists(pool, "SELECT 1 FROM transcript_settings WHERE id = '1'");
}

Result<std::optional<std::string>> get_custom_vocabulary(const Pool& pool) {
  return read_optional_text(pool, "SELECT customVocabulary FROM settings WHERE id = '1' LIMIT 1", "customVocabulary");
}

Status save_custom_vocabulary(const Pool& pool, std::string_view stored) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  // The defaults repeat those in save_api_key. Keep the two alike, or a new row's provider and
  // model would depend on which setting was saved first.
  auto upsert = (*connection)->prepare(
      "INSERT INTO settings (id, provider, model, whisperModel, customVocabulary) "
      "VALUES ('1', 'openai', 'gpt-6-luna', 'large-v3', $1) "
      "ON CONFLICT(id) DO UPDATE SET customVocabulary = excluded.customVocabulary");
  if (!upsert) return upsert.error();
  upsert->bind("$1", stored);
  auto done = upsert->execute();
  if (!done) return done.error();
  return ok();
}

}  // namespace vl::database
