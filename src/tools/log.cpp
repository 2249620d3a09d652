/*
 * Holds the program's one file logger and turns values into the text of its records. init_log_file
 * finishes a logger before publishing it under the mutex, and log_file hands out a shared_ptr, so
 * a thread still writing keeps the old logger alive when it is replaced. The log_repr overloads
 * supply the pieces that log_values joins.
 */
#include "tools/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <atomic>
#include <iostream>
#include <mutex>

namespace tarvex {
namespace {

// Level names as the log file spells them (spdlog's own are lower case).
class UpperLevelFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                name = "NOTSET";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // pattern_formatter copies its custom flags through this when it is cloned itself.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelFlag>();
    }
};

std::mutex logger_mutex;  // guards the_logger
std::shared_ptr<spdlog::logger> the_logger;

// Backslashes and single quotes get a backslash, and a newline becomes a backslash and an n, so it
// cannot split a record. Other control characters pass unchanged.
std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "'";
}

}  // namespace

void init_log_file(const std::string& path, bool is_debug) {
    // Throws if the file cannot be opened, which leaves the previous logger in use. The _mt sink
    // has its own lock, needed because logger_mutex is not held while records are written.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    auto logger = std::make_shared<spdlog::logger>("tarvex", sink);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be registered before set_pattern, which compiles the pattern and looks up '*'
    // then.
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %s:%# - %* - %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(is_debug ? spdlog::level::info : spdlog::level::warn);
    // Both thresholds are at or above info, so each record written is flushed at once.
    logger->flush_on(spdlog::level::info);
    std::lock_guard lock(logger_mutex);
    the_logger = std::move(logger);
}

std::shared_ptr<spdlog::logger> log_file() {
    std::lock_guard lock(logger_mutex);
    return the_logger;
}

std::string log_repr(std::string_view text) {
    return quote(text);
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion. Null is written as ''.
std::string log_repr(const char* text) {
    return quote(text ? text : "");
}
std::string log_repr(const std::string& text) {
    return quote(text);
}
std::string log_repr(bool value) {
    return value ? "True" : "False";
}

void print_failure(std::string_view console, const std::exception& error) {
    std::cerr << console << ": " << error.what() << std::endl;
}

}  // namespace tarvex
