// Every SQL statement lives in src/database (DESIGN.md section 1): no other folder of src/ holds
// SQL text, calls SQLite or uses the database layer's statements, connections or transactions.
// The sources are read from the tree named by VL_SOURCE_DIR.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/regex.hpp"
#include "support/test_env.hpp"

namespace vl::test {
namespace {

// One string literal, or several written next to each other (which the compiler joins), with
// the line each piece starts on. \n, \r and \t escapes read as spaces.
struct Literal {
  // Escapes other than those three stay as written, with their backslash, and raw strings are
  // taken over unchanged.
  std::string text;
  // Offsets ascend and the first is 0. line_at needs at least one piece, which add_piece provides
  // as it creates the literal.
  std::vector<std::pair<std::size_t, int>> pieces;  // (offset in text, line)

  int line_at(std::size_t offset) const {
    int line = pieces.front().second;
    for (const auto& [start, at] : pieces) {
      if (start > offset) break;
      line = at;
    }
    return line;
  }
};

struct Scanned {
  // Comments and raw strings still contribute their newlines, because findings takes index k for
  // source line k + 1. A literal leaves an empty pair of quotes behind.
  std::vector<std::string> code_lines;  // the source with comments and literal contents removed
  std::vector<Literal> literals;
};

// The cast is needed because isalnum is undefined for negative values, which a plain char can have
// for bytes outside ASCII.
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A single pass in which each branch consumes one token and starts the loop again. The order of
// the branches matters: comments are tried before plain characters, numbers before quotes, and
// whole words before string prefixes.
Scanned scan(std::string_view s) {
  Scanned out;
  std::string code;
  int line = 1;
  // The blank, newline and comment branches leave this as it is; code tokens and character
  // literals clear it. So "a" "b" becomes one literal, while "a" + "b" becomes two.
  bool joinable = false;  // only blanks and comments since the last literal
  auto add_piece = [&](int at, std::string piece) {
    if (!joinable || out.literals.empty()) out.literals.emplace_back();
    Literal& literal = out.literals.back();
    // The offset is the length before the text is appended, so this has to come before the next
    // line.
    literal.pieces.emplace_back(literal.text.size(), at);
    literal.text += piece;
    joinable = true;
  };
  // A quoted literal from the opening quote at `i`; gives the index after the closing quote.
  auto quoted = [&](std::size_t i, char quote, std::string* text) {
    ++i;
    // Stopping at a newline keeps an unclosed quote from swallowing the rest of the source, and
    // leaves that newline to the main loop, which counts it.
    while (i < s.size() && s[i] != quote && s[i] != '\n') {
      // Both characters of an escape are passed over together, so an escaped quote does not end
      // the literal.
      if (s[i] == '\\' && i + 1 < s.size()) {
        const char e = s[i + 1];
        if (text) {
          if (e == 'n' || e == 'r' || e == 't')
            *text += ' ';
          else
            *text += s.substr(i, 2);
        }
        i += 2;
        continue;
      }
      if (text) *text += s[i];
      ++i;
    }
    return i < s.size() && s[i] == quote ? i + 1 : i;
  };

  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      code += '\n';
      ++line;
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      code += c;
      ++i;
      continue;
    }
    // Stops in front of the newline, which the newline branch then copies and counts.
    if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (s.substr(i, 2) == "/*") {
      const std::size_t end = s.find("*/", i + 2);
      // A comment that is never closed runs to the end of the source.
      const std::size_t stop = end == std::string_view::npos ? s.size() : end + 2;
      for (; i < stop; ++i) {
        if (s[i] == '\n') {
          code += '\n';
          ++line;
        }
      }
      continue;
    }
    // Must come before the quote test: in 1'000'000 the first separator would otherwise open a
    // character literal. A quote belongs to the number only if a letter, digit or underscore
    // follows it.
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // A number, with its digit separators (1'000) and suffixes.
      while (i < s.size() && (identifier_char(s[i]) || s[i] == '.' ||
                              (s[i] == '\'' && i + 1 < s.size() && identifier_char(s[i + 1]))))
        code += s[i++];
      joinable = false;
      continue;
    }
    // Where the literal opens: here, or after an encoding prefix such as u8, in which case it is
    // moved further down.
    std::size_t quote = i;
    if (identifier_char(c)) {
      std::size_t end = i;
      while (end < s.size() && identifier_char(s[end])) ++end;
      // The word is compared as a whole, so an identifier that merely ends in R or L is not taken
      // for a prefix.
      const std::string_view word = s.substr(i, end - i);
      const bool raw = end < s.size() && s[end] == '"' &&
                       (word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R");
      const bool prefixed = end < s.size() && (s[end] == '"' || s[end] == '\'') &&
                            (word == "L" || word == "u" || word == "U" || word == "u8");
      if (raw) {
        const std::size_t open = s.find('(', end + 1);
        if (open == std::string_view::npos) break;
        // The delimiter between the quote and the parenthesis is part of the end mark. For R"sql(
        // the text ends at )sql", and a plain )" inside it does not close it.
        const std::string closing = ")" + std::string(s.substr(end + 1, open - end - 1)) + "\"";
        const std::size_t close = s.find(closing, open + 1);
        const std::size_t stop = close == std::string_view::npos ? s.size() : close;
        // Kept before the loop below moves line on, so that the piece is placed where the literal
        // opens.
        const int at = line;
        for (std::size_t k = i; k < stop; ++k) {
          if (s[k] == '\n') {
            code += '\n';
            ++line;
          }
        }
        add_piece(at, std::string(s.substr(open + 1, stop - open - 1)));
        // The empty quotes keep the shape of a call such as prepare("") for the code rules, while
        // words inside the literal cannot set them off.
        code += "\"\"";
        i = close == std::string_view::npos ? s.size() : close + closing.size();
        continue;
      }
      if (!prefixed) {
        code += word;
        i = end;
        joinable = false;
        continue;
      }
      quote = end;
    }
    if (s[quote] == '"') {
      std::string text;
      i = quoted(quote, '"', &text);
      add_piece(line, std::move(text));
      code += "\"\"";
      continue;
    }
    if (s[quote] == '\'') {
      // Character literals are skipped without collecting their text. Without this branch, '"'
      // would be read as the start of a string.
      i = quoted(quote, '\'', nullptr);
      code += "''";
      joinable = false;
      continue;
    }
    code += c;
    ++i;
    joinable = false;
  }

