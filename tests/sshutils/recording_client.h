#pragma once

#include "sshutils/ssh_client.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

// An SSHClient that keeps what its hooks saw. Hooks run on the read loop (and
// onChannelString on its caller), the getters on the test's thread.
class RecordingClient : public SSHClient {
  public:
    using SSHClient::SSHClient;

    struct Event {
        std::string kind;  // "start", "finished" or "close"
        std::string text;
        std::size_t output_size;  // bytes of output seen when it happened
    };

    void onChannelData(std::string_view bytes) override {
        std::lock_guard lk(mu_);
        output_.append(bytes);
        chunk_sizes_.push_back(bytes.size());
    }
    void onChannelClose() override {
        SSHClient::onChannelClose();
        add("close", "");
    }
    void channelCommandStart(const std::string& command) override { add("start", command); }
    void channelCommandFinished(const std::string& result) override { add("finished", result); }

    std::string output() {
        std::lock_guard lk(mu_);
        return output_;
    }
    std::vector<std::size_t> chunk_sizes() {
        std::lock_guard lk(mu_);
        return chunk_sizes_;
    }
    std::vector<Event> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    int closes() {
        int n = 0;
        for (const auto& e : events())
            n += e.kind == "close";
        return n;
    }
    bool output_has(const std::string& text) { return output().find(text) != std::string::npos; }

  private:
    void add(const char* kind, const std::string& text) {
        std::lock_guard lk(mu_);
        events_.push_back({kind, text, output_.size()});
    }

    std::mutex mu_;
    std::string output_;
    std::vector<std::size_t> chunk_sizes_;
    std::vector<Event> events_;
};

// Polls `done` until it holds or `limit` passes; the limit only keeps a broken
// build from hanging, it is not a speed requirement.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tarvex::test
