#include "sshutils/remote_exec.h"

#include "sshutils/shell_text.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollStep{10};
constexpr std::chrono::milliseconds kProbeWait{5000};
constexpr std::chrono::seconds kListingTimeout{15};

// How long the end of output may come before the channel's close.
constexpr std::chrono::seconds kExitStatusWait{2};

const std::string kConnectionLost = "SSH connection lost";

// The sixth white-space separated field: the terminal column of `ps -ef`
// (UID PID PPID C STIME TTY TIME CMD).
std::string_view terminal_column(std::string_view line) {
    // In "root 812 1 0 10:02 pts/3 00:00:00 vim", fields 0 to 4 are skipped and field 5 gives
    // "pts/3". A line with fewer than six fields gives an empty view.
    std::size_t at = 0;
    for (int field = 0;; ++field) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            return {};
        const auto end = std::min(line.find_first_of(" \t", at), line.size());
        if (field == 5)
            return line.substr(at, end - at);
        at = end;
    }
}

}  // namespace

ExecOutput run_exec(const std::shared_ptr<SshConnection>& conn, const std::string& command,
                    std::optional<std::chrono::milliseconds> idle_timeout, bool want_exit_status) {
    auto channel = SshChannel::open_session(conn);
    channel->request([&](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); },
                     "Cannot run the command");
    ExecOutput result;
    std::array<char, 16384> buf;
    auto last_output = Clock::now();
    std::optional<Clock::time_point> close_deadline;
    for (;;) {
        bool got = false;
        bool done = false;
        {
            SshConnection::Lock lk(*conn);
            ssh_channel c = channel->get(lk);
            if (!c)
                throw std::runtime_error(kConnectionLost);
            for (int stream = 0; stream < 2; ++stream) {
                std::string& into = stream == 0 ? result.out : result.err;
                int n;
                while ((n = ssh_channel_read_nonblocking(c, buf.data(), buf.size(), stream)) > 0) {
                    if (result.out.size() + result.err.size() + static_cast<std::size_t>(n) > kMaxAnswerBytes)
                        throw std::runtime_error(kAnswerTooLargeText);  // the channel closes on the way out
                    into.append(buf.data(), static_cast<std::size_t>(n));
                    got = true;
                }
            }
            if (ssh_channel_is_eof(c) || ssh_channel_is_closed(c)) {
                done = ssh_channel_poll(c, 0) <= 0 && ssh_channel_poll(c, 1) <= 0;
                if (done && want_exit_status) {
                    // The exit status comes with the close that follows the
                    // end of output; once the channel is closed, libssh
                    // answers from what it has received without waiting.
                    if (ssh_channel_is_closed(c)) {
                        result.exit_status = ssh_channel_get_exit_status(c);
                    } else {
                        if (!close_deadline)
                            close_deadline = Clock::now() + kExitStatusWait;
                        done = Clock::now() >= *close_deadline || !lk.alive();
                    }
                }
            } else if (!lk.alive()) {
                throw std::runtime_error(kConnectionLost);
            }
        }
        if (done)
            return result;
        if (got) {
            last_output = Clock::now();
            continue;
        }
        if (idle_timeout && Clock::now() - last_output > *idle_timeout)
            throw std::runtime_error("No output within the time-out from: " + command);
        conn->wait_readable(kPollStep);
    }
}

std::string ps_command(const std::string& tty) {
    return "ps -ef | grep -w " + shell_quote(tty) + " | grep -v grep";
}

// Keeps lines whose terminal column is exactly tty, because grep also matches the name elsewhere,
// such as in a command's arguments. Lines ending in a plain shell or su are dropped: "... 00:00:00
// bash" goes, while "... 00:00:00 -bash" stays, since the suffixes begin with a blank.
std::vector<std::string> parse_ps_listing(std::string_view listing, std::string_view tty) {
    static constexpr std::array<std::string_view, 5> ignored = {" sudo", " sudo su", " su", " sh", " bash"};
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string_view::npos)
            end = listing.size();
        const std::string_view line = listing.substr(start, end - start);
        // After the last line this is size + 1, which ends the loop; a trailing newline only adds
        // an empty line that is skipped.
        start = end + 1;
        const std::string_view trimmed = trim(line);
        if (trimmed.empty())
            continue;
        bool keep = terminal_column(trimmed) == tty;
        for (auto suffix : ignored) {
            if (trimmed.ends_with(suffix))
                keep = false;
        }
        if (keep)
            lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> get_ps(const std::shared_ptr<SshConnection>& conn, const std::string& tty) {
    return parse_ps_listing(run_exec(conn, ps_command(tty), kListingTimeout).out, tty);
}

std::string read_until_quiet(SshChannel& channel, std::chrono::milliseconds first_wait) {
    SshConnection& conn = channel.connection();
    const auto give_up = Clock::now() + first_wait;
    // Waits for the first byte.
    for (;;) {
        int ready;
        {
            SshConnection::Lock lk(conn);
            ssh_channel c = channel.get(lk);
            ready = c ? ssh_channel_poll(c, 0) : SSH_ERROR;
        }
        if (ready > 0)
            break;
        if (ready < 0 || Clock::now() >= give_up)
            return {};
        conn.wait_readable(kPollStep);
    }
    std::string text;
    std::array<char, 1024> buf;
    const auto stop = Clock::now() + kProbeWait;
    for (;;) {
        int n = 0;
        {
            SshConnection::Lock lk(conn);
            ssh_channel c = channel.get(lk);
            while (c && text.size() < kMaxAnswerBytes &&
                   (n = ssh_channel_read_nonblocking(c, buf.data(), buf.size(), 0)) > 0)
                text.append(buf.data(), static_cast<std::size_t>(n));
        }
        // A shell that prints without end has no prompt to find.
        if (n < 0 || Clock::now() >= stop || text.size() >= kMaxAnswerBytes)
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int ready;
        {
            SshConnection::Lock lk(conn);
            ssh_channel c = channel.get(lk);
            ready = c ? ssh_channel_poll(c, 0) : SSH_ERROR;
        }
        if (ready <= 0)
            return text;
    }
}

std::optional<std::string> get_prompt_string(SshChannel& channel) {
    return prompt_from_output(read_until_quiet(channel, kProbeWait));
}

std::optional<std::string> get_tty_number(SshChannel& channel) {
    {
        SshConnection::Lock lk(channel.connection());
        ssh_channel c = channel.get(lk);
        // The newline makes the shell run the command; a partial write counts as failure because
        // the shell would be left with an incomplete line.
        if (!c || ssh_channel_write(c, "tty\n", 4) != 4)
            return std::nullopt;
    }
    // A shell that is still starting (a slow login) can go quiet before it
    // has read "tty"; the answer then comes later. Reads on until it does or
    // the bound is reached.
    const auto give_up = Clock::now() + kProbeWait;
    std::string text = read_until_quiet(channel, kProbeWait);
    // "not a tty" is a final answer too, so waiting longer would gain nothing.
    while (!tty_from_output(text) && text.find("not a tty") == std::string::npos && Clock::now() < give_up) {
        // May come out as zero or less if the time runs out just after the check;
        // read_until_quiet() then polls once and returns.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
        const std::string more = read_until_quiet(channel, left);
        if (more.empty())
            break;
        text += more;
    }
    return tty_from_output(text);
}

}  // namespace tarvex
