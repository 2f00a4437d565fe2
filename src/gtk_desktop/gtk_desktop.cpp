// The GTK main loop and WebKitGTK windows, built as the module the program loads when a display
// is present. Everything here runs on the main thread except GtkLoop::post and GtkLoop::quit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "gtk_desktop/tray_indicator.hpp"
#include "shell/desktop.hpp"

namespace vl::shell {
namespace {


gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
  return G_SOURCE_REMOVE;
}

// The address without its fragment, which may hold the token.
std::string loggable(const char* uri) {
  std::string text = uri ? uri : "";
  return text.substr(0, text.find('#'));
}

class WebviewWindow : public Window, public std::enable_shared_from_this<WebviewWindow> {
 public:
  WebviewWindow(const WebviewOptions& options, WindowEventHandler on_event, DesktopLog log)
      : label_(options.label), on_event_(std::move(on_event)), log_(std::move(log)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), options.developer_tools);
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
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return ok();
  }
  Status close() override {
    if (!window_) return fail("The window is closed");
    gtk_widget_destroy(window_);
    return ok();
  }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebviewWindow*>(self);
    WindowEvent event{WindowEvent::Kind::close_requested, false};
    if (w->on_event_) w->on_event_(*w, event);
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebviewWindow*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
    WindowEvent event{WindowEvent::Kind::destroyed, false};
    if (w->on_event_) w->on_event_(*w, event);
  }

  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* w = static_cast<WebviewWindow*>(self);
    if (w->log_) w->log_("Window " + w->label_ + " loaded " + loggable(webkit_web_view_get_uri(view)));
  }

  std::string label_;
  WindowEventHandler on_event_;
  DesktopLog log_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

class GtkLoop : public MainLoop {
 public:
  void post(std::function<void()> fn) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
  }

  void quit(int code) override {
    code_ = code;
    post([] { gtk_main_quit(); });
  }

  int run() override {
    gtk_main();
    return code_;
  }

 private:
  std::atomic<int> code_{0};
};

class GtkDesktop : public Desktop {
 public:
  explicit GtkDesktop(DesktopLog log) : log_(std::move(log)) {}

  std::unique_ptr<MainLoop> create_loop() override {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkLoop>();
  }

  std::shared_ptr<Window> open_webview_window(const WebviewOptions& options, WindowEventHandler on_event) override {
    return std::make_shared<WebviewWindow>(options, std::move(on_event), log_);
  }

  Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconOptions& options, MenuClickHandler on_click) override {
    return create_indicator(options, std::move(on_click));
  }

 private:
  DesktopLog log_;
};

}  // namespace
}  // namespace vl::shell

extern "C" __attribute__((visibility("default"))) vl::shell::Desktop* vl_create_desktop(const vl::shell::DesktopLog* log) {
  return new vl::shell::GtkDesktop(log ? *log : vl::shell::DesktopLog());
}
