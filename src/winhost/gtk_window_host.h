#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "winhost/gobject_ptr.h"
#include "winhost/gtk_web_window.h"
#include "winhost/main_thread_queue.h"
#include "winhost/thread_group.h"
#include "winhost/window_host.h"

namespace tarvex {

// The window host on GTK 3 and WebKitGTK 4.1. Everything but token() runs on
// the main thread, the one that called open(). One web context (with its
// website data and cookie store) serves every window of the host.
class GtkWindowHost : public WindowHost {
  public:
    GtkWindowHost();
    ~GtkWindowHost() override;

    bool open(const HostOptions& options, std::string& error) override;
    std::shared_ptr<Window> create_window(const WindowSpec& spec) override;
    void run(std::function<void()> start_routine) override;
    const std::string& token() const override { return token_; }

  private:
    const std::string token_;
    HostOptions options_;
    GObjectPtr<WebKitWebContext> context_;
    std::shared_ptr<MainThreadQueue> queue_;
    std::shared_ptr<ThreadGroup> calls_;
    std::vector<std::shared_ptr<GtkWebWindow>> windows_;
    int open_windows_ = 0;
    bool running_ = false;
};

}  // namespace tarvex
