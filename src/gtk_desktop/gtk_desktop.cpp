// The GTK main loop and WebKitGTK windows, built as the module the program loads when a display
// is present. Everything here runs on the main thread except GtkLoop::post and GtkLoop::quit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtk_desktop/main_thread.hpp"
#include "gtk_desktop/module_views_gtk.hpp"
#include "gtk_desktop/tray_indicator.hpp"
#include "shell/child_webview.hpp"
#include "shell/desktop.hpp"

namespace vl::shell {
namespace {

// A pixbuf of its own copy of `image`'s pixels; null for an empty image.
GdkPixbuf* pixbuf_of(const IconImage& image) {
  // The byte count must match exactly: a side of 32 needs 32 * 32 * 4 = 4,096 bytes in rows of
  // 128. A negative side is refused by the first test, before its converted value matters.
  const auto side = static_cast<std::size_t>(image.side);
  if (image.side <= 0 || image.rgba.size() != side * side * 4) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.side, image.side, image.side * 4);
  // The pixbuf holds its own reference to the bytes, so only this function's is dropped.
  g_bytes_unref(bytes);
  return pixbuf;
}

// The address without its fragment, which may hold the token.
std::string loggable(const char* uri) {
  std::string text = uri ? uri : "";
  // Without a '#', find() gives npos and the whole address is kept.
  return text.substr(0, text.find('#'));
}

// One program window with its web view. GTK owns the widgets and this object holds plain pointers
// to them, which on_destroy() sets to null; that is why the methods test the pointer first and
// answer "The window is closed" afterwards. A window ends in two ways: GTK destroys it, which
// reports a destroyed event, or the last shared_ptr goes, which destroys it without one.
class WebviewWindow : public Window, public std::enable_shared_from_this<WebviewWindow> {
 public:
  WebviewWindow(const WebviewOptions& options, WindowEventHandler on_event, DesktopLog log)
      : label_(options.label), on_event_(std::move(on_event)), log_(std::move(log)) {
    // A top-level window is kept alive by GTK itself until gtk_widget_destroy(), so no reference
    // is taken here.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), options.developer_tools);
    // Module views lie over the interface's view inside the overlay.
    overlay_ = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
    // The handlers get a plain `this`, so the destructor has to disconnect them before the object
    // goes.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
    // The window is named as its page is, unread count and all.
    g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
    // The engine's web process can end under the page (it crashes now and then); the page is
    // opened again where it was, since every page keeps its state in the back end and its address.
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
    // The children are marked as shown even when the window starts hidden; they appear together
    // with it.
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(overlay_));
    // Before the window is first shown: the visual has to be set before the window is realized,
    // and the focus hint is read when it is mapped.
    make_overlay(options);
    if (options.visible) gtk_widget_show_all(window_);
    // Last, so that the load handlers are already connected when the page starts to load.
    webkit_web_view_load_uri(view_, options.url.c_str());
  }

  ~WebviewWindow() override {
    if (window_) {
      // Disconnected first, so that destroying the widget does not call on_destroy() and the event
      // handler on an object that is half gone.
      g_signal_handlers_disconnect_by_data(window_, this);
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(window_);
    }
  }

