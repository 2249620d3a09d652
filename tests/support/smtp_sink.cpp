/*
 * Runs a real mail server as a child process that files each message in a maildir, then polls that
 * folder for mail to a given address. Both lookups share one record of file names already
 * returned, so a message fetched by one is gone for the other.
 */
#include "support/smtp_sink.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace tarvex::test {
namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool SmtpSink::available() {
    return std::filesystem::exists("/usr/lib/python3/dist-packages/aiosmtpd");
}

// The folder is declared before the peer, so it exists when the server starts and is removed only
// after the server has stopped.
SmtpSink::SmtpSink()
    : dir_("/tmp", "tarvex-smtp-"),
      peer_({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:{port}", "-c",
             "aiosmtpd.handlers.Mailbox", (dir_.path() / "mail").string()}) {}

std::string SmtpSink::next_message_to(const std::string& email) {
    const auto box = dir_.path() / "mail" / "new";
    for (int i = 0; i < 1000; ++i) {
        // Iterating a folder that does not exist would throw.
        if (std::filesystem::exists(box))
            for (const auto& entry : std::filesystem::directory_iterator(box)) {
                const std::string name = entry.path().filename().string();
                if (handed_out_.count(name))
                    continue;
                const std::string text = file_text(entry.path());
                if (lower(text).find("\nto: " + lower(email) + "\n") == std::string::npos &&
                    lower(text).find("\nto: " + lower(email) + "\r") == std::string::npos)
                    continue;
                handed_out_.insert(name);
                return text;
            }
        // 1000 rounds of 20 ms give the 20 s limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// Uses up the message even when it holds no code, and then returns empty.
std::string SmtpSink::code_for(const std::string& email) {
    const std::string text = next_message_to(email);
    std::smatch match;
    return std::regex_search(text, match, std::regex("code is ([A-Z0-9]{4}-[A-Z0-9]{4})")) ? match[1].str()
                                                                                           : std::string();
}

}  // namespace tarvex::test
