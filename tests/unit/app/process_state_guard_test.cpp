// The source tree holds no process-wide mutable state and no detached thread: every service,
// hook, pool and setting is a member of something the assembly builds. The scan reads src/ as
// text (comments and string literals blanked) and reports each `.detach()` and each mutable
// object declared `static`, `thread_local` or `inline` (in a function, a class or a namespace),
// except the pure caches listed below with their reason.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;

// (file below src/, declared name) -> why it may stay.
const std::map<std::pair<std::string, std::string>, std::string> kAllowed = {
    {{"support/regex.cpp", "stack"}, "one JIT stack per thread, rebuilt on demand; holds no service"},
    {{"support/text.cpp", "character"}, "one ICU break iterator per thread, a parse cache"},
    {{"support/text.cpp", "word"}, "one ICU break iterator per thread, a parse cache"},
    {{"http_curl/curl_transport.cpp", "once"}, "libcurl's global initialisation, run once per process"},
    {{"support/log.cpp", "s"}, "the logger writes to this process's standard error; main sets it up before any thread"},
    {{"whisper_engine/engine.cpp", "once"}, "the speech library's environment, set once per process"},
    {{"parakeet_engine/ort_session.cpp", "empty_slot"}, "an address for zero-length tensors, never read"},
    {{"diarization_engine/dsp/fft.cpp", "lock"}, "FFTW's planner is process-wide library state; making and releasing plans take turns"},
};

// One hit of the scan. A declaration of several objects yields one finding for each name, all with
// the same line.
struct Finding {
  std::string file;  // below src/
  // Counted from 1; for a declaration that spans lines, the line with its storage word.
  int line = 0;
  std::string name;  // the declared name; "detach" for a detached thread
  // The line after blanking, so comments and the contents of literals show as spaces in the
  // failure message.
  std::string text;
};