  const std::string& label() const override { return label_; }
  // Null parts once the window is destroyed.
  HostWindow host() const { return HostWindow{window_, window_ ? overlay_ : nullptr, view_}; }
  // GTK's own visibility flag: a minimized window or one covered by others still counts as
  // visible.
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
    // The length is passed because a string_view need not end in a zero byte. No callback is
    // given, so ok means that the script was handed over, not that it ran or succeeded.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return ok();
  }
  Status close() override {
    if (!window_) return fail("The window is closed");
    // Destroys without a delete-event, so the close_requested handler is not asked and cannot
    // prevent it; on_destroy() runs inside this call and clears the pointers.
    gtk_widget_destroy(window_);
    return ok();
  }

  Status set_size(int width, int height) override {
    if (!window_) return fail("The window is closed");
    // A window that is not resizable takes the size it asks for.
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(window_, width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    return ok();
  }

  Status set_position(int x, int y) override {
    if (!window_) return fail("The window is closed");
    // A request to the window manager, which may place the window elsewhere; under Wayland a
    // program cannot position its top-level windows, yet this still answers ok.
    gtk_window_move(GTK_WINDOW(window_), x, y);
    return ok();
  }

  Status set_overlay_icon(const std::optional<IconImage>& badge) override {
    if (!window_) return fail("The window is closed");
    if (!badge) {
      // Back to the program's icon.
      gtk_window_set_icon(GTK_WINDOW(window_), nullptr);
      return ok();
    }
    // The caller owns the list but not the pixbufs in it, so only the list is freed.
    GList* icons = gtk_window_get_default_icon_list();
    GdkPixbuf* base = icons ? GDK_PIXBUF(icons->data) : nullptr;
    GdkPixbuf* dot = pixbuf_of(*badge);
    if (!base || !dot) {
      g_list_free(icons);
      if (dot) g_object_unref(dot);
      return fail("No icon to draw the badge on");
    }
    // Drawn on a copy, since the default icon is shared by the program's windows and must stay
    // without a badge.
    GdkPixbuf* icon = gdk_pixbuf_copy(base);
    g_list_free(icons);
    const int side = gdk_pixbuf_get_width(icon);
    const int size = std::min(badge->side, side);
    // Puts the badge in the lower right corner at its own size: a 32 pixel badge on a 128 pixel
    // icon starts at 96, 96. A badge larger than the icon is cut to the icon's size, not scaled
    // down. The icon's width serves for both directions, so the icon has to be square.
    gdk_pixbuf_composite(dot, icon, side - size, side - size, size, size, side - size, side - size, 1.0, 1.0,
                         GDK_INTERP_NEAREST, 255);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    // gtk_window_set_icon() keeps its own reference, so both pixbufs are released here.
    g_object_unref(dot);
    g_object_unref(icon);
    return ok();
  }

  Result<std::optional<MonitorArea>> current_monitor() const override {
    if (!window_) return fail("The window is closed");
    // A window that was never shown has no GdkWindow yet; realizing it creates one without showing
    // it.
    gtk_widget_realize(window_);
    GdkWindow* surface = gtk_widget_get_window(window_);
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), surface) : nullptr;
    // Not knowing the monitor is an empty answer, not an error.
    if (!monitor) return std::optional<MonitorArea>();
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK measures in scaled units; multiplying gives device pixels. A monitor of 1920 x 1080
    // units at scale 2 is answered as 3840 x 2160, and its origin is multiplied likewise.
    return std::optional<MonitorArea>(
        MonitorArea{area.x * scale, area.y * scale, area.width * scale, area.height * scale, static_cast<double>(scale)});
  }

  Status set_ignore_cursor_events(bool ignore) override {
    if (!window_) return fail("The window is closed");
    if (!ignore) {
      // A null region removes the shape, so the whole window takes input again.
      gtk_widget_input_shape_combine_region(window_, nullptr);
      return ok();
    }
    // An empty region leaves no spot that takes the pointer: clicks go to whatever lies beneath,
    // while the window is still drawn.
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, nothing);
    cairo_region_destroy(nothing);
    return ok();
  }

 private:
  void make_overlay(const WebviewOptions& options) {
    auto* window = GTK_WINDOW(window_);
    if (!options.decorations) gtk_window_set_decorated(window, FALSE);
    if (!options.resizable) {
      gtk_window_set_resizable(window, FALSE);
      // A window that cannot be resized shrinks to what its content asks for and ignores the
      // default size, so the size is requested from the widget.
      gtk_widget_set_size_request(window_, options.width, options.height);
    }
    if (options.always_on_top) {
      gtk_window_set_keep_below(window, FALSE);
      gtk_window_set_keep_above(window, TRUE);
    }
    if (options.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
    }
    // Mapped without activation: the application in front keeps the keyboard.
    if (!options.focused) gtk_window_set_focus_on_map(window, FALSE);
    if (options.transparent) {
      // Without an RGBA visual on the screen the window keeps its normal one and the background is
      // not see-through.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, visual);
      // Three layers must all be clear: the visual allows alpha, this keeps GTK from painting the
      // theme's background, and the web view's own background is set below.
      gtk_widget_set_app_paintable(window_, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view_, &clear);
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WebviewWindow*>(self);
    WindowEvent event{WindowEvent::Kind::close_requested, false};
    if (w->on_event_) w->on_event_(*w, event);
    // TRUE stops GTK's default answer to a close, which is to destroy the window. The handler sets
    // prevent_close to keep it, for instance to hide it instead.
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<WebviewWindow*>(self);
    // Cleared before the event goes out, so a handler that calls back into this window finds it
    // closed instead of using dead widgets.
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->overlay_ = nullptr;
    WindowEvent event{WindowEvent::Kind::destroyed, false};
    if (w->on_event_) w->on_event_(*w, event);
  }

  static void on_title(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* w = static_cast<WebviewWindow*>(self);
    const char* title = webkit_web_view_get_title(view);
    // A page without a title leaves the window's present title as it is.
    if (w->window_ && title && *title) gtk_window_set_title(GTK_WINDOW(w->window_), title);
  }

  static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    // Ended on request, not by a failure, so the page is not opened again.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* w = static_cast<WebviewWindow*>(self);
    // Opened again at once the first time; one that keeps ending waits a little longer each time,
    // so a page that always crashes the engine never spins it.
    const auto now = std::chrono::steady_clock::now();
    // Only the last minute counts, so a page that ran well for longer starts over with no delay.
    std::erase_if(w->reopened_, [&](auto at) { return now - at > std::chrono::minutes(1); });
    static constexpr guint kReopenDelaysMs[] = {0, 1000, 10000};
    // The number of recent reopenings picks the delay, and the last entry serves for all further
    // ones: the first end reopens after 0 ms, the second within a minute after 1,000, the third
    // and later ones after 10,000.
    const guint delay = kReopenDelaysMs[std::min(w->reopened_.size(), std::size(kReopenDelaysMs) - 1)];
    w->reopened_.push_back(now);
    if (w->log_) {
      w->log_("Window " + w->label_ + "'s page stopped: its web process " +
              (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed") + "; opening " +
              loggable(webkit_web_view_get_uri(view)) + " again" +
              (delay ? " in " + std::to_string(delay / 1000) + " s" : std::string()));
    }
    // Runs from the main loop, after this signal handler has returned, even with a delay of 0. The
    // weak pointer covers a window that was released in the meantime, the test of view_ one that
    // was closed but is still held.
    auto reopen = +[](gpointer data) {
      if (auto window = static_cast<std::weak_ptr<WebviewWindow>*>(data)->lock(); window && window->view_)
        webkit_web_view_reload(window->view_);
      return G_SOURCE_REMOVE;
    };
    auto release = +[](gpointer data) { delete static_cast<std::weak_ptr<WebviewWindow>*>(data); };
    // GLib calls `release` when the source is removed, so the weak pointer is freed whether or not
    // the window still exists.
    g_timeout_add_full(G_PRIORITY_DEFAULT, delay, reopen, new std::weak_ptr<WebviewWindow>(w->weak_from_this()), release);
  }

  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    // The signal comes for several stages of one load; only the last is logged.
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* w = static_cast<WebviewWindow*>(self);
    if (w->log_) w->log_("Window " + w->label_ + " loaded " + loggable(webkit_web_view_get_uri(view)));
  }

  std::string label_;
  WindowEventHandler on_event_;
  DesktopLog log_;
  GtkWidget* window_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // When the page was last opened again after its web process ended, within the last minute.
  std::vector<std::chrono::steady_clock::time_point> reopened_;
};

