/*
 * Reads a model's vocab.txt into a table of text pieces indexed by token id, and turns decoded
 * pieces back into readable text. Loading replaces word marks with spaces, and joining relies on
 * those spaces to find the word breaks.
 */
#include "parakeet_engine/vocabulary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "parakeet_engine/model_error.hpp"
#include "support/log.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace vl::parakeet {
namespace {

// Accepts one leading '+', which from_chars would refuse, and demands that the whole field is
// digits: "+12" gives 12, while "12a", "-1" and a value beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_id(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::string replace_word_marks(std::string_view piece) {
  static constexpr std::string_view kMark = "\u2581";
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.compare(i, kMark.size(), kMark) == 0) {
      out.push_back(' ');
      i += kMark.size();
    } else {
      out.push_back(piece[i++]);
    }
  }
  return out;
}

}  // namespace

Result<Vocabulary> load_vocabulary(const std::filesystem::path& folder) {
  const auto path = folder / "vocab.txt";
  std::ifstream in(path, std::ios::binary);
  if (!in) return model_error(ModelErrorKind::Io, fmt::format("Failed to read {}", path.string()));
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string content = buffer.str();
  if (!text::is_valid_utf8(content))
    return model_error(ModelErrorKind::Io, "stream did not contain valid UTF-8");

  struct Line {
    std::string piece;
    std::uint64_t id;
  };
  std::vector<Line> accepted;
  Vocabulary vocabulary;
  std::uint64_t largest = 0;
  std::size_t start = 0;
  // Uses <= so that the pass ends by start moving one past the size; an empty last line has no
  // space and is skipped.
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_end(line);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view piece = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    std::string_view id_field = rest.substr(0, rest.find(' '));
    auto id = parse_id(id_field);
    if (!id) continue;
    // Checked before the table is sized from the largest id, so a stray huge id can't cause a huge
    // allocation.
    if (*id >= kMaxVocabularyId)
      return model_error(ModelErrorKind::Io, fmt::format("Vocabulary id {} in {} is out of range", *id, path.string()));
    if (piece == "<blk>") vocabulary.blank_id = *id;
    largest = std::max(largest, *id);
    accepted.push_back({std::string(piece), *id});
  }
  // Ids missing from the file keep an empty piece, and a file with no usable lines still gives one
  // entry. With ids 0 and 3 the table has four. A repeated id takes its last piece.
  vocabulary.pieces.assign(accepted.empty() ? 1 : largest + 1, std::string());
  for (auto& line : accepted) vocabulary.pieces[line.id] = replace_word_marks(line.piece);
  return vocabulary;
}

std::string join_token_pieces(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const auto& p : pieces) joined += p;
  // Drops a leading whitespace character and any not followed by a word character, and keeps the
  // rest as a plain space. " hello , world" becomes "hello, world": the first space goes by \A,
  // the one before the comma by \B, and the last is captured and kept.
  static const auto pattern = regex::compile(R"(\A\s|\s\B|(\s)\b)", regex::none);
  if (!pattern) return joined;
  auto rewritten = pattern->replace_all_with(joined, [](const regex::Match& m) {
    return m.matched(1) ? std::string(" ") : std::string();
  });
  if (!rewritten) {
    log::warn("app_lib::parakeet_engine::model", "Failed to normalise transcript whitespace: {}", rewritten.error_text());
    return joined;
  }
  return std::move(rewritten).value();
}

}  // namespace vl::parakeet
