#pragma once

#include <functional>
#include <memory>
#include <string>

#include "winhost/window_host.h"

namespace tarvex::test {

// The platform's window host, handing the program's main window (the first
// it makes) to a test routine once the program's own start routine has run,
// and closing that window after, which ends the program's run. For driving
// the desktop program's whole start sequence in a test. Main thread, as
// every window host; the routine runs on the host's start-routine thread.
class ObservedHost : public WindowHost {
  public:
    explicit ObservedHost(std::function<void(Window&)> routine);

    bool open(const HostOptions& options, std::string& error) override;
    std::shared_ptr<Window> create_window(const WindowSpec& spec) override;
    void run(std::function<void()> start_routine) override;
    const std::string& token() const override;

  private:
    std::unique_ptr<WindowHost> inner_;
    std::function<void(Window&)> routine_;
    std::shared_ptr<Window> window_;
};

}  // namespace tarvex::test
