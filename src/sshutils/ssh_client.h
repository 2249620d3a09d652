#pragma once

#include "sshutils/shell_output.h"
#include "sshutils/ssh_channel.h"
#include "sshutils/ssh_client_owner.h"
#include "sshutils/ssh_connection.h"
#include "sshutils/transfer_result.h"
#include "sshutils/wakeup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex {

class StatusProbe;

// One SSH connection to one server with one interactive shell on it, two
// input queues (input typed by a person goes out at once; commands queued by
// the system go out one at a time, each when the shell is found waiting) and
// a read loop thread that moves bytes both ways and runs the output hooks.
//
// Threads. Create it with create<T>(), which connects once the object is
// complete and stops the read loop before any destructor runs. Afterwards
// send_to_channel, execute_command, areAllTasksDone, isChannelActive,
// isChannelIdle, resizeChannel, reconnect, close, retire, onChannelString and the
// accessors may be called from any thread, concurrently. The read loop thread
// (started by reconnect, joined by the next reconnect, by close or before
// destruction) alone reads the shell, sends queued input, makes the status
// decisions and runs onChannelBatch, onChannelData, onChannelClose,
// channelCommandStart and channelCommandFinished. onChannelString runs on its
// caller's thread and hands its bytes to onChannelData there, so a variant's
// onChannelData must be safe against two threads. openChannel and
// updateChannelStatus belong to the read loop (or to reconnect before the
// loop starts). A hook may call close() but must not drop the last reference
// to the client.
//
// Locks: mu_ guards the fields below it and is never held across a libssh
// call or a network wait; libssh calls hold the connection's own lock.
class SSHClient {
  public:
    template <class T = SSHClient, class... Args>
    static std::shared_ptr<T> create(Args&&... args) {
        std::shared_ptr<T> client(new T(std::forward<Args>(args)...), [](T* p) {
            p->close();
            delete p;
        });
        client->reconnect();
        return client;
    }

    // Parses the connection string and settles the credentials (a default
    // key file when neither a password nor a key is given); does not connect.
    // Throws std::invalid_argument for a bad string or no credential at all.
    explicit SSHClient(const std::string& connection_string,
                       std::optional<std::string> password = std::nullopt,
                       std::optional<std::string> private_key = std::nullopt,
                       std::optional<std::string> passphrase = std::nullopt,
                       std::optional<std::string> serverKey = std::nullopt,
                       SSHClientOwner* parentApi = nullptr,
                       std::optional<std::string> uniqueKey = std::nullopt,
                       std::optional<std::vector<std::string>> startup = std::nullopt);
    virtual ~SSHClient();
    SSHClient(const SSHClient&) = delete;
    SSHClient& operator=(const SSHClient&) = delete;

    // Closes what the object holds, drops queued input, opens a new
    // connection and, on success, a shell and a read loop. A failure leaves
    // client() null and message() set. Concurrent calls share one attempt.
    void reconnect();
    // Stops the read loop and closes the channel and the connection. Queued
    // input stays; the close hook does not run.
    void close();
    // close() for good, for an owner that drops the client: other threads
    // may still hold it (a task running on it, input on its way), and none of
    // them may bring the connection back. Afterwards reconnect() does
    // nothing, client() is null, message() says the connection was closed,
    // send_to_channel drops its input and execute_command gives null.
    void retire();

    // Opens a shell unless one is active: pty "xterm", prompt, terminal name,
    // process baseline, then a queued LF and the start-up tasks.
    std::shared_ptr<SshChannel> openChannel();
    bool isChannelActive();
    // A shell exists, can take data and holds no unread output.
    bool isChannelIdle();
    // Re-decides channel_available(); `source` is "recv" or "send", `sent`
    // the chunk just sent.
    void updateChannelStatus(const std::string& source, const std::string& sent = {});
    bool areAllTasksDone();

    // Hooks. onChannelString writes a system message into the output stream.
    virtual void onChannelString(const std::string& text);
    virtual void onChannelData(std::string_view bytes);
    // Hands the chunks of one read to onChannelData, one by one and in
    // order: `batch` holds them back to back, `sizes` gives their lengths.
    // A variant whose onChannelData only passes the bytes on to a stream
    // that joins them anyway may take the batch in one go instead.
    virtual void onChannelBatch(std::string_view batch, std::span<const std::size_t> sizes);
    // Runs once when the remote shell has ended on its own.
    virtual void onChannelClose();
    virtual void channelCommandStart(const std::string& command);
    virtual void channelCommandFinished(const std::string& result);

