/*
 * Parses the arguments of both programs through one shared routine that adds --debug and turns
 * help or errors into an exit code. The options write straight into the caller's locals, which
 * must therefore outlive the parse.
 */
#include "index/command_line.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace tarvex {
namespace {

CommandLine parse(CLI::App& app, CommandLine& result, std::string& debug_value, int argc,
                  const char* const* argv) {
    app.add_option("--debug", debug_value, "Debug mode")->expected(1);
    try {
        // CallForHelp derives from ParseError, so its handler has to come first or help would end
        // with code 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        result.exit_code = 0;
        return result;
    } catch (const CLI::ParseError& e) {
        std::cerr << app.help() << app.get_name() << ": error: " << e.what() << "\n";
        result.exit_code = 2;
        return result;
    }
    // Only emptiness counts: "--debug 0" turns debug mode on too.
    result.debug = !debug_value.empty();
    return result;
}

}  // namespace

CommandLine parse_desktop_command_line(int argc, const char* const* argv) {
    CLI::App app("Tarvex Desktop Entry Point", "tarvex");
    CommandLine result;
    std::string debug_value;
    return parse(app, result, debug_value, argc, argv);
}

CommandLine parse_webhost_command_line(int argc, const char* const* argv) {
    CLI::App app("Tarvex Web Host", "tarvex-webhost");
    CommandLine result;
    // Set before the option is added, because capture_default_str() takes the value shown in the
    // help at that moment.
    result.host = "0.0.0.0";
    std::string debug_value;
    app.add_option("--host", result.host, "Address to listen on")->capture_default_str();
    app.add_option("--port", result.port, "Port to listen on")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    return parse(app, result, debug_value, argc, argv);
}

}  // namespace tarvex
