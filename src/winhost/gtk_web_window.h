#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "winhost/gobject_ptr.h"
#include "winhost/main_thread_queue.h"
#include "winhost/thread_group.h"
#include "winhost/window.h"
#include "winhost/window_host.h"

namespace tarvex {

// A GTK top-level window holding one WebKit web view. The widgets are made,
// used and destroyed on the main thread only; the Window members carry their
// work there through the MainThreadQueue. Bridge messages arrive on the main
// thread and run on threads of the ThreadGroup; their answers go back to the
// page on the main thread.
class GtkWebWindow : public Window, public std::enable_shared_from_this<GtkWebWindow> {
  public:
    // Main thread. `on_closed` runs (on the main thread) once the window is gone.
    static std::shared_ptr<GtkWebWindow> create(const WindowSpec& spec, const HostOptions& options,
                                                WebKitWebContext* context,
                                                std::shared_ptr<MainThreadQueue> queue,
                                                std::shared_ptr<ThreadGroup> calls,
                                                std::function<void()> on_closed);
    ~GtkWebWindow() override;

    std::string title() const override { return title_; }
    bool load_url(const std::string& url) override;
    std::optional<nlohmann::ordered_json> evaluate_script(const std::string& expression) override;
    void toggle_fullscreen() override;
    std::optional<std::string> choose_file_read() override;
    std::optional<std::string> choose_file_write(const std::string& folder,
                                                 const std::string& file_name) override;
    std::optional<std::string> choose_folder() override;
    std::vector<Cookie> cookies() override;
    void close() override;

    // Main thread: destroys the widgets (as if the user had closed the window
    // and confirmed).
    void destroy();

  private:
    GtkWebWindow(const WindowSpec& spec, std::shared_ptr<MainThreadQueue> queue,
                 std::shared_ptr<ThreadGroup> calls, std::function<void()> on_closed);

    void build(const WindowSpec& spec, const HostOptions& options, WebKitWebContext* context);
    std::optional<std::string> choose(GtkFileChooserAction action, const std::string& folder,
                                      const std::string& file_name);
    void switch_fullscreen();
    bool bridge_allowed() const;
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void finish_loads(bool loaded);

    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                   gpointer self);
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);

    const std::string title_;
    const bool confirm_close_;
    const std::shared_ptr<BridgeTarget> bridge_;
    const std::set<std::string> bridge_origins_;
    std::set<std::string> bridge_names_;
    const std::shared_ptr<MainThreadQueue> queue_;
    const std::shared_ptr<ThreadGroup> calls_;
    std::function<void()> on_closed_;

    // Main thread only.
    GtkWidget* window_ = nullptr;  // owned by GTK while shown; null once destroyed
    WebKitWebView* view_ = nullptr;
    bool fullscreen_ = false;
    GdkRectangle saved_geometry_{};  // the size to return to, without a window manager
    bool load_failed_ = false;
    std::vector<std::function<void(bool)>> load_waiters_;
};

}  // namespace tarvex
