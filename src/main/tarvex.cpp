// The desktop program's entry: parse, configure, run.
#include "consts/consts.h"
#include "index/command_line.h"

int main(int argc, char** argv) {
    const tarvex::CommandLine args = tarvex::parse_desktop_command_line(argc, argv);
    if (args.exit_code)
        return *args.exit_code;
    tarvex::initVariants(args.debug, tarvex::VERSION);
    return 0;
}
