#include "sshutils/status_probe.h"

#include "sshutils/remote_exec.h"
#include "sshutils/shell_text.h"

#include <array>
#include <atomic>
#include <cstdlib>

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kAnswerTimeout{15};
// list() may run beside a read loop on the same connection that moves the
// answer into libssh's buffers: the socket then never turns readable for it,
// and only the step bounds how late the answer is seen.
constexpr std::chrono::milliseconds kPollStep{1};
constexpr std::string_view kGreeting = "tarvex-probe ";

// Greets with its pid, then answers each request line, a terminal name (pts/3)
// and optionally a count, with lines shaped like `ps -ef` output (user, pid,
// ppid, C, STIME, TTY, TIME, command line last) for processes whose
// controlling terminal (the tty_nr field of /proc/<pid>/stat) is the device
// /dev/<tty>, then an empty line. Like the exec listing it leaves out lines of
// grep. Only the stat file of most processes is read, through raw file
// descriptors (perl's buffered handles cost three more system calls each). No
// single quote inside: the program travels single-quoted.
//
// Without a count the answer lists every such process: a walk over all of
// /proc, whose cost grows with the server's process count (60 ms for 5,000).
// With a count, the caller only needs to know whether more than that many
// lines would be counted (lines not ending in " sudo", " su", " sh" or
// " bash", as parse_ps_listing counts them): the probe first looks at the
// terminal's session leader (the shell, remembered from the last walk and
// checked by its start time), the foreground process group of the terminal
// (the tpgid field of the leader's stat) and the shell's children, a few
// files whatever the process count. When those alone hold more counted lines
// than the count, they are the answer: every line is a process on the
// terminal now, so the full listing would hold at least as many and the
// decision is the same. Otherwise (a shell at its prompt, or a leader not
// known yet) the answer is the full walk.
constexpr const char* kProgram = R"PERL(
$| = 1;
use POSIX ();
my $me = $$;
opendir(P, "/proc") && -r "/proc/self/stat" or exit 3;
closedir P;
print "tarvex-probe $me\n";
my (%u, %lead);
# The command name, then the stat fields from the state on: [2] ppid,
# [3] pgrp, [4] session, [5] tty_nr, [6] tpgid, [20] starttime.
sub fields {
    my $d = POSIX::open("/proc/$_[0]/stat", 0);
    return unless defined $d;
    my $s = "";
    POSIX::read($d, $s, 4096);
    POSIX::close($d);
    my $e = rindex($s, ")");
    my $b = index($s, "(");
    return if $e < 0 || $b < 0;
    return (substr($s, $b + 1, $e - $b - 1), split(" ", substr($s, $e + 1)));
}
sub line {
    my ($p, $t, $v) = @_;
    my $c = "";
    if (open(my $f, "<", "/proc/$p/cmdline")) { local $/; $c = <$f> // ""; close $f; }
    $c =~ s/\0+\z//;
    $c =~ tr/\0/ /;
    $c =~ tr/\x01-\x1f\x7f/?/;
    $c = "[" . $v->[0] . "]" if $c eq "";
    return if $c =~ /grep/;
    my $i = (stat "/proc/$p")[4];
    return unless defined $i;
    $u{$i} //= getpwuid($i) // $i;
    return "$u{$i} $p $v->[2] 0 00:00 $t 00:00:00 $c\n";
}
sub fast {
    my ($t, $w, $n) = @_;
    my $l = $lead{$t} or return;
    my ($sp, $st) = @$l;
    my @v = fields($sp);
    return unless @v > 20 && $v[5] == $w && $v[4] == $sp && $v[20] == $st;
    my @c = ($sp);
    push @c, $v[6] if $v[6] > 0 && $v[6] != $v[3];
    if (open(my $f, "<", "/proc/$sp/task/$sp/children")) { local $/; push @c, split(" ", <$f> // ""); close $f; }
    my ($o, $k, %seen) = ("", 0);
    for my $p (@c) {
        next if $seen{$p}++ || $p == $me;
        my @x = $p == $sp ? @v : fields($p);
        next unless @x > 5 && $x[5] == $w;
        my $s = line($p, $t, \@x) // next;
        next if $s =~ / (?:sudo|su|sh|bash)\s*\z/;
        $o .= $s;
        $k++;
    }
    return $k > $n ? $o : undef;
}
while (defined(my $q = <STDIN>)) {
    chomp $q;
    my ($t, $n) = split " ", $q;
    $t //= "";
    my $w = $t =~ m{^[\w/.-]+\z} ? (stat "/dev/$t")[6] : undef;
    if (!defined $w || $w == 0) { print "\n"; next; }
    if (defined $n && $n =~ /^\d+\z/) {
        my $o = fast($t, $w, $n);
        if (defined $o) { print $o, "\n"; next; }
    }
    my $o = "";
    delete $lead{$t};
    opendir(P, "/proc") or exit 3;
    for my $p (readdir P) {
        next if $p !~ /^\d+\z/ || $p == $me;
        my @v = fields($p);
        next unless @v > 20 && $v[5] == $w;
        $lead{$t} = [$p, $v[20]] if $v[4] == $p;
        my $s = line($p, $t, \@v) // next;
        $o .= $s;
    }
    closedir P;
    print $o, "\n";
}
)PERL";

std::atomic<std::chrono::milliseconds::rep>& answer_timeout_ms() {
    static std::atomic<std::chrono::milliseconds::rep> ms{
        std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerTimeout).count()};
    return ms;
}

std::atomic<bool>& exec_listing_forced() {
    static std::atomic<bool> forced{[] {
        const char* value = std::getenv("TARVEX_STATUS_PROBE");
        return value && std::string_view(value) == "exec";
    }()};
    return forced;
}

}  // namespace

