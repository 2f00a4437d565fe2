// Module views inside the main window: each is an overlay child of the window's GtkOverlay,
// placed at its logical rectangle by the overlay's get-child-position signal. Views are on the
// default web context, so they share cookies and storage with every other web view of the program.
#include "gtk_desktop/module_views_gtk.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>

#include "gtk_desktop/main_thread.hpp"

namespace vl::shell {
namespace {

constexpr const char* kMainLabel = "main";
constexpr const char* kPlacedKey = "vl-module-views-placed";

struct Entry {
  std::string label;
  ModuleViewHandlers handlers;
  // Null once destroyed; read from any thread, so that a look-up never waits on the main loop.
  std::atomic<WebKitWebView*> view = nullptr;
  GtkOverlay* overlay = nullptr;
  ViewRect rect;
  // Main thread only. The engine names the next page's address as soon as a navigation starts,
  // while the last document still runs, answers scripts and sets titles: what a document says is
  // known by the address it was committed at, and by how often the origin changed since.
  std::string document_uri;
  std::uint64_t origin_changes = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> views;  // changed on the main thread only

  std::shared_ptr<Entry> find(std::string_view label) {
    std::lock_guard lock(mutex);
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second;
  }
};

template <typename T>
void release(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<T>*>(data);
}

template <typename T>
void connect(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<T>& data) {
  g_signal_connect_data(instance, signal, callback, new std::shared_ptr<T>(data), release<T>, GConnectFlags(0));
}

Entry& entry_of(gpointer data) { return **static_cast<std::shared_ptr<Entry>*>(data); }

std::string text_or_empty(const char* text) { return text ? text : ""; }

// Scheme, host and port as the engine reads them; empty for an address without an origin.
std::string origin_of(const std::string& uri) {
  if (uri.empty()) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri.c_str());
  if (!origin) return {};
  gchar* text = webkit_security_origin_to_string(origin);
  std::string out = text_or_empty(text);
  g_free(text);
  webkit_security_origin_unref(origin);
  return out;
}

// The address of the document in the view: the view's own while it is on the document's origin,
// else the last one the document had.
std::string document_address(WebKitWebView* view, const Entry& entry) {
  std::string live = text_or_empty(webkit_web_view_get_uri(view));
  const std::string origin = origin_of(entry.document_uri);
  if (!origin.empty() && origin_of(live) == origin) return live;
  return entry.document_uri;
}

// Route changes inside the page move its address but never its origin.
void on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& entry = entry_of(data);
  std::string live = text_or_empty(webkit_web_view_get_uri(view));
  const std::string origin = origin_of(live);
  if (!origin.empty() && origin == origin_of(entry.document_uri)) entry.document_uri = std::move(live);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& entry = entry_of(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    std::string uri = text_or_empty(webkit_web_view_get_uri(view));
    const std::string origin = origin_of(uri);
    if (origin.empty() || origin != origin_of(entry.document_uri)) ++entry.origin_changes;
    entry.document_uri = std::move(uri);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (entry.handlers.load_finished) entry.handlers.load_finished(text_or_empty(webkit_web_view_get_uri(view)));
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& entry = entry_of(data);
  if (entry.handlers.title_changed)
    entry.handlers.title_changed(text_or_empty(webkit_web_view_get_title(view)), document_address(view, entry));
}

// Navigation is never filtered; a new window is reported and always refused.
gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string requested = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  webkit_policy_decision_ignore(decision);
  auto& entry = entry_of(data);
  if (entry.handlers.new_window) entry.handlers.new_window(requested);
  return TRUE;
}

// A script's window.open comes here rather than through the policy decision; no view is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const std::string requested = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  auto& entry = entry_of(data);
  if (entry.handlers.new_window) entry.handlers.new_window(requested);
  return nullptr;
}

// Also when the main window goes, taking its module views with it.
void on_view_destroyed(GtkWidget*, gpointer data) { entry_of(data).view.store(nullptr); }

gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto& registry = **static_cast<std::shared_ptr<Registry>*>(data);
  std::lock_guard lock(registry.mutex);
  for (const auto& [label, entry] : registry.views) {
    if (GTK_WIDGET(entry->view.load()) != widget) continue;
    allocation->x = static_cast<int>(std::lround(entry->rect.x));
    allocation->y = static_cast<int>(std::lround(entry->rect.y));
    allocation->width = std::max(1, static_cast<int>(std::lround(entry->rect.width)));
    allocation->height = std::max(1, static_cast<int>(std::lround(entry->rect.height)));
    return TRUE;
  }
  return FALSE;
}