// The open web view windows by label, for the module views to find the main window in.
struct WindowRegistry {
  // Guards the map only; the windows themselves belong to the main thread.
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<WebviewWindow>> windows;

  std::optional<HostWindow> find(const std::string& label) {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    auto window = it->second.lock();
    // A released window and one that was closed but is still held are both answered as not found.
    // Their entries stay in the map until a window with the same label replaces them.
    if (!window || !window->host().window) return std::nullopt;
    return window->host();
  }
};

// A file chooser on its own: it frees itself once the user has answered.
class FileChooser {
 public:
  static void show(const FileChooserOptions& options, FileChooserDone done, const DesktopLog& log) {
    const bool save = options.mode == FileChooserOptions::Mode::save;
    const GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = !options.title.empty() ? options.title : save ? "Save File" : "Open File";
    // This reference belongs to the chooser object and is dropped in on_response(). Without a
    // shown window the parent is null and the dialog stands alone.
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), shown_window(), action, save ? "_Save" : "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK does not allow several files in save mode, so `multiple` is ignored there.
    gtk_file_chooser_set_select_multiple(chooser, !save && options.multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& extension : f.extensions) {
        // Patterns match case-sensitively; files named in upper case count as well.
        gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        std::string upper = extension;
        // For "pdf" both "*.pdf" and "*.PDF" are added; "7" has no other upper-case form and gets
        // one pattern. A mixed spelling such as "Pdf" matches neither.
        for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
        if (upper != extension) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
      // A filter without extensions would match nothing, so it accepts every file.
      if (f.extensions.empty()) gtk_file_filter_add_pattern(filter, "*");
      gtk_file_chooser_add_filter(chooser, filter);
    }
    set_default_path(chooser, options.default_path, save);
    // Owned by no one but the response handler, which deletes it. show() returns at once and the
    // answer comes later through `done`.
    auto* self = new FileChooser{native, std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(on_response), self);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    if (log) log("File chooser shown: " + title);
  }

 private:
  FileChooser(GtkFileChooserNative* native, FileChooserDone done) : native_(native), done_(std::move(done)) {}

  // The program's window the user sees, focused first, for the chooser to stay above; none when
  // every window is hidden.
  static GtkWindow* shown_window() {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* chosen = nullptr;
    for (GList* w = windows; w; w = w->next) {
      auto* window = GTK_WINDOW(w->data);
      if (!gtk_widget_get_visible(GTK_WIDGET(window)) || gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL)
        continue;
      // The first visible window is taken, and the active one replaces it wherever it stands in
      // the list. Once the active one is chosen, the inactive ones after it do not displace it.
      if (!chosen || gtk_window_is_active(window)) chosen = window;
    }
    g_list_free(windows);
    return chosen;
  }

  // A folder opens there; any other path opens its folder, and a save proposes its name.
  static void set_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
    if (path.empty()) return;
    // A path that does not exist is no folder either, so its last part is taken as a file name.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
      return;
    }
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* name = g_path_get_basename(path.c_str());
    // For "notes.txt" the folder part is ".", which says nothing useful to the chooser, so only an
    // absolute path sets the folder. The name is still proposed for a save.
    if (g_path_is_absolute(path.c_str())) gtk_file_chooser_set_current_folder(chooser, folder);
    if (save) gtk_file_chooser_set_current_name(chooser, name);
    g_free(folder);
    g_free(name);
  }

  static void on_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* self = static_cast<FileChooser*>(data);
    // Stays empty when the user cancels or closes the dialog, which is how `done` learns of it.
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Both the list and each name in it are the caller's to free.
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self->native_));
      for (GSList* f = files; f; f = f->next) {
        paths.emplace_back(static_cast<const char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    // Taken out first, because `self` is deleted before the call. Calling it last also lets the
    // callback show another chooser.
    FileChooserDone done = std::move(self->done_);
    g_object_unref(self->native_);
    delete self;
    done(std::move(paths));
  }

  GtkFileChooserNative* native_;
  FileChooserDone done_;
};

