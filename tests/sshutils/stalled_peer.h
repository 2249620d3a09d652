#pragma once

// Helpers for tests that stall a peer: finding a process that a test sshd
// started for one connection, and calling something that must not hang.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tarvex::test {

// A process named `name` (its comm) below `root`, the first one found.
inline std::optional<pid_t> find_descendant(pid_t root, const std::string& name) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> comm;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size())
            continue;
        const pid_t pid = std::stoi(id);
        comm[pid] = line.substr(open + 1, close - open - 1);
        parent[pid] = std::stoi(line.substr(line.find(' ', close + 2) + 1));
    }
    for (const auto& [pid, n] : comm) {
        if (n != name)
            continue;
        for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0)
            if (up == root)
                return pid;
    }
    return std::nullopt;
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
