#pragma once

#include "sshutils/answer_limit.h"
#include "sshutils/ssh_channel.h"
#include "sshutils/ssh_connection.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// Commands run as exec requests beside the interactive shell, and the probes
// that find a new shell's prompt and terminal. Any thread; each call holds the
// connection's lock only for single libssh calls and waits outside it.

struct ExecOutput {
    std::string out;  // standard output, as bytes
    std::string err;  // standard error, as bytes
    // The command's exit status, or -1 when it was not asked for or the
    // server did not report one.
    int exit_status = -1;
};

// Runs `command` in an exec request (no pseudo-terminal) and reads both
// streams to their end. With `idle_timeout`, gives up when no output arrives
// for that long. With `want_exit_status`, also waits (briefly) for the
// server to close the channel, which brings the exit status. Throws
// std::runtime_error for a failed request, a lost connection, the time-out or
// output beyond kMaxAnswerBytes (kAnswerTooLargeText; the channel is closed).
ExecOutput run_exec(const std::shared_ptr<SshConnection>& conn, const std::string& command,
                    std::optional<std::chrono::milliseconds> idle_timeout, bool want_exit_status = false);

// The process lines of a terminal: "ps -ef | grep -w <tty> | grep -v grep" (as
// a whole word, so that pts/3 does not also count the processes of pts/30) with a
// 15 s read time-out, empty lines dropped and so are lines of shells and user
// switches started on top of the login shell (ending in " sudo", " sudo su",
// " su", " sh" or " bash"). Throws as run_exec.
//
// Only lines whose terminal column is `tty` are kept. grep also matches the
// name in a command line, and the sshd process serving the terminal is named
// "sshd: user@pts/3": every exec request beside the shell (this listing's
// own, a command, an SFTP session) forks a copy of it for a moment, and the
// old connection that last used the same terminal name may still be exiting.
// Counted, they made a waiting shell look busy, or made the baseline one too
// big so that a running command looked like a waiting shell.
std::vector<std::string> get_ps(const std::shared_ptr<SshConnection>& conn, const std::string& tty);
// The two halves of get_ps, for callers that run the request themselves.
std::string ps_command(const std::string& tty);
std::vector<std::string> parse_ps_listing(std::string_view listing, std::string_view tty);

// Everything a shell prints until it has been quiet for 0.1 s, waiting at most
// `first_wait` for the first byte (and reading at most 5 s in all).
std::string read_until_quiet(SshChannel& channel, std::chrono::milliseconds first_wait);

// The prompt of a new shell (escape sequences removed, trimmed, last line).
std::optional<std::string> get_prompt_string(SshChannel& channel);

// Sends "tty" and reads the terminal name (pts/3) from the answer.
std::optional<std::string> get_tty_number(SshChannel& channel);

}  // namespace tarvex