// The loop's callers may sit on other threads: work reaches GTK by being queued for the main
// thread, and the exit code is atomic because quit() writes it where it is called.
class GtkLoop : public MainLoop {
 public:
  void post(std::function<void()> fn) override {
    post_to_main(std::move(fn));
  }

  void quit(int code) override {
    // Stored before the quit is queued, so run() reads the new code once gtk_main() has returned.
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

// Hidden web views on the default web context, so they share the windows' cookies and storage.
// Each sits in an off-screen window of its own at the size asked for; nothing of it shows.
class GtkChildWebViews : public ChildWebViews {
 public:
  Status add(std::string_view parent, const ChildWebViewOptions& options, ChildWebViewRules rules) override {
    (void)parent;
    // Shared by the two signal handlers below, each of which holds its own counted pointer to the
    // rules.
    auto rules_ptr = std::make_shared<ChildWebViewRules>(std::move(rules));
    // The work uses `this`, so this object must live until it has run.
    return on_main_thread([this, options, rules_ptr]() -> Status {
      {
        std::lock_guard lock(mutex_);
        // The test and the later insert take the lock separately. That is enough, because only the
        // main thread changes the map and it runs this whole block in one go.
        if (views_.contains(options.label)) return fail("A web view labelled " + options.label + " exists");
      }
      GtkWidget* holder = gtk_offscreen_window_new();
      gtk_window_set_default_size(GTK_WINDOW(holder), options.width, options.height);
      WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
      gtk_widget_set_size_request(GTK_WIDGET(view), options.width, options.height);
      gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(view));
      // The handler's copy is made with new and freed by release_rules() when GLib drops the
      // handler, so the rules last as long as the view can ask for them.
      g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide), new std::shared_ptr<ChildWebViewRules>(rules_ptr),
                            release_rules, GConnectFlags(0));
      g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                            new std::shared_ptr<ChildWebViewRules>(rules_ptr), release_rules, GConnectFlags(0));
      gtk_widget_show_all(holder);
      {
        std::lock_guard lock(mutex_);
        views_[options.label] = holder;
      }
      // After the handlers are connected, so that the first address goes through allow_navigation
      // as well.
      webkit_web_view_load_uri(view, options.url.c_str());
      return ok();
    });
  }

  bool exists(std::string_view label) override {
    // Needs only the lock and no widget, so it can answer without going through the main thread.
    std::lock_guard lock(mutex_);
    return views_.contains(std::string(label));
  }

  Status close(std::string_view label) override {
    const std::string name(label);
    return on_main_thread([this, name]() -> Status {
      GtkWidget* holder = nullptr;
      {
        std::lock_guard lock(mutex_);
        auto it = views_.find(name);
        if (it == views_.end()) return fail("No web view labelled " + name);
        holder = it->second;
        // Removed under the lock, then destroyed outside it: destroying the holder takes the view
        // and its handlers along.
        views_.erase(it);
      }
      gtk_widget_destroy(holder);
      return ok();
    });
  }

 private:
  static void release_rules(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ChildWebViewRules>*>(data); }

  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    // Other decisions, such as the one on a response, are left to WebKit by answering FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto& rules = *static_cast<std::shared_ptr<ChildWebViewRules>*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Without a rule nothing may be loaded. A refusal has to be both ignored and answered with
    // TRUE, or WebKit would apply its default.
    if (rules->allow_navigation && rules->allow_navigation(uri ? uri : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto& rules = *static_cast<std::shared_ptr<ChildWebViewRules>*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (rules->page_loaded) rules->page_loaded(uri ? uri : "");
  }

  std::mutex mutex_;
  std::map<std::string, GtkWidget*> views_;  // changed on the main thread only
};


