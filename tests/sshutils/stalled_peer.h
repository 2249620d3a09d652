#pragma once

// Helpers for tests that stall a peer: finding a process that a test sshd
// started for one connection, and calling something that must not hang.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

struct ProcessEntry {
    pid_t parent = 0;
    std::string comm;
    unsigned long long started = 0;
};

// Every process of the machine now, by PID.
inline std::map<pid_t, ProcessEntry> process_table() {
    std::map<pid_t, ProcessEntry> table;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) state ppid ... starttime ...": comm may hold blanks and
        // parentheses; starttime is the 20th field after it.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
        if (fields.size() < 20)
            continue;
        table[std::stoi(id)] = {std::stoi(fields[1]), line.substr(open + 1, close - open - 1),
                                std::stoull(fields[19])};
    }
    return table;
}

inline bool is_below(const std::map<pid_t, ProcessEntry>& table, pid_t pid, pid_t root) {
    for (auto it = table.find(pid); it != table.end(); it = table.find(it->second.parent)) {
        if (it->second.parent == root)
            return true;
        if (it->second.parent <= 1)
            break;
    }
    return false;
}

// Every process below `root`.
inline std::vector<pid_t> descendants(pid_t root) {
    const auto table = process_table();
    std::vector<pid_t> found;
    for (const auto& entry : table) {
        if (is_below(table, entry.first, root))
            found.push_back(entry.first);
    }
    return found;
}

// The newest process named `name` (its comm) below `root`.
inline std::optional<pid_t> find_descendant(pid_t root, const std::string& name) {
    const auto table = process_table();
    std::optional<pid_t> found;
    for (const auto& [pid, p] : table) {
        if (p.comm != name || (found && table.at(*found).started > p.started))
            continue;
        if (is_below(table, pid, root))
            found = pid;
    }
    return found;
}

// Runs `work` on a thread of its own and says whether it ended within
// `limit`. The limit only keeps a regression from hanging the test; it is
// no speed requirement. When it passes, `release` (continuing a stopped
// peer, closing a connection) must make `work` end, and the thread is joined.
inline bool ends_within(const std::function<void()>& work, const std::function<void()>& release,
                        std::chrono::seconds limit = std::chrono::seconds(5)) {
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread runner([&] {
        work();
        done.set_value();
    });
    const bool in_time = ended.wait_for(limit) == std::future_status::ready;
    if (!in_time)
        release();
    runner.join();
    return in_time;
}

}  // namespace tarvex::test
