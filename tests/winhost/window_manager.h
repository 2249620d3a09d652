#pragma once

#include <sys/types.h>

namespace tarvex::test {

// A window manager (openbox) on the test's Xvfb display, for tests that type
// keys into a window as a user would: GTK takes typed keys only in the window
// that has the input focus, and on a bare X server nobody gives a newly shown
// dialog the focus, so keys sent there are dropped. Ready once it has
// announced itself on the root window; stopped by its pid. Construct and
// destroy on one thread, with DISPLAY set.
class WindowManager {
  public:
    WindowManager();
    ~WindowManager();

    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

  private:
    void stop();

    pid_t pid_ = -1;
};

}  // namespace tarvex::test