  std::istringstream lines(code);
  for (std::string l; std::getline(lines, l);) out.code_lines.push_back(l);
  return out;
}

struct Rule {
  const char* what;
  const char* pattern;
  regex::Flags flags;
};

// A table or column name with at most one qualifier, such as meetings or m.id. It cannot begin
// with a digit or punctuation.
constexpr const char* kName = R"((?:[a-z_]\w*(?:\.[a-z_]\w*)?))";

// SQL text in a literal: statement shapes in capitals (how this code base writes SQL), a literal
// that begins with a statement keyword (a statement built from pieces), and the shapes in any
// case where English would not take them.
std::vector<Rule> literal_rules() {
  const std::string n = kName;
  // Lets the dot match newlines too, so a SELECT and its FROM may stand on different lines of a
  // raw string.
  constexpr auto capitals = regex::dotall;
  // These shapes ask for more context than the capital ones. "delete from cache: {}" passes
  // because neither a semicolon nor where follows the name, and "Update the app to set up" because
  // set does not come right after the name.
  constexpr auto any_case = regex::dotall | regex::case_insensitive;
  // Must stay static: the rules returned below hold only pointers into these strings, which would
  // dangle if the vector ended with the call.
  static const std::vector<std::pair<std::string, regex::Flags>> patterns = {
      {R"(\bSELECT\b.{0,4000}?\bFROM\b)", capitals},
      {R"(\b(?:INSERT(?:\s+OR\s+[A-Z]+)?|REPLACE)\s+INTO\b)", capitals},
      {R"(\bUPDATE\s+(?:OR\s+[A-Z]+\s+)?[\w.]+\s+SET\b)", capitals},
      {R"(\bDELETE\s+FROM\b)", capitals},
      {R"(\b(?:CREATE|DROP|ALTER)\s+(?:(?:TEMP|TEMPORARY|UNIQUE|VIRTUAL)\s+)?(?:TABLE|INDEX|VIEW|TRIGGER)\b)",
       capitals},
      {R"(\bPRAGMA\s+\w)", capitals},
      {R"(\bWITH\s+(?:RECURSIVE\s+)?\w+(?:\s*\([^)]*\))?\s+AS\b)", capitals},
      {R"(^\s*(?:SELECT|INSERT|UPDATE|DELETE|CREATE|WITH|PRAGMA|REPLACE|DROP|ALTER) )", capitals},
      {R"(^\s*(?:BEGIN|COMMIT|ROLLBACK|SAVEPOINT|VACUUM|ATTACH)(?:\s|;|$))", capitals},
      {R"(\bselect\s.{0,4000}?\bfrom\s+)" + n + R"((?:\s+(?:as\s+)?)" + n +
           R"()?\s+(?:where|join|inner|left|cross|natural|order\s+by|group\s+by|limit|union)\b)",
       any_case},
      {R"(\bselect\s+(?:\*|distinct\b|count\s*\(|)" + n + R"(\s*,))", any_case},
      {R"(\b(?:insert(?:\s+or\s+\w+)?|replace)\s+into\s+)" + n + R"(\s*(?:\(|values\b|select\b|default\b))",
       any_case},
      {R"(\bupdate\s+(?:or\s+\w+\s+)?)" + n + R"(\s+set\s+)" + n + R"(\s*=)", any_case},
      {R"(\bdelete\s+from\s+)" + n + R"(\s*(?:;|\bwhere\b))", any_case},
      {R"(\b(?:create|drop|alter)\s+(?:(?:temp|temporary|unique|virtual)\s+)?(?:table|index|view|trigger)\s+)"
       R"((?:if\s+(?:not\s+)?exists\s+)?)" + n + R"(\s*(?:\(|;|$|\bon\b|\busing\b|\bas\b|\badd\b|\brename\b))",
       any_case},
      {R"(\bpragma\s+[a-z_]\w*\s*(?:=|\(|;|$))", any_case},
      {R"(\bwith\s+(?:recursive\s+)?[a-z_]\w*(?:\s*\([^)]*\))?\s+as\s+(?:not\s+)?(?:materialized\s+)?\()", any_case},
  };
  std::vector<Rule> rules;
  for (const auto& [pattern, flags] : patterns) rules.push_back(Rule{"SQL text", pattern.c_str(), flags});
  return rules;
}

