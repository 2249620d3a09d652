#include "sshutils/ssh_client.h"

#include "sshutils/remote_exec.h"
#include "sshutils/shell_text.h"
#include "sshutils/ssh_connect.h"
#include "sshutils/status_probe.h"
#include "tools/log.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tarvex {

namespace {

constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kBatchSize = 64 * kReadSize;
// Output read in one pass before the loop turns to its queues; the rest is
// read in the next pass, which follows at once.
constexpr std::size_t kMaxReadPerPass = 4 * 1024 * 1024;
constexpr std::chrono::seconds kKeepAlive{30};
// An idle loop still looks once a second: anything libssh took off the
// socket without the socket or the wake-up signal telling us (a shell's end
// read by some call of ours) is then late by at most this long.
constexpr std::chrono::seconds kIdleRecheck{1};
// After a pass that read at least this much, the loop pauses before the next
// one: output of a fast shell then gathers for a moment and one pass moves a
// batch instead of one packet. Each pass costs a wake-up here, at the
// stream's writer and at the page (68 MB of terminal output at 30 MiB/s
// left in 4,000 to 12,000 frames with a 16 KiB bound: most passes read one
// packet of a few KiB). A person's typing never reads this much, so its echo
// is not delayed; a command's answer of more is late by at most kBulkPause.
constexpr std::size_t kBulkRead = 4 * 1024;
constexpr std::chrono::milliseconds kBulkPause{3};
// A pass that moved this much already makes a large frame: pausing after it
// would only let the channel window fill and stall the sender, capping a
// flood at about one window per pause.
constexpr std::size_t kFullRead = 32 * 1024;
// Typed input waiting for the channel window, beyond which a sender waits:
// a program that reads nothing would otherwise let the queue grow without
// end.
constexpr std::size_t kMaxTypedBytes = 1024 * 1024;

const char* const kClosedText = "SSH connection closed";

bool has_text(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// The output ends with the prompt character, control sequences aside (a
// coloured prompt may end with a colour reset).
bool ends_with_prompt(std::string_view output, const std::optional<std::string>& endchar) {
    if (!endchar)
        return false;
    constexpr std::size_t kTail = 256;
    const std::string tail =
        remove_ansi_color_codes(output.substr(output.size() - std::min(output.size(), kTail)));
    return trim(tail).ends_with(*endchar);
}

void report_failure(const char* where, const std::string& host, const std::exception& e) {
    TX_REPORT_FAILURE(std::string(where) + " (" + host + ")", e, where, host);
}

}  // namespace

SSHClient::SSHClient(const std::string& connection_string, std::optional<std::string> password,
                     std::optional<std::string> private_key, std::optional<std::string> passphrase,
                     std::optional<std::string> serverKey, SSHClientOwner* parentApi,
                     std::optional<std::string> uniqueKey, std::optional<std::vector<std::string>> startup)
    : password_(std::move(password)),
      private_key_(std::move(private_key)),
      passphrase_(std::move(passphrase)),
      serverKey_(std::move(serverKey)),
      parentApi_(parentApi),
      uniqueKey_(std::move(uniqueKey)),
      startup_(std::move(startup)) {
    const SshAddress address = parse_ssh_connection_string(connection_string);
    hostname_ = address.host;
    port_ = address.port;
    username_ = address.user;
    if (!has_text(password_) && !has_text(private_key_)) {
        private_key_ = default_private_key();
        if (!private_key_)
            throw std::invalid_argument("No password or private key provided");
    }
    if (private_key_)
        private_key_ = expand_home(*private_key_);
}

SSHClient::~SSHClient() {
    close();
}

void SSHClient::reconnect() {
    const auto me = std::this_thread::get_id();
    std::thread old_loop;
    std::uint64_t epoch;
    bool on_loop;
    std::shared_ptr<SshConnection> old_conn;
    {
        std::unique_lock lk(mu_);
        if (retired_)
            return;
        // A read loop that close() has stopped ends; it must not open a new
        // connection on its way out (queuing the line feed of a shell it was
        // still opening, say), or the join in close() would wait for ever.
        if (loop_id_ == me && !running_)
            return;
        if (reconnecting_) {
            // A reconnection already runs. The loop that it is replacing, and
            // the thread that runs it (reaching here through openChannel),
            // must not wait for it.
            if (reconnecting_thread_ == me || loop_id_ == me)
                return;
            reconnect_done_.wait(lk, [&] { return !reconnecting_; });
            return;
        }
        reconnecting_ = true;
        reconnecting_thread_ = me;
        epoch = ++epoch_;
        running_ = false;
        on_loop = loop_id_ == me;
        if (!on_loop)
            old_loop = std::move(loop_thread_);
        old_conn = client_;
    }
    wake_->notify();
    // Disconnecting first makes a loop that waits on the network return.
    if (old_conn)
        old_conn->disconnect();
    old_conn.reset();
    if (old_loop.joinable()) {
        const auto old_id = old_loop.get_id();
        old_loop.join();
        std::lock_guard lk(mu_);
        if (loop_id_ == old_id)
            loop_id_ = {};
    }
    std::shared_ptr<SshChannel> old_channel;
    {
        std::unique_lock lk(mu_);
        // A close() on another thread may hold the old loop's thread; it
        // still has to end before anything it uses is replaced.
        if (!on_loop)
            loop_stopped_.wait(lk, [&] { return !loop_active_; });
        old_conn = std::exchange(client_, nullptr);
        old_channel = std::exchange(channel_, nullptr);
        running_ = false;
        drop_input_locked();
        message_.clear();
        sentChannelCloseEvent_ = true;
        prompt_string_.reset();
        prompt_endchar_.reset();
        tty_number_.reset();
        ps_list_.clear();
        channel_available_ = false;
        output_.clear();
    }
    forget_decisions();
    probe_.reset();
    old_channel.reset();
    old_conn.reset();

    ConnectResult result;
    try {
        result = create_ssh_connection(hostname_, username_, port_, password_, private_key_, passphrase_);
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    bool connected = false;
    {
        std::lock_guard lk(mu_);
        if (epoch_ == epoch) {
            connected = result.connection != nullptr;
            login_refused_ = result.login_refused;
            if (connected)
                client_ = result.connection;
            else
                message_ = result.error;
        }
    }
    if (!connected && result.connection)
        result.connection->disconnect();
    if (connected)
        openChannel();
    {
        std::lock_guard lk(mu_);
        if (connected && epoch_ == epoch) {
            running_ = true;
            last_traffic_ = Clock::now();
            if (!on_loop) {
                loop_active_ = true;
                loop_thread_ = std::thread(&SSHClient::mainloop, this);
                loop_id_ = loop_thread_.get_id();
            }
        }
        reconnecting_ = false;
        reconnecting_thread_ = {};
    }
    reconnect_done_.notify_all();
}

void SSHClient::close() {
    std::thread loop;
    std::shared_ptr<SshConnection> conn;
    {
        std::lock_guard lk(mu_);
        running_ = false;
        prompt_endchar_.reset();
        tty_number_.reset();
        ps_list_.clear();
        ++epoch_;
        conn = client_;
        // A sender waiting for room gives up: its input would go nowhere.
        room_.notify_all();
        if (loop_id_ != std::this_thread::get_id())
            loop = std::move(loop_thread_);
    }
    wake_->notify();
    if (conn)
        conn->disconnect();
    if (loop.joinable()) {
        const auto old_id = loop.get_id();
        loop.join();
        std::lock_guard lk(mu_);
        if (loop_id_ == old_id)
            loop_id_ = {};
    }
}

void SSHClient::retire() {
    {
        std::lock_guard lk(mu_);
        retired_ = true;
        room_.notify_all();
    }
    close();
    std::shared_ptr<SshConnection> conn;
    std::shared_ptr<SshChannel> channel;
    {
        std::lock_guard lk(mu_);
        // Released after the lock: the last reference closes them.
        conn = std::exchange(client_, nullptr);
        channel = std::exchange(channel_, nullptr);
        message_ = kClosedText;
        drop_input_locked();
    }
}

void SSHClient::drop_input_locked() {
    shellCacheAuto_.clear();
    shellCacheHuman_.clear();
    pendingAuto_.clear();
    pendingHuman_.clear();
    typed_bytes_ = 0;
    room_.notify_all();
}

std::shared_ptr<SshChannel> SSHClient::openChannel() {
    if (isChannelActive()) {
        std::lock_guard lk(mu_);
        return channel_;
    }
    // A decision under way, or one due, is about the shell that ended: left
    // in place it would answer for the new shell, or hold its input back
    // while it waited for an answer to a request that the new shell's
    // baseline listing has replaced.
    forget_decisions();
    std::shared_ptr<SshChannel> old;
    std::shared_ptr<SshConnection> conn;
    {
        std::lock_guard lk(mu_);
        old = std::exchange(channel_, nullptr);
        conn = client_;
    }
    old.reset();
    if (!conn)
        return nullptr;
    try {
        auto channel = SshChannel::open_session(conn);
        channel->request([](ssh_channel c) { return ssh_channel_request_pty_size(c, "xterm", 80, 24); },
                         "Cannot open a shell");
        channel->request(ssh_channel_request_shell, "Cannot open a shell");
        {
            std::lock_guard lk(mu_);
            channel_ = channel;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const auto prompt = get_prompt_string(*channel);
        {
            std::lock_guard lk(mu_);
            prompt_string_ = prompt;
            prompt_endchar_ = prompt ? last_character(*prompt) : std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto tty = get_tty_number(*channel);
        {
            std::lock_guard lk(mu_);
            tty_number_ = tty;
        }
        std::vector<std::string> baseline;
        if (tty)
            baseline = list_terminal(conn, *tty);
        {
            std::lock_guard lk(mu_);
            ps_list_ = std::move(baseline);
            sentChannelCloseEvent_ = false;
            channel_available_ = true;
            unsettled_ = false;
        }
        send_to_channel("\n", false);
        if (parentApi_ && startup_) {
            for (const auto& name : *startup_) {
                const auto task = parentApi_->getTaskObject(name);
                const auto commands = parentApi_->getTaskCommands(name);
                parentApi_->execTask(name, task, commands, *this, false, false);
            }
        }
        return channel;
    } catch (const std::exception& e) {
        report_failure("openChannel", hostname_, e);
        std::lock_guard lk(mu_);
        return channel_;
    }
}

bool SSHClient::isChannelActive() {
    std::shared_ptr<SshChannel> channel;
    {
        std::lock_guard lk(mu_);
        channel = channel_;
    }
    if (!channel)
        return false;
    SshConnection::Lock lk(channel->connection());
    ssh_channel c = channel->get(lk);
    return c && lk.alive() && !ssh_channel_is_closed(c) && !ssh_channel_is_eof(c);
}

bool SSHClient::isChannelIdle() {
    std::shared_ptr<SshChannel> channel;
    {
        std::lock_guard lk(mu_);
        channel = channel_;
    }
    if (!channel)
        return false;
    SshConnection::Lock lk(channel->connection());
    ssh_channel c = channel->get(lk);
    return c && ssh_channel_window_size(c) > 0 && ssh_channel_poll(c, 0) == 0;
}

std::vector<std::string> SSHClient::list_processes() {
    auto conn = client();
    if (!conn || !conn->is_alive()) {
        if (!running())
            throw std::runtime_error(kClosedText);
        reconnect();
        conn = client();
        if (!conn)
            return {};
    }
    auto tty = tty_number();
    if (!tty)
        return {};
    try {
        return list_terminal(conn, *tty);
    } catch (const std::exception& e) {
        if (!running())
            throw;
        report_failure("get_ps", hostname_, e);
        return list_processes_again();
    }
}

std::vector<std::string> SSHClient::list_processes_again() {
    if (!running())
        throw std::runtime_error(kClosedText);
    reconnect();
    auto conn = client();
    auto tty = tty_number();
    if (!conn || !tty)
        return {};
    return list_terminal(conn, *tty);
}

StatusProbe& SSHClient::status_probe(const std::shared_ptr<SshConnection>& conn) {
    if (!probe_ || probe_->connection() != conn.get())
        probe_ = std::make_unique<StatusProbe>(conn);
    return *probe_;
}

std::vector<std::string> SSHClient::list_terminal(const std::shared_ptr<SshConnection>& conn,
                                                  const std::string& tty) {
    StatusProbe& probe = status_probe(conn);
    const bool had_probe = probe.usable();
    if (auto lines = probe.list(tty))
        return std::move(*lines);
    if (had_probe && probe.gave_up())
        report_probe_gave_up();
    return get_ps(conn, tty);
}

void SSHClient::report_probe_gave_up() {
    report_failure("status probe", hostname_,
                   std::runtime_error("The status probe stopped answering: this connection lists its "
                                      "terminal with an exec request from now on"));
}

void SSHClient::updateChannelStatus(const std::string& source, const std::string& sent) {
    std::vector<std::string> lines;
    const bool quiet = quiet_for_settle();
    if (source == "recv" && tty_number())
        lines = list_processes();
    apply_status(source, sent, output_.text(), lines, quiet);
    output_.clear();
}

void SSHClient::apply_status(const std::string& source, const std::string& sent, const std::string& output,
                             const std::vector<std::string>& lines, bool quiet) {
    bool available;
    bool finished;
    {
        std::lock_guard lk(mu_);
        available = channel_available_;
        if (source == "send") {
            // The shell has not read the chunk yet: a listing now could only
            // see what ran before it. The state stands until one on its
            // answer.
            unsettled_ = tty_number_.has_value();
        } else if (tty_number_) {
            if (lines.size() > ps_list_.size()) {
                available = false;
                unsettled_ = false;
            } else if (quiet || ends_with_prompt(output, prompt_endchar_)) {
                available = true;
                unsettled_ = false;
            } else {
                unsettled_ = true;
            }
        } else if (prompt_endchar_) {
            if (!output.empty() && trim(output).ends_with(*prompt_endchar_))
                available = true;
        } else {
            available = true;
        }
        channel_available_ = available;
        finished = source == "recv" && available && !unsettled_;
    }
    if (finished)
        channelCommandFinished(output);
    if (source == "send")
        channelCommandStart(sent);
}

void SSHClient::forget_decisions() {
    decision_.reset();
    held_output_.clear();
    settle_check_ = false;
    busy_recheck_ = false;
    hold_recv_until_ = {};
    busy_listing_gap_ = kBusyListingGap;
    std::lock_guard lk(mu_);
    deciding_ = false;
    unsettled_ = false;
}

bool SSHClient::drop_recheck_on_lost_connection(bool recheck, const std::shared_ptr<SshConnection>& conn) {
    if (!recheck || (conn && conn->is_alive()))
        return false;
    // The shell ended with its connection: the close watch reports that,
    // and the next input reconnects. Only output that the shell printed
    // brings the listing's own reconnection.
    settle_check_ = false;
    busy_recheck_ = false;
    return true;
}

void SSHClient::start_decision() {
    // A listing asked for by the loop itself, on a shell that printed
    // nothing since the last one.
    const bool recheck = output_.empty();
    settle_check_ = false;
    const bool quiet = quiet_for_settle();
    std::string output = held_output_.take() + output_.take();
    const auto tty = tty_number();
    if (!tty) {
        apply_status("recv", {}, output, {}, quiet);
        return;
    }
    auto conn = client();
    if (drop_recheck_on_lost_connection(recheck, conn))
        return;
    if (conn && conn->is_alive()) {
        StatusProbe& probe = status_probe(conn);
        // Only the count matters here (apply_status), so the probe may
        // answer a busy shell without walking every process.
        switch (probe.request(*tty, ps_list().size())) {
            case StatusProbe::Progress::kDone:
                finish_decision(output, quiet, probe.take());
                return;
            case StatusProbe::Progress::kPending:
                decision_ =
                    PendingDecision{*tty, std::move(output), quiet, recheck, conn, nullptr, {}, Clock::now()};
                {
                    std::lock_guard lk(mu_);
                    deciding_ = true;
                }
                return;
            case StatusProbe::Progress::kLost:
                if (drop_recheck_on_lost_connection(recheck, conn))
                    return;
                break;  // the exec listing below fails and reconnects
            case StatusProbe::Progress::kFailed:
                report_probe_gave_up();
                break;  // the exec listing below
            case StatusProbe::Progress::kUnavailable:
                break;  // the exec listing below
        }
    }
    try {
        if (!conn || !conn->is_alive())
            throw std::runtime_error("SSH connection lost");
        auto channel = SshChannel::open_session(conn);
        const std::string command = ps_command(*tty);
        channel->request([&](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); },
                         "Cannot list processes");
        decision_ = PendingDecision{*tty, std::move(output),  quiet, recheck,
                                    conn, std::move(channel), {},    Clock::now()};
        std::lock_guard lk(mu_);
        deciding_ = true;
    } catch (const std::exception& e) {
        // The blocking listing reconnects a dead connection and tries again.
        finish_decision(output, quiet, list_processes());
    }
}

void SSHClient::decide_sent(const std::string& chunk) {
    // No listing: see apply_status. The shell's answer is decided on its
    // output, or after kSettle of quiet when it prints nothing.
    held_output_.clear();
    busy_recheck_ = false;
    last_activity_ = Clock::now();
    hold_recv_until_ = {};
    busy_listing_gap_ = kBusyListingGap;
    apply_status("send", chunk, {}, {}, false);
    std::lock_guard lk(mu_);
    settle_check_ = unsettled_;
}

void SSHClient::finish_decision(const std::string& output, bool quiet,
                                const std::vector<std::string>& lines) {
    apply_status("recv", {}, output, lines, quiet);
    bool available;
    bool unsettled;
    {
        std::lock_guard lk(mu_);
        available = channel_available_;
        unsettled = unsettled_;
    }
    if (unsettled) {
        held_output_.append(output);
        settle_check_ = true;
    }
    // Found busy: what runs may end without a word from the shell (a
    // process that outlived an interrupted command, a job left in the
    // background, a short-lived helper of sudo listed as it exited while
    // the shell waits at a prompt of another user), so no output would
    // bring the next decision.
    busy_recheck_ = !available && !unsettled;
    // Only output that follows output already found busy (or not yet
    // settled) is held back: the echo of a command just sent is decided at
    // once.
    if (!available || unsettled) {
        hold_recv_until_ = Clock::now() + busy_listing_gap_;
        busy_listing_gap_ = std::min<Clock::duration>(2 * busy_listing_gap_, kMaxBusyListingGap);
    } else {
        hold_recv_until_ = {};
        busy_listing_gap_ = kBusyListingGap;
    }
}

bool SSHClient::advance_decision() {
    PendingDecision& d = *decision_;
    if (!d.listing_channel) {
        StatusProbe& probe = status_probe(d.conn);
        const auto progress = probe.poll();
        if (progress == StatusProbe::Progress::kPending)
            return false;
        PendingDecision finished = std::move(d);
        decision_.reset();
        {
            std::lock_guard lk(mu_);
            deciding_ = false;
        }
        if (progress == StatusProbe::Progress::kDone) {
            finish_decision(finished.output, finished.quiet, probe.take());
            return true;
        }
        if (!running())
            throw std::runtime_error(kClosedText);
        if (progress == StatusProbe::Progress::kLost &&
            drop_recheck_on_lost_connection(finished.recheck, finished.conn))
            return true;
        if (progress == StatusProbe::Progress::kFailed)
            report_probe_gave_up();
        // The exec listing from now on: it lists afresh.
        finish_decision(finished.output, finished.quiet, list_processes());
        return true;
    }
    bool got = false;
    bool done = false;
    bool failed = false;
    {
        SshConnection::Lock lk(*d.conn);
        ssh_channel c = d.listing_channel->get(lk);
        if (!c) {
            failed = true;
        } else {
            std::array<char, 4096> buf;
            int n;
            while ((n = ssh_channel_read_nonblocking(c, buf.data(), buf.size(), 0)) > 0) {
                d.listing.append(buf.data(), static_cast<std::size_t>(n));
                got = true;
            }
            while (ssh_channel_read_nonblocking(c, buf.data(), buf.size(), 1) > 0)
                got = true;
            // A listing beyond the bound is no terminal's: the fallback's
            // own bound then answers.
            if (d.listing.size() > kMaxAnswerBytes)
                failed = true;
            else if (ssh_channel_is_eof(c) || ssh_channel_is_closed(c))
                done = ssh_channel_poll(c, 0) <= 0 && ssh_channel_poll(c, 1) <= 0;
            else if (!lk.alive())
                failed = true;
        }
    }
    if (got)
        d.last_output = Clock::now();
    if (!done && !failed && Clock::now() - d.last_output > std::chrono::seconds(15))
        failed = true;
    if (!done && !failed)
        return got;
    PendingDecision finished = std::move(d);
    decision_.reset();
    {
        std::lock_guard lk(mu_);
        deciding_ = false;
    }
    finished.listing_channel.reset();
    std::vector<std::string> lines;
    if (done) {
        lines = parse_ps_listing(finished.listing, finished.tty);
    } else {
        if (!running())
            throw std::runtime_error(kClosedText);
        if (drop_recheck_on_lost_connection(finished.recheck, finished.conn))
            return true;
        report_failure("get_ps", hostname_, std::runtime_error("the process listing failed"));
        lines = list_processes_again();
    }
    finish_decision(finished.output, finished.quiet, lines);
    return true;
}

std::size_t SSHClient::queued_typed_bytes() {
    std::lock_guard lk(mu_);
    return typed_bytes_;
}

bool SSHClient::areAllTasksDone() {
    {
        std::lock_guard lk(mu_);
        if (!shellCacheAuto_.empty() || !shellCacheHuman_.empty() || !pendingAuto_.empty() ||
            !pendingHuman_.empty() || !channel_available_ || sending_ || deciding_ || unsettled_)
            return false;
    }
    return isChannelIdle();
}

void SSHClient::onChannelString(const std::string& text) {
    onChannelData(text);
}

void SSHClient::onChannelData(std::string_view) {}

void SSHClient::onChannelBatch(std::string_view batch, std::span<const std::size_t> sizes) {
    for (const std::size_t size : sizes) {
        onChannelData(batch.substr(0, size));
        batch.remove_prefix(size);
    }
}

void SSHClient::onChannelClose() {
    std::lock_guard lk(mu_);
    sentChannelCloseEvent_ = true;
}

void SSHClient::channelCommandStart(const std::string&) {}

void SSHClient::channelCommandFinished(const std::string&) {}

void SSHClient::mainloop() {
    std::shared_ptr<SshConnection> watched;
    bool busy = true;
    for (;;) {
        std::shared_ptr<SshConnection> conn;
        std::uint64_t epoch;
        {
            std::lock_guard lk(mu_);
            if (!running_ || (!client_ && !channel_))
                break;
            conn = client_;
            epoch = epoch_;
        }
        if (conn != watched) {
            if (watched)
                watched->set_reader({}, nullptr);
            if (conn)
                conn->set_reader(std::this_thread::get_id(), wake_);
            watched = conn;
            busy = true;
        }
        if (!busy) {
            // A listing under way is polled like the shell: its output may
            // have been moved into libssh's buffer by our own reads.
            auto deadline = decision_ ? Clock::now() + std::chrono::milliseconds(10)
                                      : std::min(last_traffic_ + kKeepAlive, Clock::now() + kIdleRecheck);
            if (!decision_ && output_.has_line_break() && hold_recv_until_ > Clock::now())
                deadline = std::min(deadline, hold_recv_until_);
            if (!decision_ && settle_check_)
                deadline = std::min(deadline, last_activity_ + kSettle);
            if (!decision_ && busy_recheck_)
                deadline = std::min(deadline, busy_recheck_due());
            wait_for_activity(conn, deadline);
        } else if (received_in_pass_ >= kBulkRead && received_in_pass_ < kFullRead) {
            // Queued input and close() still wake us at once.
            wait_for_activity(nullptr, Clock::now() + kBulkPause);
        }
        try {
            busy = run_pass(epoch);
        } catch (const std::exception& e) {
            // A pass cut short by close or reconnect is no failure.
            if (running())
                report_failure("mainloop", hostname_, e);
            busy = false;
        }
        if (conn && Clock::now() - last_traffic_ >= kKeepAlive) {
            SshConnection::Lock lk(*conn);
            if (lk.alive())
                ssh_send_ignore(lk.session(), "");
            last_traffic_ = Clock::now();
        }
    }
    if (watched)
        watched->set_reader({}, nullptr);
    // The probe goes with the loop that drives it (its channel went with
    // the connection when close() disconnected it).
    probe_.reset();
    {
        std::lock_guard lk(mu_);
        loop_active_ = false;
    }
    loop_stopped_.notify_all();
}

void SSHClient::wait_for_activity(const std::shared_ptr<SshConnection>& conn, Clock::time_point deadline) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    fds[count++] = {wake_->fd(), POLLIN, 0};
    const int socket = conn ? conn->reader_fd() : -1;
    if (socket >= 0)
        fds[count++] = {socket, POLLIN, 0};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
    ::poll(fds.data(), count, static_cast<int>(std::max<long long>(wait, 0)));
    // Only when signalled: a pass costs no extra system call otherwise, and
    // a signal left undrained makes the next wait return at once.
    if (fds[0].revents & POLLIN)
        wake_->drain();
}

bool SSHClient::prompt_is_back() {
    // A command that printed nothing ends with only the prompt, which has no
    // line break: without a decision here the shell would stay busy (and a
    // task's next command unsent) until some later output brought one. Only
    // a busy or unsettled tracked shell needs it, and only output ending
    // like the prompt.
    std::lock_guard lk(mu_);
    return (!channel_available_ || unsettled_) && tty_number_ &&
           ends_with_prompt(output_.text(), prompt_endchar_);
}

bool SSHClient::recv_decision_due() {
    if (settle_check_ && quiet_for_settle())
        return true;
    if (busy_recheck_ && Clock::now() >= busy_recheck_due())
        return true;
    if (output_.empty())
        return false;
    if (prompt_is_back())
        return true;
    if (!output_.has_line_break())
        return false;
    return Clock::now() >= hold_recv_until_;
}

bool SSHClient::run_pass(std::uint64_t epoch) {
    auto stale = [&] {
        std::lock_guard lk(mu_);
        return epoch_ != epoch;
    };
    std::shared_ptr<SshChannel> channel;
    {
        std::lock_guard lk(mu_);
        channel = channel_;
    }
    bool busy = false;
    received_in_pass_ = 0;
    if (channel)
        busy = receive(channel);
    if (decision_) {
        busy = advance_decision() || busy;
        if (stale())
            return true;
    }
    if (channel && !decision_ && recv_decision_due()) {
        start_decision();
        busy = true;
        if (stale())
            return true;
    }
    busy = send_queued(epoch) || busy;
    if (stale())
        return true;
    {
        std::lock_guard lk(mu_);
        channel = channel_;
    }
    if (!channel)
        return busy;
    busy = watch_close(channel, epoch) || busy;
    if (stale())
        return true;
    // The probe first: looking at it may move the shell's output into
    // libssh's buffer, which the look at the shell below then finds.
    if (!busy && decision_ && !decision_->listing_channel && probe_)
        busy = probe_->has_buffered_answer();
    if (!busy) {
        // Our own libssh calls in this pass may have moved output, or the
        // shell's end, into libssh's buffer after we last looked; then the
        // socket will not wake us for it.
        bool close_pending;
        {
            std::lock_guard lk(mu_);
            close_pending = !sentChannelCloseEvent_;
        }
        SshConnection::Lock lk(channel->connection());
        ssh_channel c = channel->get(lk);
        if (c) {
            const int ready = ssh_channel_poll(c, 0);
            busy = ready > 0 || (close_pending && (ready == SSH_EOF || ssh_channel_is_closed(c)));
        }
    }
    return busy;
}

bool SSHClient::receive(const std::shared_ptr<SshChannel>& channel) {
    std::size_t total = 0;
    bool more = true;
    while (more && total < kMaxReadPerPass) {
        // A batch is read first and handed to the hooks afterwards, chunk by
        // chunk and back to back (or, by a terminal, in one go): the stream's
        // writer, woken by the first chunk, then finds most of the batch
        // queued and sends it in few frames. The chunks are the same as when
        // handed over one by one.
        std::array<char, kBatchSize> batch;
        std::array<std::size_t, kBatchSize / kReadSize> sizes;
        std::size_t count = 0;
        std::size_t filled = 0;
        {
            SshConnection::Lock lk(channel->connection());
            ssh_channel c = channel->get(lk);
            while (c && count < sizes.size()) {
                const int n = ssh_channel_read_nonblocking(c, batch.data() + filled, kReadSize, 0);
                if (n <= 0) {
                    more = false;
                    break;
                }
                sizes[count++] = static_cast<std::size_t>(n);
                filled += static_cast<std::size_t>(n);
            }
            more = more && c;
        }
        if (count == 0)
            break;
        total += filled;
        last_traffic_ = Clock::now();
        last_activity_ = last_traffic_;
        onChannelBatch(std::string_view(batch.data(), filled), std::span(sizes.data(), count));
        const char* next = batch.data();
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view bytes(next, sizes[i]);
            next += sizes[i];
            if (is_valid_utf8(bytes))
                output_.append(bytes);
        }
    }
    received_in_pass_ = total;
    return total > 0;
}

std::size_t SSHClient::write_some(const std::shared_ptr<SshChannel>& channel, std::string& pending) {
    if (pending.empty())
        return 0;
    int written;
    {
        SshConnection::Lock lk(channel->connection());
        ssh_channel c = channel->get(lk);
        if (!c)
            return 0;
        // Never more than the window takes: a blocking write would wait
        // under the lock for the peer to read.
        const auto size = std::min<std::size_t>(pending.size(), ssh_channel_window_size(c));
        if (size == 0)
            return 0;
        written = ssh_channel_write(c, pending.data(), static_cast<uint32_t>(size));
    }
    if (written <= 0)
        return 0;
    pending.erase(0, static_cast<std::size_t>(written));
    last_traffic_ = Clock::now();
    return static_cast<std::size_t>(written);
}

bool SSHClient::send_queued(std::uint64_t epoch) {
    {
        std::lock_guard lk(mu_);
        if (shellCacheAuto_.empty() && shellCacheHuman_.empty() && pendingAuto_.empty() &&
            pendingHuman_.empty())
            return false;
    }
    bool busy = false;
    if (!isChannelActive()) {
        std::shared_ptr<SshChannel> ended;
        {
            std::lock_guard lk(mu_);
            if (!sentChannelCloseEvent_)
                ended = channel_;
        }
        // A shell that ended on its own is reported, after its last output,
        // before another opens: input queued as it ended (the line feed
        // queued at its opening, say) would otherwise replace it unannounced.
        if (ended && watch_close(ended, epoch))
            return true;
        busy = openChannel() != nullptr;
        std::lock_guard lk(mu_);
        if (epoch_ != epoch)
            return true;
    }
    std::shared_ptr<SshChannel> channel;
    {
        std::lock_guard lk(mu_);
        channel = channel_;
    }
    if (!channel)
        return busy;

    // System input: one chunk, only while the shell waits with nothing
    // unread. A chunk whose start went out is finished first.
    std::string data;
    std::string chunk;
    bool wants_auto;
    {
        std::lock_guard lk(mu_);
        data.swap(pendingAuto_);
        wants_auto =
            data.empty() && !decision_ && channel_available_ && !unsettled_ && !shellCacheAuto_.empty();
        sending_ = !data.empty();
    }
    if (wants_auto && isChannelIdle()) {
        std::lock_guard lk(mu_);
        if (!shellCacheAuto_.empty()) {
            chunk = std::move(shellCacheAuto_.front());
            shellCacheAuto_.pop_front();
            data = chunk;
            sending_ = true;
        }
    }
    busy = write_some(channel, data) > 0 || busy;
    {
        std::lock_guard lk(mu_);
        pendingAuto_ = std::move(data);
    }
    if (!chunk.empty()) {
        busy = true;
        output_.clear();
        if (has_line_break(chunk))
            decide_sent(chunk);
    }
    {
        std::lock_guard lk(mu_);
        sending_ = false;
        if (epoch_ != epoch)
            return true;
        // Typed input goes out whatever the shell is doing.
        data.swap(pendingHuman_);
        chunk.clear();
        if (data.empty() && !shellCacheHuman_.empty()) {
            chunk = std::move(shellCacheHuman_.front());
            shellCacheHuman_.pop_front();
            data = chunk;
        }
        sending_ = !data.empty();
    }
    const std::size_t typed = write_some(channel, data);
    busy = typed > 0 || busy;
    {
        std::lock_guard lk(mu_);
        pendingHuman_ = std::move(data);
        sending_ = false;
        if (typed > 0 && epoch_ == epoch) {
            typed_bytes_ -= std::min(typed, typed_bytes_);
            room_.notify_all();
        }
    }
    if (!chunk.empty()) {
        busy = true;
        output_.clear();
    }
    return busy;
}

bool SSHClient::watch_close(const std::shared_ptr<SshChannel>& channel, std::uint64_t epoch) {
    {
        std::lock_guard lk(mu_);
        if (sentChannelCloseEvent_)
            return false;
    }
    bool ended;
    {
        SshConnection::Lock lk(channel->connection());
        ssh_channel c = channel->get(lk);
        if (!c) {
            ended = true;
        } else {
            const int ready = ssh_channel_poll(c, 0);
            if (ready > 0)
                return true;  // output first; the end is seen in a later pass
            ended = ready == SSH_EOF || ready == SSH_ERROR || ssh_channel_is_closed(c) || !lk.alive();
        }
    }
    if (!ended)
        return false;
    {
        // A channel closed by close() or reconnect() has not ended on its own.
        std::lock_guard lk(mu_);
        if (epoch_ != epoch)
            return true;
        // Marked here, not only by the hook: an override that skipped the
        // base hook would otherwise see the end again on every pass.
        sentChannelCloseEvent_ = true;
    }
    onChannelClose();
    return true;
}

std::optional<std::string> SSHClient::execute_command(const std::string& command) {
    std::shared_ptr<SshConnection> conn;
    {
        // A reconnection under way (the read loop's own, say) settles first.
        std::unique_lock lk(mu_);
        const auto me = std::this_thread::get_id();
        if (reconnecting_thread_ != me && loop_id_ != me)
            reconnect_done_.wait(lk, [&] { return !reconnecting_; });
        conn = client_;
    }
    if (!conn)
        return std::nullopt;
    if (!conn->is_alive()) {
        reconnect();
        conn = client();
        if (!conn)
            throw std::runtime_error(message());
    }
    const ExecOutput result = run_exec(conn, command, std::nullopt);
    std::string text = result.out.empty() ? result.err : result.out;
    std::lock_guard lk(mu_);
    command_result_ = text;
    return text;
}

std::string SSHClient::get_command_result() {
    std::lock_guard lk(mu_);
    return command_result_;
}

void SSHClient::send_to_channel(const std::string& data, bool human) {
    if (!is_transport_alive()) {
        // A login the server refused is not tried again on its own: each
        // keystroke in the tab would be another wrong password, and a
        // server's lockout would come that much sooner. Opening the tab or
        // connection again makes a new client that tries once more.
        {
            std::lock_guard lk(mu_);
            if (login_refused_)
                return;
        }
        reconnect();
    }
    {
        std::unique_lock lk(mu_);
        if (retired_)
            return;
        if (human) {
            // Waits for room, except on the loop's own thread (a hook), which
            // alone makes room.
            const auto me = std::this_thread::get_id();
            const std::uint64_t epoch = epoch_;
            if (loop_id_ != me && reconnecting_thread_ != me)
                room_.wait(lk, [&] { return typed_bytes_ < kMaxTypedBytes || retired_ || epoch_ != epoch; });
            if (retired_ || epoch_ != epoch)
                return;
            typed_bytes_ += data.size();
        }
        (human ? shellCacheHuman_ : shellCacheAuto_).push_back(data);
    }
    wake_->notify();
}

void SSHClient::resizeChannel(int width, int height) {
    if (!isChannelActive())
        return;
    std::shared_ptr<SshChannel> channel;
    {
        std::lock_guard lk(mu_);
        channel = channel_;
    }
    if (!channel)
        return;
    SshConnection::Lock lk(channel->connection());
    if (ssh_channel c = channel->get(lk))
        ssh_channel_change_pty_size(c, width, height);
}

std::shared_ptr<SshConnection> SSHClient::client() {
    std::lock_guard lk(mu_);
    return client_;
}

bool SSHClient::is_transport_alive() {
    auto conn = client();
    return conn && conn->is_alive();
}

std::string SSHClient::message() {
    std::lock_guard lk(mu_);
    return message_;
}

bool SSHClient::running() {
    std::lock_guard lk(mu_);
    return running_;
}

std::optional<std::string> SSHClient::prompt_string() {
    std::lock_guard lk(mu_);
    return prompt_string_;
}

std::optional<std::string> SSHClient::prompt_endchar() {
    std::lock_guard lk(mu_);
    return prompt_endchar_;
}

std::optional<std::string> SSHClient::tty_number() {
    std::lock_guard lk(mu_);
    return tty_number_;
}

std::vector<std::string> SSHClient::ps_list() {
    std::lock_guard lk(mu_);
    return ps_list_;
}

bool SSHClient::channel_available() {
    std::lock_guard lk(mu_);
    return channel_available_;
}

std::optional<std::string> SSHClient::dockerCommandPrefix() {
    std::lock_guard lk(mu_);
    return dockerCommandPrefix_;
}

std::optional<std::string> SSHClient::dockerComposePrefix() {
    std::lock_guard lk(mu_);
    return dockerComposePrefix_;
}

void SSHClient::setDockerPrefixes(std::optional<std::string> command, std::optional<std::string> compose) {
    std::lock_guard lk(mu_);
    dockerCommandPrefix_ = std::move(command);
    dockerComposePrefix_ = std::move(compose);
}

void SSHClient::setDockerCommandPrefix(std::optional<std::string> prefix) {
    std::lock_guard lk(mu_);
    dockerCommandPrefix_ = std::move(prefix);
}

void SSHClient::setDockerComposePrefix(std::optional<std::string> prefix) {
    std::lock_guard lk(mu_);
    dockerComposePrefix_ = std::move(prefix);
}

}  // namespace tarvex
