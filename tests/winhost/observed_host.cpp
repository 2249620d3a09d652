/*
 * Forwards each call to the platform's host, keeps the first window that create_window makes, and
 * in run hands it to the routine after the start routine.
 */
#include "observed_host.h"

namespace tarvex::test {

ObservedHost::ObservedHost(std::function<void(Window&)> routine)
    : inner_(make_window_host()), routine_(std::move(routine)) {}

bool ObservedHost::open(const HostOptions& options, std::string& error) {
    return inner_->open(options, error);
}

std::shared_ptr<Window> ObservedHost::create_window(const WindowSpec& spec) {
    std::shared_ptr<Window> window = inner_->create_window(spec);
    // Later windows pass through without replacing the first.
    if (!window_)
        window_ = window;
    return window;
}

void ObservedHost::run(std::function<void()> start_routine) {
    inner_->run([this, start_routine] {
        if (start_routine)
            start_routine();
        // Without a window there is nothing to hand over or close.
        if (!window_)
            return;
        // The window ends the run: close it also when the routine throws.
        struct Closer {
            Window& window;
            ~Closer() { window.close(); }
        } closer{*window_};
        routine_(*window_);
    });
}

const std::string& ObservedHost::token() const {
    return inner_->token();
}

}  // namespace tarvex::test
