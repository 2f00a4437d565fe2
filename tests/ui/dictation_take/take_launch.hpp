#pragma once
// The launch of a program that dictates: stored dictation settings, a generated Parakeet model
// whose scripted steps are the words it hears, and espeak-ng speech played into the virtual
// microphone.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "integration/parakeet_engine/model_fixture.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::test {

// The folders of a launch: `settings` over dictation on, "Ctrl+Alt+D" held, no sounds and no
// paste-last shortcut; a TDT model of `vocab` (the last piece the blank) reading `steps`.
inline std::filesystem::path dictation_launch(const TempDir& dir, const nlohmann::json& settings,
                                              const nlohmann::json& vocab, const nlohmann::json& steps) {
  const auto root = dir.path();
  for (const char* d : {"run", "data", "config", "home", "appdata"}) std::filesystem::create_directories(root / d);
  nlohmann::json stored = {{"enabled", true}, {"shortcut", "Ctrl+Alt+D"}, {"mode", "hold"}, {"sound", false},
                           {"pasteLastShortcut", ""}};
  stored.update(settings);
  std::ofstream(root / "appdata" / "dictation-settings.json") << nlohmann::json{{"settings", stored}}.dump();
  make_model(root / "appdata" / "models" / "parakeet" / "daduz-irarav-pro-int8",
             {{"kind", "tdt"}, {"vocab", vocab}, {"steps", steps}, {"layout", "daduz"}, {"pad", true}});
  return root;
}

// `words` spoken by espeak-ng and played into the virtual microphone's sink; null when it cannot.
inline std::unique_ptr<process::Child> speak(const TempDir& dir, const std::string& words) {
  const auto file = dir / "speech.wav";
  process::Command make{.program = "espeak-ng", .args = {"-w", file.string(), words}};
  auto made = process::run(make);
  if (!made.ok() || !made->success()) return nullptr;
  process::Command play{.program = "paplay", .args = {"-d", "mic_feed", file.string()}};
  auto child = process::Child::spawn(play);
  return child.ok() ? std::move(child).value() : nullptr;
}

}  // namespace vl::test
