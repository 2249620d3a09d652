// The desktop program's entry: the start sequence on this platform's window host.
#include "index/initialize_app.h"

int main(int argc, char** argv) {
    auto host = tarvex::make_window_host();
    return tarvex::initialize_app(argc, argv, *host);
}
