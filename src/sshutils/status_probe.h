#pragma once

#include "sshutils/ssh_channel.h"
#include "sshutils/ssh_connection.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// Lists the processes of a shell's terminal over one long-lived exec channel.
//
// Why it exists: whether a shell waits for a command is decided by listing the
// processes on its terminal, once per output burst and once per sent command.
// As one exec request of `ps -ef | grep` each, a decision cost 44-72 ms (a new
// channel, a login shell, ps over every process), several times the exec of a
// whole command. The probe is opened once per connection, beside the shell,
// and answers each listing over that open channel: a decision then costs one
// round trip and a walk over /proc on the server, a few ms. It lists the
// processes whose controlling terminal is the shell's terminal, in lines shaped
// like `ps -ef` output (the command line last, no line of a grep), so the
// baseline and the filter of shells and user switches work on them unchanged;
// they are the lines the exec listing keeps (get_ps). A connection keeps the
// source of its first listing: one whose probe started uses it, one whose
// probe could not start uses the exec listing. Both give the same lines (the
// processes whose terminal column is the shell's terminal), so a connection
// whose probe gives up goes on with the exec listing against the same
// baseline.
//
// The probe is a perl program on the server reading terminal names from its
// standard input; it runs on no terminal and its command line holds no
// terminal name, so it never lists itself. Where it cannot start (no perl, no
// /proc, a restricted shell, the exec refused) the connection uses the exec
// listing for good. A probe that dies or stops answering for 15 s is closed
// and started once more for the same request; after a second failure the
// connection uses the exec listing for good too (the caller logs it). A
// request cut short because the connection itself went away is neither: the
// probe goes with its connection, and the next connection gets a new one.
//
// Threads: not thread-safe; one thread at a time drives it (the client's read
// loop, or reconnect while no loop runs). Its channel is an SshChannel like
// every other: opened and started with SshChannel::open_session and request
// (which wait for the server's answers outside the connection's lock), then
// written and read with single non-blocking calls under the lock. The channel
// is freed with the object, or with the connection when that is disconnected
// first.
class StatusProbe {
  public:
    enum class Progress {
        kPending,      // asked; poll() again once the socket is readable
        kDone,         // take() gives the listing
        kUnavailable,  // no probe on this connection: use the exec listing
        kFailed,       // the probe stopped answering twice: from now on as kUnavailable
        kLost,         // the connection went away: the request is dropped, the probe not blamed
    };

    explicit StatusProbe(std::shared_ptr<SshConnection> conn);
    ~StatusProbe();
    StatusProbe(const StatusProbe&) = delete;
    StatusProbe& operator=(const StatusProbe&) = delete;

    // False once the probe could not start or gave up on this connection, or
    // when the exec listing is forced.
    bool usable() const { return !unusable_; }
    // The probe ran on this connection and gave up (kFailed).
    bool gave_up() const { return gave_up_; }
    // Asks for the listing of terminal `tty` (pts/3), starting the probe
    // first if needed. One request at a time. With `more_than`, the caller
    // only compares the count of the listing with it: the answer may then
    // be a part of the listing that already holds more lines than that,
    // found without a walk over every process.
    Progress request(const std::string& tty, std::optional<std::size_t> more_than = std::nullopt);
    // Moves the request on without waiting for the server.
    Progress poll();
    // The listing of a finished request, filtered as parse_ps_listing does.
    std::vector<std::string> take();
    // The answer may already sit in libssh's buffers (moved there by a read
    // on another channel): then the socket will not wake the caller for it.
    bool has_buffered_answer();
    // request() and poll() until done, waiting outside the lock. Null when
    // the probe is unavailable, has just given up or lost its connection.
    std::optional<std::vector<std::string>> list(const std::string& tty,
                                                 std::optional<std::size_t> more_than = std::nullopt);

    const SshConnection* connection() const { return conn_.get(); }
    // The pid of the program on the server while it runs (for tests), else 0.
    long remote_pid() const { return remote_pid_; }

    // Tests and benchmarks: every probe created afterwards reports
    // kUnavailable, so that connections use the exec listing. Also set by the
    // environment entry TARVEX_STATUS_PROBE=exec.
    static void force_exec_listing(bool on);
    // Tests: how long a request may go unanswered before the probe counts as
    // stopped (kAnswerTimeout, 15 s, unless set).
    static void set_answer_timeout(std::chrono::milliseconds limit);

  private:
    enum class Stage { kClosed, kGreeting, kReady, kAsked };

    // Frees the channel and forgets the program; the next request starts one.
    void close_channel();
    // Opens the channel and starts the program; false when either is refused.
    bool start();
    // Reads what the probe sent; false when the probe died.
    bool step();
    // The probe died or went quiet: once per request it is started again.
    Progress retry_or_fail();
    // Starts the probe when none runs, then asks for tty_.
    Progress ask();
    bool write_request();

    std::shared_ptr<SshConnection> conn_;
    std::shared_ptr<SshChannel> channel_;
    Stage stage_ = Stage::kClosed;
    bool unusable_ = false;
    // True once a probe of this connection has greeted: later failures to
    // start are failures of a working server, not a missing prerequisite.
    bool ever_ready_ = false;
    bool retried_ = false;
    bool gave_up_ = false;
    std::string tty_;
    std::optional<std::size_t> more_than_;
    std::string in_;
    std::string answer_;
    bool answered_ = false;
    long remote_pid_ = 0;
    std::chrono::steady_clock::time_point last_progress_{};
};

}  // namespace tarvex