void StatusProbe::force_exec_listing(bool on) {
    exec_listing_forced() = on;
}

void StatusProbe::set_answer_timeout(std::chrono::milliseconds limit) {
    answer_timeout_ms() = limit.count();
}

StatusProbe::StatusProbe(std::shared_ptr<SshConnection> conn)
    : conn_(std::move(conn)), unusable_(exec_listing_forced()) {}

StatusProbe::~StatusProbe() {
    close_channel();
}

void StatusProbe::close_channel() {
    // Freed under the connection's lock by SshChannel (or already freed by a
    // disconnect).
    channel_.reset();
    stage_ = Stage::kClosed;
    remote_pid_ = 0;
    in_.clear();
}

bool StatusProbe::start() {
    close_channel();
    last_progress_ = Clock::now();
    if (!conn_->is_alive())
        return false;
    try {
        auto channel = SshChannel::open_session(conn_);
        const std::string command = "exec perl -e " + shell_quote(kProgram);
        channel->request([&](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); },
                         "Cannot start the status probe");
        channel_ = std::move(channel);
    } catch (const std::exception&) {
        return false;
    }
    stage_ = Stage::kGreeting;
    last_progress_ = Clock::now();
    return true;
}

StatusProbe::Progress StatusProbe::request(const std::string& tty, std::optional<std::size_t> more_than) {
    if (unusable_)
        return Progress::kUnavailable;
    tty_ = tty;
    more_than_ = more_than;
    answer_.clear();
    answered_ = false;
    retried_ = false;
    last_progress_ = Clock::now();
    // A request left unanswered (its decision dropped) would answer this one.
    if (stage_ == Stage::kAsked)
        close_channel();
    return ask();
}

StatusProbe::Progress StatusProbe::ask() {
    if (stage_ == Stage::kClosed && !start())
        return retry_or_fail();
    if (stage_ == Stage::kReady && !write_request())
        return retry_or_fail();
    return poll();
}

bool StatusProbe::write_request() {
    const std::string line = tty_ + (more_than_ ? " " + std::to_string(*more_than_) : std::string()) + "\n";
    SshConnection::Lock lk(*conn_);
    ssh_channel c = channel_ ? channel_->get(lk) : nullptr;
    if (!c || !lk.alive())
        return false;
    // Never more than the window takes: a blocking write would wait under
    // the lock. A window this small only means the probe stopped reading.
    if (ssh_channel_window_size(c) < line.size())
        return false;
    if (ssh_channel_write(c, line.data(), static_cast<uint32_t>(line.size())) !=
        static_cast<int>(line.size()))
        return false;
    stage_ = Stage::kAsked;
    last_progress_ = Clock::now();
    return true;
}

