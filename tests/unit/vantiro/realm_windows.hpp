#pragma once
// Sign-in windows for tests: a window that a person walks through the realm's pages (each
// address put to the navigation rule first, as the web view does), or one that only opens and
// waits, to be closed by the test as a person would. Closing runs the window's `destroyed` rule
// once.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/login_realm.hpp"
#include "shell/navigating_window.hpp"

namespace vl::vantiro {

class RealmWindows : public shell::NavigatingWindows {
 public:
  enum class Person { allows, denies, waits };
  explicit RealmWindows(std::string realm_origin) : origin_(std::move(realm_origin)) {}
  ~RealmWindows() override {
    std::vector<std::jthread> walkers;
    {
      std::lock_guard lock(mutex_);
      walkers = std::move(walkers_);
    }
  }

  Status open(const shell::NavigatingWindowOptions& options, shell::NavigatingWindowRules rules) override {
    std::lock_guard lock(mutex_);
    if (open_.contains(options.label)) return fail("A window labelled " + options.label + " exists");
    if (refuse_open) return fail(*refuse_open);
    open_[options.label] = rules;
    opened.push_back(options);
    changed_.notify_all();
    if (person == Person::waits) return ok();
    walkers_.emplace_back([this, url = options.url, rules, allow = person == Person::allows] {
      auto ended = test::RealmBrowser(origin_).walk(url, allow, [&](const std::string& address) {
        {
          std::lock_guard lock(mutex_);
          visited.push_back(address);
        }
        return rules.allow_navigation(address);
      });
      std::lock_guard lock(mutex_);
      walk_end = ended ? *ended : "error: " + ended.error_text();
    });
    return ok();
  }

  bool exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return open_.contains(std::string(label));
  }

  Status close(std::string_view label) override {
    shell::NavigatingWindowRules rules;
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(std::string(label));
      if (it == open_.end()) return fail("No window labelled " + std::string(label));
      rules = std::move(it->second);
      open_.erase(it);
      closed.push_back(std::string(label));
    }
    if (rules.destroyed) rules.destroyed();
    return ok();
  }

  // Waits until `count` windows have been opened.
  void wait_for_opened(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened.size() >= count; });
  }
  // The rule of the open window, for addresses a test sends itself.
  bool navigate(const std::string& label, const std::string& address) {
    shell::NavigatingWindowRules rules;
    {
      std::lock_guard lock(mutex_);
      rules = open_.at(label);
    }
    return rules.allow_navigation(address);
  }
  void join_walkers() {
    std::vector<std::jthread> walkers;
    {
      std::lock_guard lock(mutex_);
      walkers = std::move(walkers_);
    }
  }

  Person person = Person::allows;
  std::optional<std::string> refuse_open;
  std::vector<shell::NavigatingWindowOptions> opened;
  std::vector<std::string> closed;
  std::vector<std::string> visited;
  std::string walk_end;

 private:
  std::string origin_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, shell::NavigatingWindowRules> open_;
  std::vector<std::jthread> walkers_;
};

}  // namespace vl::vantiro
