/*
 * Opens the display, builds one web context for all windows and drives the GTK loop until the last
 * window has gone. open() has to succeed first, because it creates the queue and the context that
 * create_window() and run() use. Each window reports its end through a callback that lowers a
 * shared count, and zero ends the loop. Shutdown then keeps one order: close the queue, join the
 * threads, release the discarded work.
 */
#include "winhost/gtk_window_host.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>

#include "tools/tools.h"

namespace tarvex {

GtkWindowHost::GtkWindowHost() : token_(getRandomString(32)), calls_(std::make_shared<ThreadGroup>()) {}

GtkWindowHost::~GtkWindowHost() {
    for (auto& window : windows_)
        window->destroy();
    // Null when open() was not called or failed, so no thread was started through it.
    if (queue_) {
        // Has to come before join_all(): it answers the calls that wait for the main thread, and a
        // thread stuck in one would otherwise never end.
        queue_->close();
        calls_->join_all();
        queue_->flush_discarded();
    }
}

bool GtkWindowHost::open(const HostOptions& options, std::string& error) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset, so past this check at least one of the two names a
    // display.
    if ((!display || !*display) && (!wayland || !*wayland)) {
        error = "No display to open the window on (DISPLAY is not set).";
        return false;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        error = std::string("Cannot open the display ") + (display && *display ? display : wayland) + ".";
        return false;
    }
    options_ = options;
    queue_ = MainThreadQueue::create();

    // The web processes run without WebKit's bubblewrap sandbox, which the
    // 4.1 API leaves off unless webkit_web_context_set_sandbox_enabled() asks
    // for it. So the program runs as root in a container and under Xvfb with
    // no WEBKIT_DISABLE_* settings; the window tests run exactly that way.

    WebKitWebsiteDataManager* data = nullptr;
    if (options.private_mode) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        const std::filesystem::path base(options.storage_dir);
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                               "base-cache-directory", (base / "cache").c_str(), nullptr);
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                     (base / "cookies.sqlite").c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    context_.reset(webkit_web_context_new_with_website_data_manager(data));
    g_object_unref(data);
    return true;
}

std::shared_ptr<Window> GtkWindowHost::create_window(const WindowSpec& spec) {
    auto window = GtkWebWindow::create(spec, options_, context_.get(), queue_, calls_, [this] {
        // gtk_main_quit() is valid only inside gtk_main(), so a window that closes before or after
        // the loop just lowers the count.
        if (--open_windows_ == 0 && running_)
            gtk_main_quit();
    });
    ++open_windows_;
    windows_.push_back(window);
    return window;
}

void GtkWindowHost::run(std::function<void()> start_routine) {
    // With no window the count could never fall to zero, and gtk_main() would not return.
    if (open_windows_ == 0)
        return;
    if (start_routine) {
        // Started from the loop, so that it finds the loop running.
        queue_->post(
            [calls = calls_, start_routine = std::move(start_routine)] { calls->start(start_routine); });
    }
    running_ = true;
    gtk_main();
    running_ = false;
    queue_->close();
    calls_->join_all();
    queue_->flush_discarded();
}

std::unique_ptr<WindowHost> make_window_host() {
    return std::make_unique<GtkWindowHost>();
}

}  // namespace tarvex