    // Runs a command in an exec request beside the shell and returns its
    // standard output, or its standard error when that is empty; null without
    // a connection. Blocks until the command ends; throws std::runtime_error
    // when the request fails.
    std::optional<std::string> execute_command(const std::string& command);
    std::string get_command_result();
    // Queues input (reconnecting first when the transport is gone, unless
    // the server refused the login last time: then the input is dropped,
    // and the same credential is not tried again). Typed
    // input (`human`) waits while 1 MiB of it is queued, until the shell
    // takes some; a close, reconnect or retire meanwhile drops it.
    void send_to_channel(const std::string& data, bool human = true);
    // Typed input queued and not yet taken by the channel.
    std::size_t queued_typed_bytes();
    void resizeChannel(int width, int height);

    // File transfers over SFTP (ssh_client_transfers.cpp), on the caller's
    // thread; each opens and closes its own SFTP session. upload and download
    // wait up to 5 s for an idle shell, reconnect a dead connection and write
    // progress through onChannelString; the others write to `callback`, or to
    // standard output without one.
    using ProgressReceiver = std::function<void(const std::string&)>;
    TransferResult upload(const std::string& local_path, const std::string& remote_path,
                          const std::optional<std::string>& excludes = std::nullopt);
    TransferResult download(const std::string& remote_path, const std::string& local_path,
                            const std::optional<std::string>& excludes = std::nullopt);
    TransferResult upload_file(const std::string& local_path, const std::string& remote_path,
                               ProgressReceiver callback = nullptr);
    TransferResult download_file(const std::string& remote_path, const std::string& local_path,
                                 ProgressReceiver callback = nullptr);
    // Throw when a folder cannot be listed or created.
    TransferResult upload_directory(const std::string& local_path, const std::string& remote_path,
                                    ProgressReceiver callback = nullptr,
                                    const std::optional<std::string>& excludes = std::nullopt);
    TransferResult download_directory(const std::string& remote_path, const std::string& local_path,
                                      ProgressReceiver callback = nullptr,
                                      const std::optional<std::string>& excludes = std::nullopt);

    // Remote file browsing and editing (ssh_client_files.cpp), on the
    // caller's thread; each opens its own SFTP session and never touches the
    // shell. Records: the answer or {errinfo}; "No server connection" when
    // the client is not connected.
    nlohmann::ordered_json getServerFiles(const std::string& folder);
    nlohmann::ordered_json open_remote_file(const std::string& path);
    nlohmann::ordered_json save_remote_file(const std::string& path, const std::string& content,
                                            bool sudo = false);
    nlohmann::ordered_json create_remote_file(const std::string& path, bool sudo = false);
    // Any other file request on the connection (the file manager's), with
    // the same answers: `work` gets the connection, a refusal becomes
    // {errinfo}, and so does a failure, which is also logged with `path`.
    nlohmann::ordered_json run_file_request(
        const std::string& path,
        const std::function<nlohmann::ordered_json(const std::shared_ptr<SshConnection>&)>& work);

    const std::string& hostname() const { return hostname_; }
    int port() const { return port_; }
    const std::string& username() const { return username_; }
    const std::optional<std::string>& password() const { return password_; }
    const std::optional<std::string>& private_key() const { return private_key_; }
    const std::optional<std::string>& passphrase() const { return passphrase_; }
    const std::optional<std::string>& serverKey() const { return serverKey_; }
    SSHClientOwner* parentApi() const { return parentApi_; }
    const std::optional<std::string>& uniqueKey() const { return uniqueKey_; }
    const std::optional<std::vector<std::string>>& startup() const { return startup_; }

    // The open connection, or null when the last attempt failed.
    std::shared_ptr<SshConnection> client();
    bool is_transport_alive();
    std::string message();
    bool running();
    std::optional<std::string> prompt_string();
    std::optional<std::string> prompt_endchar();
    std::optional<std::string> tty_number();
    std::vector<std::string> ps_list();
    bool channel_available();
    // Docker command prefixes found on the server; null until looked up.
    std::optional<std::string> dockerCommandPrefix();
    std::optional<std::string> dockerComposePrefix();
    void setDockerPrefixes(std::optional<std::string> command, std::optional<std::string> compose);
    void setDockerCommandPrefix(std::optional<std::string> prefix);
    void setDockerComposePrefix(std::optional<std::string> prefix);