// Top-level windows on the default web context, so they share the windows' cookies and storage.
// The navigation rule decides every navigation and new-window request of the page.
class GtkNavigatingWindows : public NavigatingWindows {
 public:
  Status open(const NavigatingWindowOptions& options, NavigatingWindowRules rules) override {
    auto entry = std::make_shared<Entry>();
    entry->rules = std::move(rules);
    entry->label = options.label;
    entry->registry = registry_;
    // Captures the registry, not `this`, so a window may outlive the object that opened it.
    return on_main_thread([registry = registry_, options, entry]() -> Status {
      {
        std::lock_guard lock(registry->mutex);
        if (registry->windows.contains(options.label)) return fail("A window labelled " + options.label + " exists");
      }
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
      gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
      WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
      entry->window = window;
      // The view and the window each hold a counted pointer to the entry, which stays alive until
      // both handlers are gone.
      g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide), new std::shared_ptr<Entry>(entry), release,
                            GConnectFlags(0));
      g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), new std::shared_ptr<Entry>(entry), release,
                            GConnectFlags(0));
      {
        std::lock_guard lock(registry->mutex);
        registry->windows[options.label] = window;
      }
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
      webkit_web_view_load_uri(view, options.url.c_str());
      return ok();
    });
  }

  bool exists(std::string_view label) override {
    std::lock_guard lock(registry_->mutex);
    return registry_->windows.contains(std::string(label));
  }

  Status close(std::string_view label) override {
    const std::string name(label);
    return on_main_thread([registry = registry_, name]() -> Status {
      GtkWidget* window = nullptr;
      {
        std::lock_guard lock(registry->mutex);
        auto it = registry->windows.find(name);
        if (it == registry->windows.end()) return fail("No window labelled " + name);
        window = it->second;
      }
      // The label is still in the map here: on_destroy() removes it during this call and takes the
      // same mutex, so destroying the window under the lock would deadlock.
      gtk_widget_destroy(window);
      return ok();
    });
  }

 private:
  // Held by the object and by each open window's entry, so on_destroy() can reach it however late
  // the window closes.
  struct Registry {
    std::mutex mutex;
    std::map<std::string, GtkWidget*> windows;  // changed on the main thread only
  };
  struct Entry {
    NavigatingWindowRules rules;
    std::string label;
    GtkWidget* window = nullptr;
    std::shared_ptr<Registry> registry;
  };

  static void release(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Entry>*>(data); }

  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto& entry = *static_cast<std::shared_ptr<Entry>*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new window is never opened: an allowed one loads in this window instead.
    const bool allowed = entry->rules.allow_navigation && entry->rules.allow_navigation(uri ? uri : "");
    if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    // A copy of the counted pointer, so the entry survives even if the handler that owns `data` is
    // released meanwhile.
    auto entry = *static_cast<std::shared_ptr<Entry>*>(data);
    {
      std::lock_guard lock(entry->registry->mutex);
      auto it = entry->registry->windows.find(entry->label);
      // Compares the widget too, so only this window's own registration is removed and not another
      // one under the same label.
      if (it != entry->registry->windows.end() && it->second == widget) entry->registry->windows.erase(it);
    }
    // Called after the lock is released, so the callback may use exists() or open() without
    // blocking on itself.
    if (auto destroyed = std::move(entry->rules.destroyed)) destroyed();
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

