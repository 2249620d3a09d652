#pragma once

#include "winhost/window_host.h"

namespace tarvex {

// The desktop program's start sequence: reads the command line, configures,
// registers the desktop object, starts the local server and runs the main
// window (or the fallback window when the server did not start) until it is
// closed. Returns the process's exit status. Main thread.
int initialize_app(int argc, const char* const* argv, WindowHost& host);

}  // namespace tarvex
