#pragma once
// A stand-in for the module views of the main window: keeps the views it was given with their
// address, visibility and place, records every call, and lets a test act as the page (a load
// finishing at an address, a title change, a new-window request, a script's answer). Everything
// happens on the calling thread. Failures can be set per operation.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/module_views.hpp"

namespace vl::test {

class ModuleViewsFake final : public shell::ModuleViews {
 public:
  struct View {
    shell::ModuleViewOptions options;
    shell::ModuleViewHandlers handlers;
    std::string url;  // where it is now
    bool visible = false;
    bool focused = false;
    shell::ViewRect rect;
    std::vector<std::string> scripts_run;
  };

  Status add(const shell::ModuleViewOptions& options, shell::ModuleViewHandlers handlers) override;
  bool exists(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status navigate(std::string_view label, std::string_view url) override;
  Status place(std::string_view label, const shell::ViewRect& rect) override;
  Result<shell::ViewRect> bounds(std::string_view label) override;
  Status run_script(std::string_view label, std::string_view script) override;
  Status run_script_for_result(std::string_view label, std::string_view script,
                               std::function<void(shell::ScriptResult)> done) override;
  Status close(std::string_view label) override;
  Status clear_browsing_data() override;
  Result<shell::MainWindowMetrics> main_window() override;

  // The page's side; each calls the view's handler as the main thread would. False when there
  // is no such view.
  bool finish_load(std::string_view label, const std::string& uri);
  bool change_title(std::string_view label, const std::string& title);
  bool request_window(std::string_view label, const std::string& url);
  // Answers the oldest script of the view that waits for its result; false when none waits.
  bool answer_script(std::string_view label, const std::string& json);

  // The main window; none makes main_window() and add() fail.
  void set_main_window(std::optional<shell::MainWindowMetrics> metrics);
  // From now on this operation ("add", "show", "place", "navigate", "clear", ...) fails with
  // `text`; an empty text ends that.
  void fail_with(const std::string& operation, const std::string& text);

  std::optional<View> view(std::string_view label);
  std::vector<std::string> labels();
  // "add module-inbox", "hide module-calendar", "navigate module-chat <url>", "clear", ...
  std::vector<std::string> calls();
  std::size_t count(const std::string& call);
  int clears() const;

 private:
  Status failure(const std::string& operation);
  Result<View*> touch(const std::string& operation, std::string_view label);
  std::optional<shell::ModuleViewHandlers> handlers_of(std::string_view label);

  mutable std::mutex mutex_;
  std::map<std::string, View, std::less<>> views_;
  std::map<std::string, std::vector<std::function<void(shell::ScriptResult)>>, std::less<>> waiting_;
  std::optional<shell::MainWindowMetrics> main_ = shell::MainWindowMetrics{1.0, 1280, 800, 1280, 840, {0, 0, 1280, 800}};
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  int clears_ = 0;
};

}  // namespace vl::test
