#pragma once

#include <string>
#include <vector>

namespace tarvex::test {

// What a program printed and how it ended.
struct ProgramRun {
    int status = -1;     // exit status; -1 when it did not exit
    std::string output;  // standard output and standard error, interleaved
};

// Runs `argv` (argv[0] a path) with standard input closed and waits for it.
// Only async-signal-safe calls between fork and exec, so any thread may call
// it. Throws std::runtime_error when it cannot start the program.
ProgramRun run_program(const std::vector<std::string>& argv);

}  // namespace tarvex::test
