/*
 * Stands in for a real window by noting each operation in `calls` and applying its effect to
 * `visible` or `overlay`. Every operation that returns a status goes through step; reading the
 * label or visibility leaves no record.
 */
#pragma once
// A window that records what was done to it, for tests of window handling.
#include <optional>
#include <string>
#include <vector>

#include "shell/window.hpp"

namespace vl::test {

class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  bool is_visible() const override { return visible; }
  Status show() override { return step("show", [&] { visible = true; }); }
  Status hide() override { return step("hide", [&] { visible = false; }); }
  Status unminimize() override { return step("unminimize", [] {}); }
  Status set_focus() override { return step("set_focus", [] {}); }
  Status eval(std::string_view script) override { return step("eval:" + std::string(script), [] {}); }
  Status close() override { return step("close", [] {}); }
  Status set_overlay_icon(const std::optional<shell::IconImage>& badge) override {
    return step(badge ? "overlay:" + std::to_string(badge->side) : std::string("overlay:none"),
                [&] { overlay = badge; });
  }

  std::vector<std::string> calls;
  // Matched as prefixes of the recorded name: "eval" fails every script, "overlay:none" only the
  // removal of the badge.
  std::vector<std::string> failing;  // operations that fail
  bool visible = true;
  std::optional<shell::IconImage> overlay;

 private:
  template <typename F>
  Status step(const std::string& name, F apply) {
    // Recorded before the failure check, so a failing show still appears in `calls` but leaves
    // `visible` as it was.
    calls.push_back(name);
    for (const auto& f : failing)
      if (name.rfind(f, 0) == 0) return fail(name + " failed");
    apply();
    return ok();
  }

  std::string label_;
};

}  // namespace vl::test
