#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace vl::app {
namespace {

namespace fs = std::filesystem;

// The layers from the ground up. A file may include headers of its own layer and of the layers
// below it; a folder under src/ that is in no layer is a problem too, so that a new module is
// placed before it grows.
const std::map<std::string, int>& layers() {
  static const std::map<std::string, int> kLayers = {
      {"support", 0},
      {"runtime", 1}, {"config", 1}, {"http_curl", 1}, {"keyring", 1},
      {"database", 2},
      {"command", 3}, {"shell", 3}, {"gtk_desktop", 3},
      {"audio", 4}, {"speech", 4}, {"whisper_engine", 4}, {"parakeet_engine", 4}, {"diarization_engine", 4}, {"diarization_models", 4},
      {"audio_pulse", 4}, {"archive_unpacker", 4},
      {"builtin_models", 4},
      {"meetings", 5}, {"recording", 5}, {"transcription", 5}, {"import", 5}, {"media_decoder", 5}, {"link_import", 5}, {"desktop_notify", 5},
      {"retranscription", 5}, {"summary", 5},
      {"ollama", 5}, {"openai", 5}, {"anthropic", 5}, {"groq", 5}, {"onboarding", 5}, {"dictation", 5},
      {"notifications", 5}, {"vantiro", 5}, {"webhooks", 5}, {"tray", 5}, {"local_backend", 5}, {"modules", 5},
      {"app", 6},
  };
  return kLayers;
}

// The library a path under src/ belongs to: its first folder, audio/<stage> for the audio
// stages, and the application for the entry point beside the folders.
std::string library_of(const std::string& path) {
  const auto slash = path.find('/');
  if (slash == std::string::npos) return "app";
  const std::string first = path.substr(0, slash);
  if (first != "audio") return first;
  const auto next = path.find('/', slash + 1);
  return next == std::string::npos ? first : path.substr(0, next);
}

std::string module_of(const std::string& library) { return library.substr(0, library.find('/')); }

// Every include of a higher layer, every module outside the layers and every cycle between
// libraries, one line each; nothing when the tree keeps its layers.
std::vector<std::string> layering_problems(const fs::path& src) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> problems;
  std::set<std::string> unplaced;
  std::map<std::string, std::set<std::string>> uses;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    const std::string library = library_of(file);
    const auto own = layers().find(module_of(library));
    if (own == layers().end()) {
      if (unplaced.insert(module_of(library)).second) problems.push_back("src/" + file + ": module " + module_of(library) + " is in no layer");
      continue;
    }
    std::ifstream in(entry.path());
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::string header = match[1];
      if (header.find('/') == std::string::npos || !fs::exists(src / header)) continue;
      const std::string target = library_of(header);
      const auto theirs = layers().find(module_of(target));
      if (theirs == layers().end()) continue;  // reported with the module's own files
      if (theirs->second > own->second)
        problems.push_back("src/" + file + " includes " + header + ": " + module_of(library) + " is below " + module_of(target));
      if (target != library) uses[library].insert(target);
    }
  }
  // A cycle between libraries, found by a depth-first walk; each reported once, from its first
  // library in name order.
  std::map<std::string, int> state;  // 1 on the walk, 2 done
  std::vector<std::string> walk;
  std::function<void(const std::string&)> visit = [&](const std::string& library) {
    state[library] = 1;
    walk.push_back(library);
    for (const auto& next : uses[library]) {
      if (state[next] == 1) {
        std::string cycle;
        for (auto it = std::find(walk.begin(), walk.end(), next); it != walk.end(); ++it) cycle += *it + " -> ";
        problems.push_back("cycle: " + cycle + next);
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    walk.pop_back();
    state[library] = 2;
  };
  for (const auto& [library, _] : std::map(uses))
    if (state[library] == 0) visit(library);
  return problems;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(Layering, no_module_includes_one_above_it) {
  const fs::path src = test::source_dir() / "src";
  ASSERT_TRUE(fs::is_directory(src / "app")) << src;
  auto problems = layering_problems(src);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

TEST(Layering, reports_an_include_of_a_higher_layer) {
  test::TempDir tree;
  const fs::path src = tree / "src";
  write(src / "app/run.hpp", "#pragma once\n");
  write(src / "command/command.hpp", "#pragma once\n");
  write(src / "runtime/clock.hpp", "#pragma once\n");
  write(src / "support/log.hpp", "#pragma once\n");
  write(src / "database/pool.cpp", "#include \"support/log.hpp\"\n  #include \"app/run.hpp\"\n");
  write(src / "support/text.hpp", "#pragma once\n#include \"runtime/clock.hpp\"\n");
  write(src / "meetings/store.cpp", "#include \"command/command.hpp\"\n#include <app/run.hpp>\n");
  write(src / "main.cpp", "#include \"app/run.hpp\"\n");
  auto problems = layering_problems(src);
  std::sort(problems.begin(), problems.end());
  EXPECT_EQ(joined(problems), "src/database/pool.cpp includes app/run.hpp: database is below app\n"
                              "src/support/text.hpp includes runtime/clock.hpp: support is below runtime\n");
}

TEST(Layering, reports_a_module_outside_the_layers_and_a_cycle) {
  test::TempDir tree;
  const fs::path src = tree / "src";
  write(src / "gadgets/gadget.cpp", "#include \"support/log.hpp\"\n");
  write(src / "support/log.hpp", "#pragma once\n");
  write(src / "recording/saver.hpp", "#pragma once\n#include \"meetings/store.hpp\"\n");
  write(src / "meetings/store.hpp", "#pragma once\n#include \"recording/saver.hpp\"\n");
  auto problems = layering_problems(src);
  std::sort(problems.begin(), problems.end());
  EXPECT_EQ(joined(problems), "cycle: meetings -> recording -> meetings\n"
                              "src/gadgets/gadget.cpp: module gadgets is in no layer\n");
}

}  // namespace
}  // namespace vl::app