// The entry point through which the program gets its loop, windows, tray icon and file chooser.
// create_loop() has to come first, since it starts GTK and the rest builds widgets.
class GtkDesktop : public Desktop {
 public:
  explicit GtkDesktop(DesktopLog log)
      : log_(std::move(log)),
        module_views_(make_gtk_module_views([windows = windows_](const std::string& label) { return windows->find(label); })) {}

  std::unique_ptr<MainLoop> create_loop(const ProgramIdentity& identity) override {
    // The program name before the toolkit starts; the class after, as its start sets one of its own.
    if (!identity.name.empty()) g_set_prgname(identity.name.c_str());
    if (!identity.display_name.empty()) g_set_application_name(identity.display_name.c_str());
    // Fails without ending the program when no display can be opened; the caller gets null instead
    // of a loop.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    if (!identity.name.empty()) gdk_set_program_class(identity.name.c_str());
    if (GdkPixbuf* icon = pixbuf_of(identity.icon)) {
      // GTK keeps its own reference. This icon is also the base on which set_overlay_icon() draws
      // its badge.
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
    return std::make_unique<GtkLoop>();
  }

  std::shared_ptr<Window> open_webview_window(const WebviewOptions& options, WindowEventHandler on_event) override {
    // Built before the lock is taken, so GTK calls made by the constructor never run under it.
    auto window = std::make_shared<WebviewWindow>(options, std::move(on_event), log_);
    std::lock_guard lock(windows_->mutex);
    // Only a weak reference is kept: the caller's shared_ptr decides how long the window lives,
    // and dropping it destroys the window. A label used again replaces the earlier entry.
    windows_->windows[options.label] = window;
    return window;
  }

  Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconOptions& options, MenuClickHandler on_click) override {
    return create_indicator(options, std::move(on_click));
  }

  void show_file_chooser(const FileChooserOptions& options, FileChooserDone done) override {
    FileChooser::show(options, std::move(done), log_);
  }

  // This and navigating_windows() give a new object on each call, with a label map of its own. A
  // view or window can be found or closed only through the object that opened it.
  std::shared_ptr<ChildWebViews> child_webviews() override { return std::make_shared<GtkChildWebViews>(); }
  std::shared_ptr<NavigatingWindows> navigating_windows() override { return std::make_shared<GtkNavigatingWindows>(); }
  std::shared_ptr<ModuleViews> module_views() override { return module_views_; }

 private:
  DesktopLog log_;
  // Must stay declared before module_views_: members are initialized in this order, and the lookup
  // given to the module views copies this pointer.
  std::shared_ptr<WindowRegistry> windows_ = std::make_shared<WindowRegistry>();
  std::shared_ptr<ModuleViews> module_views_;
};

}  // namespace
}  // namespace vl::shell

// C linkage and default visibility keep the name plain and exported, so the program can look it up
// after loading the module. The caller owns the returned object. `log` is copied and need not
// outlive the call; null gives an empty log, which is why its users test it before calling.
extern "C" __attribute__((visibility("default"))) vl::shell::Desktop* vl_create_desktop(const vl::shell::DesktopLog* log) {
  return new vl::shell::GtkDesktop(log ? *log : vl::shell::DesktopLog());
}