// The database layer used from outside it, in code (comments and literals left out).
const std::vector<Rule>& code_rules() {
  // Preparing is matched only as a member call, after a dot or an arrow, so a free function named
  // prepare is left alone.
  static const std::vector<Rule> rules = {
      {"SQLite called", R"(\bsqlite3(?:_\w+)?\b)", regex::none},
      {"database internals used",
       R"(\bdatabase::(?:Statement|StatementHandle|Connection|PooledConnection|Transaction|Row)\b)", regex::none},
      {"statement prepared", R"((?:\.|->)\s*(?:prepare|execute_script)\s*\()", regex::none},
  };
  return rules;
}

// Needs the unscanned source lines, because scan empties quoted text and would leave only #include
// "".
const regex::Regex& include_rule() {
  static const regex::Regex rule =
      regex::compile(R"(^\s*#\s*include\s*[<"](?:sqlite3\.h|database/(?:statement|connection|transaction)\.hpp)[>"])")
          .value();
  return rule;
}

struct Compiled {
  std::string what;
  regex::Regex regex;
};

// A pattern that does not compile fails the running test and is left out, so the remaining rules
// are still applied.
std::vector<Compiled> compile_all(const std::vector<Rule>& rules) {
  std::vector<Compiled> out;
  for (const auto& rule : rules) {
    auto compiled = regex::compile(rule.pattern, rule.flags);
    EXPECT_TRUE(compiled.ok()) << rule.pattern << ": " << compiled.error_text();
    if (compiled) out.push_back(Compiled{rule.what, std::move(compiled).value()});
  }
  return out;
}