    // Docker on the server (ssh_client_docker.cpp), on the caller's thread:
    // each command is an exec request of its own beside the shell (never
    // waiting for it) and blocks until its output is complete, or until it
    // has been silent for a minute. Records as the page receives them:
    // {output, errinfo} runs, {errinfo} failures, tree nodes.
    nlohmann::ordered_json dockerCheckEnv();
    nlohmann::ordered_json dockerComposeCheckEnv();
    nlohmann::ordered_json dockerGetCommandResult(const std::string& command);
    nlohmann::ordered_json dockerCommandJsonResult(const std::string& command);
    nlohmann::ordered_json dockerGetComposeResult(const std::string& command);
    nlohmann::ordered_json dockerComposeJsonResult(const std::string& command);
    nlohmann::ordered_json dockerGetContainers();
    nlohmann::ordered_json dockerGetImages();
    nlohmann::ordered_json dockerGetComposes();
    nlohmann::ordered_json dockerGetWholeTree();

  private:
    using Clock = std::chrono::steady_clock;

    void mainloop();
    // One pass of the read loop; true when it did work, so that the next pass
    // follows at once instead of waiting.
    bool run_pass(std::uint64_t epoch);
    // Empties both queues and the unsent rests; mu_ held.
    void drop_input_locked();
    // The shell is busy and its unread output ends with the prompt.
    bool prompt_is_back();
    // Output waits for a "recv" decision and none is held back.
    bool recv_decision_due();
    bool receive(const std::shared_ptr<SshChannel>& channel);
    bool send_queued(std::uint64_t epoch);
    bool watch_close(const std::shared_ptr<SshChannel>& channel, std::uint64_t epoch);
    // Writes what the channel window takes of `pending`; gives bytes written.
    std::size_t write_some(const std::shared_ptr<SshChannel>& channel, std::string& pending);
    void wait_for_activity(const std::shared_ptr<SshConnection>& conn, Clock::time_point deadline);
    std::vector<std::string> list_processes();
    std::vector<std::string> list_processes_again();
    // The connection's status probe, made on first use.
    StatusProbe& status_probe(const std::shared_ptr<SshConnection>& conn);
    // The terminal's processes through the probe, or the exec listing where
    // the probe cannot run. Throws as get_ps.
    std::vector<std::string> list_terminal(const std::shared_ptr<SshConnection>& conn,
                                           const std::string& tty);
    // Logs that the connection's probe gave up for the exec listing.
    void report_probe_gave_up();
    // The status decision on a given output, with the terminal's listing
    // when the terminal is known (the rules of updateChannelStatus). `quiet`:
    // the shell had printed nothing for kSettle when the listing was asked.
    void apply_status(const std::string& source, const std::string& sent, const std::string& output,
                      const std::vector<std::string>& lines, bool quiet);
    // Drops every decision under way or due and what they hold: they are
    // about a shell that is being replaced.
    void forget_decisions();
    // A re-check (a listing that no new output brought) whose connection
    // has died is dropped, with the re-checks that would follow it; true
    // when it was.
    bool drop_recheck_on_lost_connection(bool recheck, const std::shared_ptr<SshConnection>& conn);
    // The loop's "recv" decision: the listing runs beside the shell, so
    // output keeps flowing to the hooks while it runs.
    void start_decision();
    bool advance_decision();
    // Applies a "recv" listing and settles what follows: output held for
    // the next decision, the wait before it.
    void finish_decision(const std::string& output, bool quiet, const std::vector<std::string>& lines);
    // The loop's "send" decision on a system chunk just sent.
    void decide_sent(const std::string& chunk);
    bool quiet_for_settle() const { return Clock::now() - last_activity_ >= kSettle; }
    // When a busy_recheck_ listing is due: quiet for kSettle, and the gap
    // after the last busy listing passed (so a job left in the background
    // is listed at most every kMaxBusyListingGap).
    Clock::time_point busy_recheck_due() const {
        return std::max(last_activity_ + kSettle, hold_recv_until_);
    }
    // Before a transfer: an idle shell within 5 s and a live connection;
    // gives the refusal text otherwise.
    std::optional<std::string> prepare_transfer();

    // Fixed at construction.
    std::string hostname_;
    int port_ = 22;
    std::string username_;
    std::optional<std::string> password_;
    std::optional<std::string> private_key_;
    std::optional<std::string> passphrase_;
    std::optional<std::string> serverKey_;
    SSHClientOwner* parentApi_;
    std::optional<std::string> uniqueKey_;
    std::optional<std::vector<std::string>> startup_;
    const std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();