struct ScriptCall {
  std::function<void(ScriptResult)> done;
  WebKitWebView* view;  // a reference of its own until the answer came
  std::shared_ptr<Entry> entry;
  std::uint64_t origin_changes;  // the entry's count when the script was sent
  bool from_blank;               // no document had been committed when the script was sent
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  ScriptResult answer;
  // Across a change of origin the answer may come from either document: it carries no address.
  // The one exception is the first commit: the view's initial blank document runs no page of
  // its own, so whatever the script found was left by the document committed since.
  const std::uint64_t changes = call->entry->origin_changes - call->origin_changes;
  if (changes == 0 || (changes == 1 && call->from_blank)) answer.uri = document_address(call->view, *call->entry);
  if (!value) {
    answer.json = fail(error ? error->message : "The script failed");
    if (error) g_error_free(error);
  } else {
    gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    answer.json = std::string(json ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  g_object_unref(call->view);
  if (call->done) call->done(std::move(answer));
}

struct DataClear {
  std::shared_ptr<std::promise<Status>> done;
};

void on_data_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<DataClear> clear(static_cast<DataClear*>(data));
  GError* error = nullptr;
  const bool cleared = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  Status status = ok();
  if (!cleared) status = fail(error ? error->message : "The browsing data could not be cleared");
  if (error) g_error_free(error);
  if (clear->done) clear->done->set_value(std::move(status));
}

class GtkModuleViews : public ModuleViews {
 public:
  explicit GtkModuleViews(HostLookup lookup) : lookup_(std::move(lookup)) {}

  Status add(const ModuleViewOptions& options, ModuleViewHandlers handlers) override {
    auto entry = std::make_shared<Entry>();
    entry->label = options.label;
    entry->handlers = std::move(handlers);
    entry->rect = options.rect;
    return on_main([this, options, entry]() -> Status {
      if (live(registry_->find(options.label))) return fail("A module view labelled " + options.label + " exists");
      auto host = lookup_(kMainLabel);
      if (!host || !host->overlay) return fail("Main window is not available");
      entry->overlay = host->overlay;
      watch_overlay(host->overlay);

      WebKitUserContentManager* scripts = webkit_user_content_manager_new();
      for (const auto& source : options.scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(scripts, script);
        webkit_user_script_unref(script);
      }
      auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(scripts));
      g_object_unref(scripts);
      // Every window request reaches the new-window handler (and is refused there), also one a
      // script makes without a click.
      webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
      const GdkRGBA background{options.background.red / 255.0, options.background.green / 255.0,
                               options.background.blue / 255.0, 1.0};
      webkit_web_view_set_background_color(view, &background);
      entry->view = view;
      connect(view, "load-changed", G_CALLBACK(on_load_changed), entry);
      connect(view, "notify::title", G_CALLBACK(on_title), entry);
      connect(view, "notify::uri", G_CALLBACK(on_uri), entry);
      connect(view, "decide-policy", G_CALLBACK(on_decide), entry);
      connect(view, "create", G_CALLBACK(on_create), entry);
      connect(view, "destroy", G_CALLBACK(on_view_destroyed), entry);
      {
        std::lock_guard lock(registry_->mutex);
        registry_->views[options.label] = entry;
      }
      // Hidden until asked, also when the window itself is shown with all its children.
      gtk_widget_set_no_show_all(GTK_WIDGET(view), TRUE);
      gtk_overlay_add_overlay(host->overlay, GTK_WIDGET(view));
      webkit_web_view_load_uri(view, options.url.c_str());
      return ok();
    });
  }

  bool exists(std::string_view label) override { return live(registry_->find(label)) != nullptr; }

  Status show(std::string_view label) override {
    return with_view(label, [](Entry& entry) {
      gtk_widget_show(GTK_WIDGET(entry.view.load()));
      return ok();
    });
  }

  Status hide(std::string_view label) override {
    return with_view(label, [](Entry& entry) {
      gtk_widget_hide(GTK_WIDGET(entry.view.load()));
      return ok();
    });
  }

  Status focus(std::string_view label) override {
    return with_view(label, [](Entry& entry) {
      gtk_widget_grab_focus(GTK_WIDGET(entry.view.load()));
      return ok();
    });
  }

  Status navigate(std::string_view label, std::string_view url) override {
    return with_view(label, [address = std::string(url)](Entry& entry) {
      webkit_web_view_load_uri(entry.view.load(), address.c_str());
      return ok();
    });
  }

  Status place(std::string_view label, const ViewRect& rect) override {
    return with_view(label, [this, rect](Entry& entry) {
      {
        std::lock_guard lock(registry_->mutex);
        entry.rect = rect;
      }
      gtk_widget_queue_resize(GTK_WIDGET(entry.overlay));
      return ok();
    });
  }

  Result<ViewRect> bounds(std::string_view label) override {
    auto entry = live(registry_->find(label));
    if (!entry) return fail("No module view labelled " + std::string(label));
    std::lock_guard lock(registry_->mutex);
    return entry->rect;
  }