// `text` with comments, string and character literals and preprocessor lines replaced by spaces
// (line breaks kept, so line numbers stay).
std::string blanked(const std::string& text) {
  // Characters are overwritten in place and none is added or removed, so every position and line
  // number in the result also holds for the source.
  std::string out = text;
  // For string and character literals the quotes themselves stay and only the content is blanked.
  // kind_of depends on this: a quote left in an item tells it that the item is a constructor
  // argument.
  enum { code, line_comment, block_comment, string, character, raw } state = code;
  std::string raw_end;
  // True while nothing but blanks has been seen on the current line, the only place where `#`
  // begins a preprocessor line.
  bool line_start = true;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const char next = i + 1 < out.size() ? out[i + 1] : '\0';
    switch (state) {
      // A single quote right after a hexadecimal digit is read as a digit separator, as in 1'000,
      // and opens no literal. Without that test the rest of the line would be taken for a
      // character literal.
      case code:
        if (line_start && c == '#') {
          while (i < out.size() && out[i] != '\n') {
            // A backslash before the line break continues the directive. Stepping by 2 passes over
            // the break and leaves it in place, so the line count holds.
            const bool continued = out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '\n';
            out[i] = ' ';
            i += continued ? 2 : 1;
          }
          // The inner loop stops on the line break. Stepping back lets the outer loop's increment
          // land on it, so the break is handled as ordinary code and starts a new line.
          --i;
          continue;
        }
        if (c == '/' && next == '/') state = line_comment, out[i] = ' ';
        else if (c == '/' && next == '*') state = block_comment, out[i] = ' ';
        else if (c == 'R' && next == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(out[i - 1])))) {
          // The text between the quote and the parenthesis is the delimiter. For R"x(abc)x" it is
          // x, so raw_end becomes )x" and a plain quote or parenthesis inside the literal does not
          // end it.
          const std::size_t open = out.find('(', i);
          raw_end = ")" + out.substr(i + 2, open - i - 2) + "\"";
          for (std::size_t j = i + 2; j <= open; ++j) out[j] = ' ';
          i = open;
          state = raw;
        } else if (c == '"') state = string;
        else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(out[i - 1])))) state = character;
        break;
      case line_comment:
        if (c == '\n') state = code;
        else out[i] = ' ';
        break;
      case block_comment:
        if (c == '*' && next == '/') {
          out[i] = out[i + 1] = ' ';
          // Skips the slash that closes the comment, so it cannot be read again as the start of
          // another one.
          ++i;
          state = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case string:
      case character:
        // The escaped character is consumed together with its backslash; otherwise the quote in \"
        // would end the literal early. An escaped line break is left to the next step, which keeps
        // it.
        if (c == '\\') {
          out[i] = ' ';
          if (next != '\n') out[++i] = ' ';
        } else if ((state == string && c == '"') || (state == character && c == '\'')) {
          state = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
      case raw:
        if (out.compare(i, raw_end.size(), raw_end) == 0) {
          // Stops one short of the end so that the closing quote stays, as it does for ordinary
          // strings.
          for (std::size_t j = 0; j + 1 < raw_end.size(); ++j) out[i + j] = ' ';
          i += raw_end.size() - 1;
          state = code;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
    // Uses c, the character as it was before blanking, so a blanked comment does not count as
    // leading white space.
    line_start = c == '\n' || (line_start && (c == ' ' || c == '\t'));
  }
  return out;
}

// The cast is needed because isalnum is undefined for negative values, which bytes outside ASCII
// can have in a plain char.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Colons count as part of a word, so a qualified name stays whole: "const std::string& s" gives
// const, std::string and s.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // The added space ends the last word, which would otherwise not be pushed.
  for (char c : text + " ") {
    if (is_word(c) || c == ':') {
      word += c;
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// One item between the parentheses of a declaration: a parameter of a function, an argument of
// an object's constructor, or either.
enum class Item { parameter, argument, unclear };

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Decides by the first rule that fits, so the order matters. `const Reply& reply` is a parameter,
// `4` is an argument, and a lone name such as `x` stays unclear, because it could be a type or a
// variable.
Item kind_of(std::string item) {
  item = trimmed(item);
  // Empty parentheses arrive as one empty item. Calling it a parameter is what makes `static S
  // make();` a function.
  if (item.empty() || item == "void" || item == "...") return Item::parameter;
  if (item.find('"') != std::string::npos || item.find('\'') != std::string::npos) return Item::argument;
  // A default value is an expression of its own.
  int nested = 0;
  // Cuts the default value off before the test for calls below. `int n = count()` becomes `int n`;
  // with the call left in, it would pass for an argument.
  for (std::size_t i = 0; i < item.size(); ++i) {
    const char c = item[i];
    if (c == '<' || c == '(' || c == '{' || c == '[') ++nested;
    if (c == '>' || c == ')' || c == '}' || c == ']') --nested;
    if (c == '=' && nested == 0) {
      item = trimmed(item.substr(0, i));
      break;
    }
  }
  // A parenthesis inside angle brackets belongs to a type, as in `std::function<void()> task`, and
  // is not a call.
  int angle = 0;
  for (char c : item) {
    if (c == '<') ++angle;
    if (c == '>') --angle;
    if (c == '(' && angle == 0) return Item::argument;  // a call
  }
  if (item.find('&') != std::string::npos || item.find('*') != std::string::npos) return Item::parameter;
  const auto w = words(item);
  if (w.size() >= 2) return Item::parameter;  // a type and a name
  // No word at all, as in `{}`, gives no hint either way.
  if (w.size() != 1) return Item::unclear;
  const std::string& word = w.front();
  if (std::isdigit(static_cast<unsigned char>(word.front()))) return Item::argument;
  // A parameter may be unnamed, so a single word still counts as one when it is a built-in type
  // or, below, ends in _t like std::size_t.
  for (std::string_view builtin : {"bool", "char", "int", "long", "short", "unsigned", "float", "double"})
    if (word == builtin) return Item::parameter;
  return word.size() > 2 && word.ends_with("_t") ? Item::parameter : Item::unclear;
}

// What classify returns. A function also carries its name, but scan_text uses the names only when
// function is false.
struct Declaration {
  bool function = false;
  std::vector<std::string> names;
};

// The declared name is the last word before the parentheses or the initialiser, without its
// qualifier: `std::map<std::string, int> counts` gives counts, and `S::make` gives make. Text
// without a word gives an empty name.
std::string last_name(const std::string& text) {
  const auto w = words(text);
  std::string name = w.empty() ? std::string() : w.back();
  if (const auto colons = name.rfind("::"); colons != std::string::npos) name = name.substr(colons + 2);
  return name;
}

// Reads a declaration up to its first top-level `;`, `{`, `=` or `[`: a function when its
// outermost parentheses hold parameters (or nothing), otherwise one or more objects.
Declaration classify(const std::string& text) {
  // The angle and parenthesis depths are tracked together, so that the parentheses in
  // `std::function<void()> on_stop` are not taken for a parameter list.
  int angle = 0;
  std::size_t open = std::string::npos, close = std::string::npos, end = text.size();
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Outside parentheses these characters end the part that matters, so an initialiser is not
    // searched for parentheses. Inside them a `=` is a default value and reading goes on.
    if (depth == 0 && (c == ';' || c == '{' || c == '=' || c == '[')) {
      end = i;
      break;
    }
    if (c == '<' && depth == 0) ++angle;
    // Lowered only while a bracket is open, so the arrow of a trailing return type cannot push the
    // count below zero.
    if (c == '>' && depth == 0 && angle > 0) --angle;
    if (c == '(') {
      if (depth == 0 && angle == 0 && open == std::string::npos) open = i;
      ++depth;
    }
    // The decrement comes before the other tests, so every `)` lowers the depth, also one inside
    // angle brackets, where open has not been set.
    if (c == ')' && --depth == 0 && close == std::string::npos && open != std::string::npos) close = i;
  }
  Declaration d;
  // npos is the largest value of its type, so without a parenthesis min picks end.
  const std::string head = text.substr(0, std::min(open, end));
  if (open == std::string::npos || open > end || close == std::string::npos) {
    // `T a, b;` declares two objects.
    std::string piece;
    int nested = 0;
    // The added comma closes the last piece. `Cache a, b` splits into "Cache a" and " b", giving a
    // and b, while the comma in `std::map<int, int> m` is nested and does not split.
    for (char c : head + ",") {
      if (c == '<') ++nested;
      if (c == '>') --nested;
      if (c == ',' && nested == 0) {
        d.names.push_back(last_name(piece));
        piece.clear();
      } else {
        piece += c;
      }
    }
    return d;
  }
  d.names.push_back(last_name(head));
  const auto head_words = words(head);
  // No object can have type void, so a leading void settles the matter without looking at the
  // parameters. The word operator does too.
  if (head.find("operator") != std::string::npos || (!head_words.empty() && head_words.front() == "void")) {
    d.function = true;
    return d;
  }
  const std::string inside = text.substr(open + 1, close - open - 1);
  // Starts with one empty item, so that `()` still yields an item for kind_of to judge.
  std::vector<std::string> items(1);
  int nested = 0;
  for (char c : inside) {
    if (c == '(' || c == '<' || c == '{' || c == '[') ++nested;
    if (c == ')' || c == '>' || c == '}' || c == ']') --nested;
    if (c == ',' && nested == 0) items.emplace_back();
    else items.back() += c;
  }
  bool any_parameter = false, any_argument = false;
  for (const auto& item : items) {
    const Item kind = kind_of(item);
    any_parameter = any_parameter || kind == Item::parameter;
    any_argument = any_argument || kind == Item::argument;
  }
  // One clear argument outweighs any parameters, and items that are all unclear do not make a
  // function. `shared(4, "task")` is therefore an object, and so is `p(x)`: a doubtful case is
  // reported, not passed over.
  d.function = any_parameter && !any_argument;
  return d;
}

// Matches whole words only. `static` does not match in static_cast or static_assert because the
// underscore is a word character. The position must not lie beyond the end of the text, or compare
// throws.
bool starts_with_word(const std::string& text, std::size_t at, std::string_view word) {
  return text.compare(at, word.size(), word) == 0 && (at + word.size() >= text.size() || !is_word(text[at + word.size()]));
}

// Every finding in one file's text.
std::vector<Finding> scan_text(const std::string& file, const std::string& source) {
  // Everything below works on the blanked text; a detach or static in a comment or a string is
  // gone by now.
  const std::string code = blanked(source);
  std::vector<std::string> lines;
  std::istringstream in(code);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::vector<Finding> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    for (std::size_t at = line.find("detach"); at != std::string::npos; at = line.find("detach", at + 1)) {
      // Looks back over spaces for `.` or `->` and then ahead for `(`, so `t -> detach ()` counts,
      // while a free function or a longer name such as detached does not.
      std::size_t before = at;
      while (before > 0 && line[before - 1] == ' ') --before;
      const bool member = (before > 0 && line[before - 1] == '.') || (before > 1 && line.compare(before - 2, 2, "->") == 0);
      std::size_t after = at + 6;
      while (after < line.size() && line[after] == ' ') ++after;
      if (member && after < line.size() && line[after] == '(')
        found.push_back({file, static_cast<int>(n + 1), "detach", line});
    }

    // The leading storage words of a declaration: static, thread_local, inline, in any order.
    bool is_storage = false;
    std::size_t rest = line.find_first_not_of(" \t");
    // Each pass takes one storage word from the start of the line and moves on to the next word,
    // so `static thread_local` needs two passes. A pass that finds none ends the loop and leaves
    // rest at the type.
    for (;;) {
      if (rest == std::string::npos) break;
      std::size_t length = 0;
      for (std::string_view word : {"static", "thread_local", "inline"}) {
        if (!starts_with_word(line, rest, word)) continue;
        is_storage = true;
        length = word.size();
      }
      if (length == 0) break;
      rest = line.find_first_not_of(" \t", rest + length);
    }
    if (!is_storage || rest == std::string::npos) continue;
    // Both words are tested because the match is on whole words: const alone would not cover
    // constexpr.
    if (starts_with_word(line, rest, "const") || starts_with_word(line, rest, "constexpr")) continue;
    std::string text = line.substr(rest);
    // A declaration may be broken over lines. Up to seven more are joined until one brings a `;`,
    // `{` or `=`: `static std::map<std::string,` gets its name only from the next line, `int>
    // counts{};`.
    for (std::size_t more = n + 1; more < lines.size() && more < n + 8 && text.find_first_of(";{=") == std::string::npos;
         ++more)
      text += " " + lines[more];
    const Declaration d = classify(text);
    if (!d.function)
      for (const auto& name : d.names) found.push_back({file, static_cast<int>(n + 1), name, line});
  }
  return found;
}

std::vector<Finding> scan_tree(const fs::path& src) {
  std::vector<Finding> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // The path is relative and uses forward slashes on every platform, which is the form of the
    // keys in kAllowed.
    auto more = scan_text(fs::relative(entry.path(), src).generic_string(), text.str());
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

// A detached thread is kept whatever the list says; only mutable objects can be excused by file
// and name.
std::vector<Finding> not_allowed(const std::vector<Finding>& found) {
  std::vector<Finding> out;
  for (const auto& f : found)
    if (f.name == "detach" || !kAllowed.count({f.file, f.name})) out.push_back(f);
  return out;
}

TEST(ProcessState, src_has_no_detached_thread_and_no_mutable_static_outside_the_listed_caches) {
  const auto found = scan_tree(source_dir() / "src");
  for (const auto& f : not_allowed(found))
    ADD_FAILURE() << "src/" << f.file << ":" << f.line << ": " << (f.name == "detach" ? "detached thread" : "mutable static")
                  << " `" << f.name << "`:" << f.text << "\n  make it a member of a service the assembly builds";
  // Checks the list in the other direction: an entry that matches no finding fails the test, so
  // the exceptions cannot outlive the code they excuse. It needs all findings, as not_allowed has
  // already dropped the listed ones.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& f : found) seen.insert({f.file, f.name});
  for (const auto& [where, reason] : kAllowed)
    EXPECT_TRUE(seen.count(where)) << "src/" << where.first << " `" << where.second << "` is gone: take it off the list";
}

// A planted tree shows what the scan catches and what it lets pass.
TEST(ProcessState, the_scan_catches_planted_cases_and_passes_constants_and_declarations) {
  // Each source is paired with the names that the scan must report, in the order in which it finds
  // them. An empty list means that the source has to pass.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"void run() { std::thread t([] {}); t.detach(); }", {"detach"}},
      {"void run(std::thread* t) { t -> detach (); }", {"detach"}},
      {"Pool& pool() {\n  static Pool shared(4, \"task\");\n  return shared;\n}", {"shared"}},
      {"Hooks& hooks() {\n  static Hooks h;\n  return h;\n}", {"h"}},
      {"struct S {\n  static std::function<void()> on_stop;\n};", {"on_stop"}},
      {"static std::vector<int> seen = {};", {"seen"}},
      {"void f() {\n  static std::map<std::string,\n                  int> counts{};\n}", {"counts"}},
      {"void f() {\n  thread_local Cache a, b;\n}", {"a", "b"}},
      {"inline std::atomic<bool> started{false};", {"started"}},
      {"int next() {\n  static std::atomic<int> n{0};\n  return ++n;\n}", {"n"}},
      // Constants, declarations and look-alikes in comments or strings pass.
      {"void f() {\n  static const std::vector<int> kTable = {1, 2};\n  static constexpr int kMax = 3;\n}", {}},
      {"struct S {\n  static Result<S> open(const std::filesystem::path& path, int flags = 0);\n"
       "  static S make();\n  static void run(std::stop_token stop);\n  static void on_read(void* s, std::size_t,\n"
       "                      int n = count());\n};\n"
       "inline std::string answer(const Reply& reply) { return reply.text; }",
       {}},
      {"void f() {\n  auto n = static_cast<int>(x);\n  static_assert(sizeof(int) == 4);\n}", {}},
      {"// t.detach();\nconst char* text = \"static Pool p;\";\n/* static int n; */", {}},
      {"void f() { thread_local const Table table = build(); }", {}},
  };
  for (const auto& [source, expected] : cases) {
    std::vector<std::string> names;
    for (const auto& f : scan_text("planted.cpp", source)) names.push_back(f.name);
    EXPECT_EQ(names, expected) << source;
  }

  // Runs the walk over real files too, which scan_text alone does not touch: the relative path,
  // the line number counted from 1 and the filter by the list.
  TempDir tree;
  fs::create_directories(tree / "src" / "planted");
  std::ofstream(tree / "src" / "planted" / "registry.cpp") << "Registry& registry() {\n  static Registry r;\n  return r;\n}\n";
  const auto found = not_allowed(scan_tree(tree / "src"));
  // Stops the test when the count is wrong, because the lines below index the first finding.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "planted/registry.cpp");
  EXPECT_EQ(found[0].line, 2);
  EXPECT_EQ(found[0].name, "r");
}

}  // namespace
}  // namespace vl::test