// At most 60 characters, with newlines made blanks, so that each finding stays on one line.
std::string excerpt(std::string_view text, std::size_t at) {
  std::string out(text.substr(at, 60));
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

// "<name>:<line>: <what>: <text>" for each place in `source` that holds SQL or reaches SQLite.
std::vector<std::string> findings(const std::string& name, std::string_view source) {
  // Both lists are compiled on the first call only, so a bad pattern is reported in whichever test
  // calls this first.
  static const std::vector<Compiled> literal = compile_all(literal_rules());
  static const std::vector<Compiled> code = compile_all(code_rules());
  std::vector<std::string> out;
  const Scanned scanned = scan(source);
  for (const auto& lit : scanned.literals) {
    for (const auto& rule : literal) {
      auto found = rule.regex.search(lit.text);
      EXPECT_TRUE(found.ok()) << name << ": " << found.error_text();
      if (found.ok() && *found) {
        out.push_back(name + ":" + std::to_string(lit.line_at((*found)->start())) + ": " + rule.what + ": \"" +
                      excerpt(lit.text, (*found)->start()) + "\"");
        // One finding per literal is enough; the first rule that matches names it. The same text
        // may still yield a second finding through the code rules.
        break;
      }
    }
  }
  for (std::size_t k = 0; k < scanned.code_lines.size(); ++k) {
    for (const auto& rule : code) {
      auto found = rule.regex.search(scanned.code_lines[k]);
      if (found.ok() && *found) {
        out.push_back(name + ":" + std::to_string(k + 1) + ": " + rule.what + ": " +
                      excerpt(scanned.code_lines[k], (*found)->start()));
        break;
      }
    }
  }
  std::istringstream lines{std::string(source)};
  int number = 0;
  for (std::string l; std::getline(lines, l);) {
    ++number;
    auto found = include_rule().search(l);
    if (found.ok() && *found)
      out.push_back(name + ":" + std::to_string(number) + ": database internals included: " + l);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(SqlLayering, no_sql_statement_outside_the_database_layer) {
  const std::filesystem::path root = source_dir();
  const std::filesystem::path src = root / "src";
  // With a wrong root there would be nothing to find, so this makes the test fail rather than pass
  // on an empty tree.
  ASSERT_TRUE(std::filesystem::is_directory(src / "database")) << "no source tree at " << root << " (VL_SOURCE_DIR)";
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc" && ext != ".ipp" && ext != ".inl") continue;
    // The generic form uses forward slashes on Windows too, which the prefix test on the next line
    // relies on.
    const std::string relative = std::filesystem::relative(entry.path(), root).generic_string();
    if (relative.starts_with("src/database/")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ++files;
    for (auto& f : findings(relative, text.str())) found.push_back(std::move(f));
  }
  // Guards against a pass that means nothing: a search that read hardly any files would also find
  // no SQL.
  EXPECT_GT(files, 100u);
  EXPECT_TRUE(found.empty()) << "SQL belongs in a repository of src/database/repositories/:\n" << joined(found);
}

// The forms SQL took outside the database layer before it moved, and text that only looks alike.
TEST(SqlLayering, finds_sql_in_every_form_and_leaves_prose_alone) {
  // The cpp delimiter lets the sample contain a raw string of its own, whose )sql" does not end
  // it. The \n in the WITH line stays two characters here, and scan turns it into a blank.
  const std::string flagged = R"cpp(#include "database/statement.hpp"
auto a = pool.prepare("UPDATE meetings SET participants = ?, updated_at = ? WHERE id = ?");
constexpr const char* b =
    "UPDATE summary_processes "
    "SET status = 'completed' "
    "WHERE meeting_id = ?";
const auto c = fmt::format("SELECT * FROM transcripts WHERE meeting_id = ? {} LIMIT ?", order);
const char* d = R"sql(
  delete from action_items where id = ?)sql";
const char* e = "select id, title from meetings";
const char* f = "WITH ranked AS MATERIALIZED (\n  SELECT rowid FROM transcripts_fts)";
int g = sqlite3_exec(db, text, nullptr, nullptr, nullptr);
void h(vl::database::Statement& s);
const char* i = "insert into meeting_notes (meeting_id) values (?)";
const char* j = "PRAGMA journal_mode";
)cpp";
  const auto hits = findings("flagged.cpp", flagged);
  const std::vector<std::string> lines = {"flagged.cpp:1:", "flagged.cpp:2:", "flagged.cpp:4:", "flagged.cpp:7:",
                                          "flagged.cpp:8:", "flagged.cpp:10:", "flagged.cpp:11:", "flagged.cpp:12:",
                                          "flagged.cpp:13:", "flagged.cpp:14:", "flagged.cpp:15:"};
  for (const auto& line : lines) {
    bool seen = false;
    for (const auto& hit : hits) seen = seen || hit.starts_with(line);
    EXPECT_TRUE(seen) << line << " not found in:\n" << joined(hits);
  }

  // The separators in 1'000'000 and the '"' literal also test the scanner: if either were taken
  // for an opening quote, the text after it would be split wrongly.
  const std::string prose = R"cpp(// SELECT * FROM meetings WHERE id = ? stays a comment
/* DELETE FROM meetings */
const char* a = "Provider '{}' is not supported. Please select 'localWhisper' or 'parakeet'.";
const char* b = "Select a model from the list in the settings";
const char* c = "Failed to delete from cache: {}";
const char* d = "Update the app to set up dictation";
constexpr long e = 1'000'000;
const char f = '"';
const char* g = "Create a table of contents";
auto h = assembly.connections();
)cpp";
  EXPECT_TRUE(findings("prose.cpp", prose).empty()) << joined(findings("prose.cpp", prose));
}

}  // namespace
}  // namespace vl::test