bool StatusProbe::step() {
    bool got = false;
    {
        SshConnection::Lock lk(*conn_);
        ssh_channel c = channel_ ? channel_->get(lk) : nullptr;
        if (!c || !lk.alive())
            return false;
        std::array<char, 16384> buf;
        int n;
        while ((n = ssh_channel_read_nonblocking(c, buf.data(), buf.size(), 0)) > 0) {
            in_.append(buf.data(), static_cast<std::size_t>(n));
            got = true;
        }
        // More than any listing: the probe is not what it should be.
        if (in_.size() > kMaxAnswerBytes)
            return false;
        // Warnings (a locale perl does not know, say) are of no interest.
        while (ssh_channel_read_nonblocking(c, buf.data(), buf.size(), 1) > 0) {
        }
        if (!got && (n < 0 || ssh_channel_is_eof(c) || ssh_channel_is_closed(c)))
            return false;
    }
    if (got)
        last_progress_ = Clock::now();
    if (stage_ == Stage::kGreeting) {
        const auto at = in_.find(kGreeting);
        const auto end = at == std::string::npos ? at : in_.find('\n', at);
        if (end == std::string::npos)
            return true;
        remote_pid_ = std::strtol(in_.c_str() + at + kGreeting.size(), nullptr, 10);
        // Anything a login script printed before the greeting goes too.
        in_.erase(0, end + 1);
        stage_ = Stage::kReady;
        ever_ready_ = true;
        if (!tty_.empty() && !answered_ && !write_request())
            return false;
    }
    if (stage_ == Stage::kAsked) {
        // The answer ends with an empty line; a process line never is one.
        const auto end = in_.starts_with('\n') ? 0 : in_.find("\n\n");
        if (end != std::string::npos) {
            const std::size_t cut = end == 0 ? 1 : end + 2;
            answer_ = in_.substr(0, cut);
            answered_ = true;
            in_.erase(0, cut);
            stage_ = Stage::kReady;
        }
    }
    return true;
}

StatusProbe::Progress StatusProbe::retry_or_fail() {
    close_channel();
    // A dead connection ends every channel on it: that says nothing about
    // the probe, and another try could only fail the same way.
    if (!conn_->is_alive())
        return Progress::kLost;
    if (!ever_ready_) {
        // It never started here: a missing prerequisite, for good.
        unusable_ = true;
        return Progress::kUnavailable;
    }
    if (retried_) {
        unusable_ = true;
        gave_up_ = true;
        return Progress::kFailed;
    }
    retried_ = true;
    return ask();
}

StatusProbe::Progress StatusProbe::poll() {
    if (unusable_)
        return Progress::kUnavailable;
    if (answered_)
        return Progress::kDone;
    if (stage_ == Stage::kClosed || !step())
        return retry_or_fail();
    if (answered_)
        return Progress::kDone;
    if (Clock::now() - last_progress_ > std::chrono::milliseconds(answer_timeout_ms().load()))
        return retry_or_fail();
    return Progress::kPending;
}

std::vector<std::string> StatusProbe::take() {
    std::vector<std::string> lines = parse_ps_listing(answer_, tty_);
    answer_.clear();
    answered_ = false;
    tty_.clear();
    more_than_.reset();
    return lines;
}

bool StatusProbe::has_buffered_answer() {
    if (stage_ != Stage::kGreeting && stage_ != Stage::kAsked)
        return false;
    SshConnection::Lock lk(*conn_);
    ssh_channel c = channel_ ? channel_->get(lk) : nullptr;
    return c && ssh_channel_poll(c, 0) != 0;
}

std::optional<std::vector<std::string>> StatusProbe::list(const std::string& tty,
                                                          std::optional<std::size_t> more_than) {
    for (Progress p = request(tty, more_than);; p = poll()) {
        switch (p) {
            case Progress::kDone:
                return take();
            case Progress::kUnavailable:
            case Progress::kFailed:
            case Progress::kLost:
                return std::nullopt;
            case Progress::kPending:
                conn_->wait_readable(kPollStep);
                break;
        }
    }
}

}  // namespace tarvex
