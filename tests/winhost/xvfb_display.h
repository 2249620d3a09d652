#pragma once

#include <sys/types.h>

#include <string>

namespace tarvex::test {

// A private Xvfb server for window tests, so they need no display of the
// machine (CI has none). Starting it sets DISPLAY; the destructor stops the
// server by its pid. Construct and destroy on the test's main thread.
class XvfbDisplay {
  public:
    static constexpr int WIDTH = 1600;
    static constexpr int HEIGHT = 1000;

    XvfbDisplay();
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace tarvex::test
