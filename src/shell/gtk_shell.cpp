/*
 * Runs the GTK main loop and wraps a top-level window with a web view inside it. Other threads
 * reach the loop through post(), which queues a closure as a GLib source; quit() uses the same
 * path. A window's GTK signals arrive in static handlers that receive the object as a raw pointer
 * and pass events on to the owner's handler. Once GTK destroys the window both widget pointers are
 * null, and the window operations then fail instead of touching freed widgets.
 */
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "support/log.hpp"

namespace vl::shell {
namespace {

constexpr const char* kTarget = "app_lib::shell::window";

// Owns the heap-allocated function that post() handed over. Returning G_SOURCE_REMOVE makes GLib
// drop the source after one run, so the deleted function is not called again.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

// The address without its fragment, which may hold the token.
std::string loggable(const char* uri) {
  std::string text = uri ? uri : "";
  // Without a '#', find() gives npos and substr() keeps the whole text; "page#abc" becomes "page".
  return text.substr(0, text.find('#'));
}

class WebviewWindow : public Window, public std::enable_shared_from_this<WebviewWindow> {
 public:
  WebviewWindow(const WebviewOptions& options, WindowEventHandler on_event) : label_(options.label), on_event_(std::move(on_event)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
    gtk_widget_show(GTK_WIDGET(view_));
    if (options.visible) gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, options.url.c_str());
  }

  ~WebviewWindow() override {
    if (window_) {
      // The handlers hold a raw pointer to this object, so they go before the widget does. The
      // owner's handler consequently gets no destroyed event when the window ends through this
      // destructor.
      g_signal_handlers_disconnect_by_data(window_, this);
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(window_);
    }
  }

  const std::string& label() const override { return label_; }
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }

  Status show() override {
    if (!window_) return fail("The window is closed");
    gtk_widget_show_all(window_);
    return ok();
  }
  Status hide() override {
    if (!window_) return fail("The window is closed");
    gtk_widget_hide(window_);
    return ok();
  }
  Status unminimize() override {
    if (!window_) return fail("The window is closed");
    gtk_window_deiconify(GTK_WINDOW(window_));
    return ok();
  }
  Status set_focus() override {
    if (!window_) return fail("The window is closed");
    gtk_window_present(GTK_WINDOW(window_));
    return ok();
  }
  Status eval(std::string_view script) override {
    if (!view_) return fail("The window is closed");
    // The length is passed explicitly, so the script needs no terminating null. With no callback
    // given, success means the script was handed to WebKit, not that it ran without error.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return ok();
  }
  Status close() override {
    if (!window_) return fail("The window is closed");
    // This raises "destroy" but not "delete-event": the handler cannot prevent it, and
    // on_destroy() clears the pointers before the call returns.
    gtk_widget_destroy(window_);
    return ok();
  }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebviewWindow*>(self);
    WindowEvent event{WindowEvent::Kind::close_requested, false};
    if (w->on_event_) w->on_event_(*w, event);
    // TRUE stops GTK's default handling, which would destroy the window.
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebviewWindow*>(self);
    // Cleared before the handler runs, so a call it makes back into the window fails as closed.
    w->window_ = nullptr;
    w->view_ = nullptr;
    WindowEvent event{WindowEvent::Kind::destroyed, false};
    if (w->on_event_) w->on_event_(*w, event);
  }

  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* w = static_cast<WebviewWindow*>(self);
    log::info(kTarget, "Window {} loaded {}", w->label_, loggable(webkit_web_view_get_uri(view)));
  }

  std::string label_;
  WindowEventHandler on_event_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (value && *value) return true;
  }
  return false;
}

std::unique_ptr<GtkLoop> GtkLoop::create() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::unique_ptr<GtkLoop>(new GtkLoop());
}

void GtkLoop::post(std::function<void()> fn) {
  // GLib lets any thread add a source. The default priority, higher than the usual idle one, keeps
  // posted work from waiting behind redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

void GtkLoop::quit(int code) {
  code_ = code;
  // gtk_main_quit() has to run inside the loop on the main thread. If quit() comes before run(),
  // the queued closure ends the loop soon after it starts.
  post([] { gtk_main_quit(); });
}

int GtkLoop::run() {
  // Lives as long as run() does, so a signal ends this loop with code 0.
  SignalWatcher watcher([this](int) { quit(0); });
  gtk_main();
  return code_;
}

std::shared_ptr<Window> open_webview_window(const WebviewOptions& options, WindowEventHandler on_event) {
  return std::make_shared<WebviewWindow>(options, std::move(on_event));
}

}  // namespace vl::shell