    std::mutex mu_;
    std::condition_variable reconnect_done_;
    // Guarded by mu_.
    std::shared_ptr<SshConnection> client_;
    std::shared_ptr<SshChannel> channel_;
    std::string message_;
    bool login_refused_ = false;  // the last connection attempt's login was refused
    bool running_ = false;
    std::optional<std::string> prompt_string_;
    std::optional<std::string> prompt_endchar_;
    std::optional<std::string> tty_number_;
    std::vector<std::string> ps_list_;
    bool channel_available_ = false;
    bool sentChannelCloseEvent_ = true;
    std::deque<std::string> shellCacheAuto_;
    std::deque<std::string> shellCacheHuman_;
    // The unsent rest of a chunk that the channel window did not take.
    std::string pendingAuto_;
    std::string pendingHuman_;
    // The bytes of shellCacheHuman_ and pendingHuman_; room_ is signalled
    // when they shrink and when waiting senders must give up.
    std::size_t typed_bytes_ = 0;
    std::condition_variable room_;
    // True while the loop holds a chunk it took from a queue and has not yet
    // written (and, for system input, decided on).
    bool sending_ = false;
    std::string command_result_;
    std::optional<std::string> dockerCommandPrefix_;
    std::optional<std::string> dockerComposePrefix_;
    // Bumped by every reconnect and close: work started under an older value
    // is stale and is dropped.
    std::uint64_t epoch_ = 0;
    bool retired_ = false;
    bool reconnecting_ = false;
    std::thread::id reconnecting_thread_;
    std::thread loop_thread_;
    std::thread::id loop_id_;
    // True from the start of a read loop thread until it leaves mainloop();
    // another close() may be joining it, so reconnect waits on this instead.
    bool loop_active_ = false;
    std::condition_variable loop_stopped_;

    // True while the read loop has a status decision under way.
    bool deciding_ = false;
    // True while a tracked shell's state is not known: a system chunk went
    // out and no listing has seen the shell's answer yet, or a listing found
    // nothing extra on the terminal while the output did not end with the
    // prompt. A listing cannot tell a command that has ended from one the
    // shell has read (and echoed) but not yet started: between the echo and
    // the fork nothing extra runs. So nothing extra on the terminal frees the
    // shell only once it is back at its prompt or has been quiet for
    // kSettle (a sub-shell or `sudo su` with a prompt of its own). Meanwhile
    // no system input goes out and areAllTasksDone() is false.
    bool unsettled_ = false;

    // Read loop only (or reconnect while no loop runs).
    struct PendingDecision {
        std::string tty;
        std::string output;  // the output the decision is about
        bool quiet;
        bool recheck;  // asked for by the loop, not by new output
        std::shared_ptr<SshConnection> conn;
        // The exec listing's channel; null while the probe answers.
        std::shared_ptr<SshChannel> listing_channel;
        std::string listing;
        std::chrono::steady_clock::time_point last_output;
    };
    std::optional<PendingDecision> decision_;
    // Lists the terminal for the decisions; replaced with the connection.
    std::unique_ptr<StatusProbe> probe_;
    ShellOutput output_;
    // The output of decisions that left the shell unsettled, handed on with
    // the next decision (and so to the finished hook once it is settled).
    ShellOutput held_output_;
    // When the shell last printed, or a system chunk went out.
    Clock::time_point last_activity_ = Clock::now();
    // The shell is unsettled: a listing is due once it has been quiet for
    // kSettle, even if it prints nothing more.
    bool settle_check_ = false;
    // A listing found the shell busy: what still runs on the terminal may
    // end without a word from the shell. Another listing is due once the
    // shell has been quiet for kSettle and the busy gap has passed, even if
    // it prints nothing more.
    bool busy_recheck_ = false;
    // Between the echo of a command and the start of its process the shell
    // prints nothing and works for microseconds; a shell that is quiet this
    // long has started what it read. Only shells whose output does not end
    // with the prompt wait for it.
    static constexpr std::chrono::milliseconds kSettle{500};
    std::size_t received_in_pass_ = 0;
    Clock::time_point last_traffic_ = Clock::now();
    // While a command runs and keeps printing, each burst with a line break asks
    // for a process listing; back to back they would keep a remote ps (and a
    // core there) busy for as long as the command prints. After a listing that
    // found the shell busy, the next one waits while output gathers for it: first
    // kBusyListingGap, doubled after each further busy listing up to
    // kMaxBusyListingGap, so that a long-running printer costs a listing every
    // few seconds. Only a decision that frees the shell is ever late, by at most
    // the gap, and not when the output already ends with the prompt.
    static constexpr std::chrono::milliseconds kBusyListingGap{300};
    static constexpr std::chrono::milliseconds kMaxBusyListingGap{2400};
    // A "recv" decision waits until then; the next wait after a busy listing.
    Clock::time_point hold_recv_until_{};
    Clock::duration busy_listing_gap_ = kBusyListingGap;
};

}  // namespace tarvex