  Status run_script(std::string_view label, std::string_view script) override {
    return with_view(label, [source = std::string(script)](Entry& entry) {
      webkit_web_view_evaluate_javascript(entry.view.load(), source.data(), static_cast<gssize>(source.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      return ok();
    });
  }

  Status run_script_for_result(std::string_view label, std::string_view script,
                               std::function<void(ScriptResult)> done) override {
    auto callback = std::make_shared<std::function<void(ScriptResult)>>(std::move(done));
    return with_view(label, [this, name = std::string(label), source = std::string(script), callback](Entry& entry) {
      auto* call = new ScriptCall{std::move(*callback), WEBKIT_WEB_VIEW(g_object_ref(entry.view.load())),
                                  registry_->find(name), entry.origin_changes, entry.document_uri.empty()};
      webkit_web_view_evaluate_javascript(entry.view.load(), source.data(), static_cast<gssize>(source.size()), nullptr,
                                          nullptr, nullptr, on_script_done, call);
      return ok();
    });
  }

  Status close(std::string_view label) override {
    return with_view(label, [this](Entry& entry) {
      {
        std::lock_guard lock(registry_->mutex);
        registry_->views.erase(entry.label);
      }
      gtk_widget_destroy(GTK_WIDGET(entry.view.load()));
      return ok();
    });
  }

  Status clear_browsing_data() override {
    auto done = std::make_shared<std::promise<Status>>();
    auto cleared = done->get_future();
    const bool waits = !g_main_context_is_owner(g_main_context_default());
    auto started = on_main([done, waits]() -> Status {
      WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
      const auto kinds = static_cast<WebKitWebsiteDataTypes>(
          WEBKIT_WEBSITE_DATA_COOKIES | WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_SESSION_STORAGE |
          WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES | WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE |
          WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DOM_CACHE |
          WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE);
      webkit_website_data_manager_clear(data, kinds, 0, nullptr, on_data_cleared,
                                        new DataClear{waits ? done : nullptr});
      return ok();
    });
    if (!started || !waits) return started;
    // On the main thread the clearing cannot be awaited; elsewhere the caller learns its outcome.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cleared.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (closing_.load()) return fail("The window is closing");
      if (std::chrono::steady_clock::now() >= deadline) return fail("Clearing the browsing data did not finish");
    }
    return cleared.get();
  }

  void end() override { closing_.store(true); }

  Result<MainWindowMetrics> main_window() override {
    auto metrics = std::make_shared<Result<MainWindowMetrics>>(fail("Main window is not available"));
    auto read = on_main([this, metrics]() -> Status {
      auto host = lookup_(kMainLabel);
      if (!host || !host->window) return ok();
      MainWindowMetrics m;
      const int scale = gtk_widget_get_scale_factor(host->window);
      m.scale = scale;
      int width = 0;
      int height = 0;
      gtk_window_get_size(GTK_WINDOW(host->window), &width, &height);
      m.inner_width = width * scale;
      m.inner_height = height * scale;
      m.outer_width = m.inner_width;
      m.outer_height = m.inner_height;
      if (GdkWindow* surface = gtk_widget_get_window(host->window)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(surface, &frame);
        m.outer_width = std::max(m.inner_width, frame.width * scale);
        m.outer_height = std::max(m.inner_height, frame.height * scale);
      }
      if (host->view) {
        GtkAllocation area;
        gtk_widget_get_allocation(GTK_WIDGET(host->view), &area);
        int x = 0;
        int y = 0;
        gtk_widget_translate_coordinates(GTK_WIDGET(host->view), host->window, 0, 0, &x, &y);
        m.main_view = ViewRect{double(x), double(y), double(area.width), double(area.height)};
      }
      *metrics = m;
      return ok();
    });
    if (!read) return fail(read.error_text());
    return *metrics;
  }

 private:
  static std::shared_ptr<Entry> live(std::shared_ptr<Entry> entry) { return entry && entry->view ? entry : nullptr; }

  // Runs `fn` on the main thread with the live view of `label`.
  // The window loop's answer, or "The window is closing" once the exit has begun.
  Status on_main(std::function<Status()> fn) { return on_main_thread(std::move(fn), &closing_); }

  Status with_view(std::string_view label, std::function<Status(Entry&)> fn) {
    return on_main([this, name = std::string(label), fn = std::move(fn)]() -> Status {
      auto entry = live(registry_->find(name));
      if (!entry) return fail("No module view labelled " + name);
      return fn(*entry);
    });
  }

  void watch_overlay(GtkOverlay* overlay) {
    if (g_object_get_data(G_OBJECT(overlay), kPlacedKey)) return;
    g_object_set_data(G_OBJECT(overlay), kPlacedKey, GINT_TO_POINTER(1));
    connect(overlay, "get-child-position", G_CALLBACK(on_child_position), registry_);
  }

  HostLookup lookup_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::atomic<bool> closing_{false};
};

}  // namespace

std::shared_ptr<ModuleViews> make_gtk_module_views(HostLookup lookup) {
  return std::make_shared<GtkModuleViews>(std::move(lookup));
}

}  // namespace vl::shell
