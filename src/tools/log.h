#pragma once

#include <spdlog/spdlog.h>

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex {

// Opens (appending) the log file and sets its threshold: INFO in debug mode,
// WARNING otherwise. Until it is called nothing is logged. Call it during
// start-up, before other threads run; calling it again replaces the file.
void init_log_file(const std::string& path, bool is_debug);

// The program's logger, or null before init_log_file().
std::shared_ptr<spdlog::logger> log_file();

// Writes one value the way log records list them: texts in single quotes,
// numbers and booleans bare.
std::string log_repr(std::string_view text);
std::string log_repr(const char* text);
std::string log_repr(const std::string& text);
std::string log_repr(bool value);
template <typename T>
requires std::integral<T> || std::floating_point<T> std::string log_repr(T value) {
    return std::to_string(value);
}

// "('Socket Init', '127.0.0.1', 'id', 'workspace')": the record form that most
// log messages use.
template <typename... Args>
std::string log_values(const Args&... args) {
    std::string out = "(";
    bool first = true;
    ((out += (first ? "" : ", ") + log_repr(args), first = false), ...);
    return out + ")";
}

// Writes "<console>: <what>" on standard error.
void print_failure(std::string_view console, const std::exception& error);

}  // namespace tarvex

// Logging calls keep the caller's file and line for the record.
#define TX_LOG_AT(level, ...)                                                         \
    do {                                                                              \
        if (auto tx_logger_ = ::tarvex::log_file()) {                                 \
            SPDLOG_LOGGER_CALL(tx_logger_, level, ::tarvex::log_values(__VA_ARGS__)); \
        }                                                                             \
    } while (0)
#define TX_LOG_INFO(...) TX_LOG_AT(spdlog::level::info, __VA_ARGS__)
#define TX_LOG_ERROR(...) TX_LOG_AT(spdlog::level::err, __VA_ARGS__)
// A caught failure goes both to standard error, as "<console>: <what>", and
// to the log, as an error record of the values and then the exception's
// text: the console shows it while the log keeps it.
#define TX_REPORT_FAILURE(console, error, ...)                    \
    do {                                                          \
        const std::exception& tx_error_ = (error);                \
        ::tarvex::print_failure((console), tx_error_);            \
        TX_LOG_ERROR(__VA_ARGS__, std::string(tx_error_.what())); \
    } while (0)
