#include "forced_command.h"
#include "recording_client.h"
#include "sshutils/remote_exec.h"
#include "sshutils/ssh_connect.h"
#include "sshutils/status_probe.h"
#include "support/sshd_fixture.h"
#include "support/sudo_rules.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

namespace tarvex {
namespace {

using test::RecordingClient;
using test::wait_until;

std::shared_ptr<RecordingClient> connect_to(const test::SshdFixture& sshd) {
    auto client = SSHClient::create<RecordingClient>(create_ssh_string(sshd.host(), sshd.user(), sshd.port()),
                                                     sshd.password(), std::nullopt, std::nullopt,
                                                     std::string("server-1"));
    EXPECT_TRUE(client->running()) << client->message();
    return client;
}

std::vector<std::string> starts(RecordingClient& c) {
    std::vector<std::string> out;
    for (const auto& e : c.events())
        if (e.kind == "start")
            out.push_back(e.text);
    return out;
}

// The pid column of process lines shaped like `ps -ef` output, of the lines
// whose terminal column is `tty` when one is given.
std::set<std::string> pids(const std::vector<std::string>& lines, const std::string& tty = {}) {
    std::set<std::string> out;
    static const std::regex columns(R"(^\S+\s+(\d+)\s+\d+\s+\S+\s+\S+\s+(\S+)\s)");
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, columns) && (tty.empty() || m[2] == tty))
            out.insert(m[1]);
    }
    return out;
}

// The pid of the shell's status probe on the server, asked through the shell
// (the probe and the shell are children of the same sshd process); empty
// when no answer came.
std::string probe_pid(RecordingClient& c) {
    c.send_to_channel("echo PROBE-$(pgrep -P $PPID -f '[t]arvex-probe')-END\n", false);
    const std::regex answer(R"(PROBE-(\d+)-END)");
    std::smatch m;
    std::string out;
    if (!wait_until([&] {
            out = c.output();
            return std::regex_search(out, m, answer) && c.areAllTasksDone();
        }))
        return {};
    return m[1];
}

// Bytes that the process `pid` on this machine has yet to read from its
// standard input (a request waiting for a stopped probe); -1 when that cannot
// be told.
int unread_input(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    int n = -1;
    if (::ioctl(fd, FIONREAD, &n) != 0)
        n = -1;
    ::close(fd);
    return n;
}

// Every status decision of a shell either through the status probe or, with
// the probe switched off, through the exec listing: both must behave alike.
class StatusDecisions : public ::testing::TestWithParam<bool> {
  protected:
    static void SetUpTestSuite() { sshd_ = new test::SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }
    void SetUp() override { StatusProbe::force_exec_listing(GetParam()); }
    void TearDown() override { StatusProbe::force_exec_listing(false); }

    static test::SshdFixture* sshd_;
    test::TempHome home_;
};

test::SshdFixture* StatusDecisions::sshd_ = nullptr;

TEST_P(StatusDecisions, ManyShortCommandsRunInOrderWithTheirEndReports) {
    auto c = connect_to(*sshd_);
    std::vector<std::string> cmds;
    for (int i = 0; i < 30; ++i)
        cmds.push_back("echo step-" + std::to_string(i) + "-$((" + std::to_string(i) + "*3))\n");
    for (const auto& cmd : cmds)
        c->send_to_channel(cmd, false);
    ASSERT_TRUE(wait_until([&] { return c->output_has("step-29-87") && c->areAllTasksDone(); }));
    std::vector<std::string> expected{"\n"};
    expected.insert(expected.end(), cmds.begin(), cmds.end());
    EXPECT_EQ(starts(*c), expected);
    // Each command went out after the previous one's output, and every
    // command's output reached a finished report.
    const std::string out = c->output();
    std::size_t at = 0;
    for (int i = 0; i < 30; ++i) {
        const std::string want = "step-" + std::to_string(i) + "-" + std::to_string(i * 3);
        at = out.find(want, at);
        ASSERT_NE(at, std::string::npos) << want;
    }
    std::string reported;
    for (const auto& e : c->events())
        if (e.kind == "finished")
            reported += e.text;
    EXPECT_NE(reported.find("step-29-87"), std::string::npos) << reported;
}

TEST_P(StatusDecisions, TwoStepsOnTwoShellsFollowEachOther) {
    // A pipeline's steps: the second shell's task starts once the first
    // shell has run all of its own and is found waiting.
    auto first = connect_to(*sshd_);
    auto second = connect_to(*sshd_);
    for (const char* cmd : {"echo one-$((1+1))\n", "sleep 0.3\n", "echo two-$((2+2))\n"})
        first->send_to_channel(cmd, false);
    ASSERT_TRUE(wait_until([&] { return first->output_has("two-4") && first->areAllTasksDone(); }));
    for (const char* cmd : {"echo three-$((3+3))\n", "echo four-$((4+4))\n"})
        second->send_to_channel(cmd, false);
    ASSERT_TRUE(wait_until([&] { return second->output_has("four-8") && second->areAllTasksDone(); }));
    EXPECT_EQ(starts(*first).size(), 4u);
    EXPECT_EQ(starts(*second).size(), 3u);
    EXPECT_FALSE(second->output_has("two-4"));
}

TEST_P(StatusDecisions, SubShellsLeaveTheShellIdleAndALongCommandKeepsItBusy) {
    auto c = connect_to(*sshd_);
    for (const std::string shell : {"bash", "sh"}) {
        SCOPED_TRACE(shell);
        c->send_to_channel(shell + "\n", false);
        c->send_to_channel("echo inside-" + shell + "-$((1+2))\n", false);
        ASSERT_TRUE(
            wait_until([&] { return c->output_has("inside-" + shell + "-3") && c->areAllTasksDone(); }));
        c->send_to_channel("exit\n", false);
        ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    }
    c->send_to_channel("sleep 300\n", false);
    c->send_to_channel("echo after-sleep-$((5+5))\n", false);
    ASSERT_TRUE(wait_until([&] { return !c->channel_available(); }));
    // Typed output makes decisions while the command runs; each finds it busy.
    c->send_to_channel("typed line\n");
    ASSERT_TRUE(wait_until([&] { return c->output_has("typed line"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(c->output_has("after-sleep-10"));
    EXPECT_FALSE(c->areAllTasksDone());
    c->send_to_channel("\x03");
    EXPECT_TRUE(wait_until([&] { return c->output_has("after-sleep-10") && c->areAllTasksDone(); }));
    EXPECT_EQ(c->closes(), 0);
}

TEST_P(StatusDecisions, SudoSuLeavesTheShellIdleAtTheRootPrompt) {
    if (!test::SudoRules::available())
        GTEST_SKIP() << "sudo is not installed (scripts/install-test-deps)";
    test::SudoRules rules(sshd_->user() + " ALL=(root) NOPASSWD: /usr/bin/su\n");
    auto c = connect_to(*sshd_);
    // sudo, su and root's shell are not counted; root's prompt ends in "#".
    c->send_to_channel("sudo su\n", false);
    c->send_to_channel("echo root-$(id -u)-$((2+3))\n", false);
    ASSERT_TRUE(wait_until([&] { return c->output_has("root-0-5") && c->areAllTasksDone(); })) << c->output();
    c->send_to_channel("exit\n", false);
    c->send_to_channel("echo back-$(id -un)\n", false);
    ASSERT_TRUE(wait_until([&] { return c->output_has("back-" + sshd_->user()) && c->areAllTasksDone(); }))
        << c->output();
    EXPECT_EQ(starts(*c).size(), 5u);
    EXPECT_EQ(c->closes(), 0);
}

INSTANTIATE_TEST_SUITE_P(ProbeAndExec, StatusDecisions, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ExecListing" : "Probe"; });

class StatusProbeFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new test::SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    static test::SshdFixture* sshd_;
    test::TempHome home_;
};

test::SshdFixture* StatusProbeFixture::sshd_ = nullptr;

TEST_F(StatusProbeFixture, ListsTheProcessesOnTheTerminalButNotItself) {
    auto c = connect_to(*sshd_);
    ASSERT_TRUE(c->tty_number());
    const std::string tty = *c->tty_number();
    c->send_to_channel("sleep 300 | cat\n", false);
    ASSERT_TRUE(wait_until([&] { return !c->channel_available(); }));
    auto conn = c->client();
    ASSERT_TRUE(conn);
    StatusProbe probe(conn);
    const auto listed = probe.list(tty);
    ASSERT_TRUE(listed);
    // The exec listing's lines on that terminal; it also catches the sshd
    // process serving it by name.
    EXPECT_EQ(pids(*listed), pids(get_ps(conn, tty), tty));
    EXPECT_EQ(listed->size(), c->ps_list().size() + 2) << listed->size();
    ASSERT_EQ(pids(*listed).size(), listed->size());
    ASSERT_NE(probe.remote_pid(), 0);
    EXPECT_FALSE(pids(*listed).contains(std::to_string(probe.remote_pid())));
    // A name that is no terminal lists nothing, and the probe goes on.
    EXPECT_EQ(probe.list("pts/999999"), std::vector<std::string>{});
    EXPECT_EQ(probe.list("no such; terminal"), std::vector<std::string>{});
    EXPECT_EQ(pids(*probe.list(tty)), pids(*listed));
    c->send_to_channel("\x03");
    EXPECT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
}

TEST_F(StatusProbeFixture, ACountedRequestDecidesAsTheFullListing) {
    // Asked only whether more lines than the baseline would be counted, the
    // probe may answer from the shell, its foreground group and its children
    // alone: whatever runs on the terminal, the decision is the full
    // listing's, and every line it gives is one of the full listing's.
    struct Case {
        const char* name;
        std::string command;  // typed; leaves the shell in the state to decide on
        bool busy;
        std::string ready;  // printed once an idle state is reached
    };
    const Case cases[] = {
        {"at the prompt", "", false, ""},
        {"a command in the foreground", "sleep 300", true, ""},
        {"a pipeline", "sleep 300 | cat", true, ""},
        {"a job in the background", "sleep 300 &", true, ""},
        {"a sub-shell at its prompt", "bash\necho sub-$((6*7))", false, "sub-42"},
        {"a command in a sub-shell", "bash -c 'sleep 300; :'", true, ""},
        {"a process left when its parent ended", "sh -c '(sleep 300 &)'", true, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A shell of its own: nothing that an earlier case left on a
        // terminal, or typed to undo it, can run beside the listings.
        auto c = connect_to(*sshd_);
        ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
        const std::string tty = *c->tty_number();
        const std::size_t baseline = c->ps_list().size();
        StatusProbe probe(c->client());
        const auto busy = [&] { return probe.list(tty)->size() > baseline; };
        if (!k.command.empty())
            c->send_to_channel(k.command + "\n");
        if (!k.ready.empty()) {
            ASSERT_TRUE(wait_until([&] { return c->output_has(k.ready); }));
        }
        ASSERT_TRUE(wait_until([&] { return busy() == k.busy; }));
        const auto counted = probe.list(tty, baseline);
        const auto full = probe.list(tty);
        ASSERT_TRUE(counted && full);
        EXPECT_EQ(counted->size() > baseline, k.busy) << counted->size() << " lines";
        const auto all = pids(*full);
        for (const auto& pid : pids(*counted))
            EXPECT_TRUE(all.contains(pid)) << pid;
        // Outside the terminal, so that nothing new runs on it.
        c->execute_command("pkill -t " + tty + " -x sleep");
    }
}

TEST_F(StatusProbeFixture, AProbeKilledOnTheServerIsReplaced) {
    auto c = connect_to(*sshd_);
    ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    const std::string pid = probe_pid(*c);
    ASSERT_FALSE(pid.empty()) << c->output();
    c->execute_command("kill " + pid);
    for (int i = 0; i < 3; ++i)
        c->send_to_channel("echo after-kill-" + std::to_string(i) + "-$((7*" + std::to_string(i + 1) + "))\n",
                           false);
    ASSERT_TRUE(wait_until([&] { return c->output_has("after-kill-2-21") && c->areAllTasksDone(); }));
    EXPECT_TRUE(c->running());
    const auto now = c->execute_command("pgrep -P $PPID -f '[t]arvex-probe' || true");
    ASSERT_TRUE(now);
    // A new probe runs in its place.
    EXPECT_EQ(now->find(pid), std::string::npos) << *now;
    EXPECT_TRUE(std::regex_search(*now, std::regex(R"(\d+)"))) << *now;
}

TEST_F(StatusProbeFixture, AProbeThatStopsAnsweringLeavesTheConnectionOnTheExecListing) {
    // The probe is stopped on the server, and every probe started after it
    // never greets: the connection goes on with the exec listing, says so in
    // the log, and keeps its shell.
    struct Timeout {
        Timeout() { StatusProbe::set_answer_timeout(std::chrono::seconds(1)); }
        ~Timeout() { StatusProbe::set_answer_timeout(std::chrono::seconds(15)); }
    } short_timeout;
    test::SshdFixture server;
    const std::string flag = "/tmp/tx-hanging-probes-" + std::to_string(::getpid());
    auto c = test::connect_with_forced_command<RecordingClient>(
        server,
        "case \\\"$SSH_ORIGINAL_COMMAND\\\" in *tarvex-probe*) [ -e " + flag +
            " ] && exec cat >/dev/null;; '') exec bash -l;; esac; exec sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"");
    ASSERT_TRUE(c->running()) << c->message();
    const std::string pid = probe_pid(*c);
    ASSERT_FALSE(pid.empty()) << c->output();
    const auto conn = c->client();
    c->execute_command("touch " + flag + " && kill -STOP " + pid);
    ::testing::internal::CaptureStderr();
    c->send_to_channel("sleep 0.5\n", false);
    c->send_to_channel("echo exec-listing-$((6*7))\n", false);
    const bool done = wait_until([&] { return c->output_has("exec-listing-42") && c->areAllTasksDone(); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    c->execute_command("kill -KILL " + pid + "; rm -f " + flag);
    EXPECT_TRUE(done) << c->output();
    EXPECT_NE(log.find("The status probe stopped answering"), std::string::npos) << log;
    EXPECT_EQ(c->client(), conn);
    EXPECT_EQ(c->closes(), 0);
    EXPECT_EQ(starts(*c).size(), 4u);
}

// The probe is stopped on the server while it has a request to answer: what
// ends the shell then must not count against the probe nor leave the request
// behind for the next shell.
class StoppedProbe {
  public:
    // Found through an exec request, which the same sshd process serves:
    // the shell may be busy.
    StoppedProbe(RecordingClient& c, std::chrono::seconds answer_timeout) {
        StatusProbe::set_answer_timeout(answer_timeout);
        const auto found = c.execute_command("pgrep -P $PPID -f '[t]arvex-probe'");
        std::smatch m;
        if (found && std::regex_match(*found, m, std::regex(R"((\d+)\n?)"))) {
            pid_ = m[1];
            c.execute_command("kill -STOP " + pid_);
        }
    }
    ~StoppedProbe() {
        StatusProbe::set_answer_timeout(std::chrono::seconds(15));
        if (!pid_.empty())
            ::kill(std::stoi(pid_), SIGKILL);
    }
    const std::string& pid() const { return pid_; }

  private:
    std::string pid_;
};

TEST_F(StatusProbeFixture, AConnectionKilledWhileTheProbeListsEndsTheShellAndTheNextInputReopens) {
    // A shell found busy is listed again while it prints nothing; the
    // connection dies while such a listing waits for the stopped probe.
    auto c = connect_to(*sshd_);
    c->send_to_channel("sleep 300\n", false);
    ASSERT_TRUE(wait_until([&] { return !c->channel_available(); }));
    StoppedProbe stopped(*c, std::chrono::seconds(15));
    ASSERT_FALSE(stopped.pid().empty());
    ASSERT_TRUE(wait_until([&] { return unread_input(stopped.pid()) > 0; })) << unread_input(stopped.pid());
    const auto old = c->client();
    ::testing::internal::CaptureStderr();
    ASSERT_GT(sshd_->kill_connections(), 0);
    ASSERT_TRUE(wait_until([&] { return !c->is_transport_alive(); }));
    const bool ended = wait_until([&] { return c->closes() == 1; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_EQ(log.find("stopped answering"), std::string::npos) << log;
    c->send_to_channel("echo back-$((3*3))\n");
    EXPECT_NE(c->client(), old);
    EXPECT_TRUE(wait_until([&] { return c->output_has("back-9") && c->areAllTasksDone(); })) << c->output();
    EXPECT_EQ(c->closes(), 1);
}

TEST_F(StatusProbeFixture, AShellThatEndsWhileTheProbeListsLeavesTheNextShellNothingToWaitFor) {
    auto c = connect_to(*sshd_);
    ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    // Short enough that a request left waiting would give up (and say so)
    // well within the waits below.
    StoppedProbe stopped(*c, std::chrono::seconds(3));
    ASSERT_FALSE(stopped.pid().empty()) << c->output();
    ::testing::internal::CaptureStderr();
    // The echo of the typed exit asks the stopped probe; then the shell ends.
    c->send_to_channel("exit\n");
    const bool ended = wait_until([&] { return c->closes() == 1; });
    const int waiting = unread_input(stopped.pid());
    c->send_to_channel("echo reopened-$((2*21))\n", false);
    const bool reopened = wait_until([&] { return c->output_has("reopened-42") && c->areAllTasksDone(); });
    // A new shell is decided on by a working probe, not the exec listing.
    c->send_to_channel("sleep 0.5\n", false);
    c->send_to_channel("echo probe-again-$((6*7))\n", false);
    const bool decided = wait_until([&] { return c->output_has("probe-again-42") && c->areAllTasksDone(); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_GT(waiting, 0);
    EXPECT_TRUE(reopened) << c->output();
    EXPECT_TRUE(decided) << c->output();
    EXPECT_EQ(log.find("stopped answering"), std::string::npos) << log;
    const auto now = c->execute_command("pgrep -f '[t]arvex-probe' | grep -vx " + stopped.pid() + " || true");
    ASSERT_TRUE(now);
    EXPECT_TRUE(std::regex_search(*now, std::regex(R"(\d+)"))) << *now;
}

TEST_F(StatusProbeFixture, AServerWithoutPerlUsesTheExecListing) {
    test::SshdFixture server;
    // Commands that need perl fail as on a server without it; everything else
    // runs.
    auto c = test::connect_with_forced_command<RecordingClient>(
        server,
        "case \\\"$SSH_ORIGINAL_COMMAND\\\" in *perl*) echo 'perl: not found' >&2; exit 127;; "
        "'') exec bash -l;; esac; exec sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"");
    ASSERT_TRUE(c->running()) << c->message();
    ASSERT_TRUE(c->tty_number());
    EXPECT_FALSE(c->ps_list().empty());
    c->send_to_channel("sleep 1\n", false);
    c->send_to_channel("echo fallback-$((6*7))\n", false);
    ASSERT_TRUE(wait_until([&] { return !c->channel_available(); }));
    EXPECT_TRUE(wait_until([&] { return c->output_has("fallback-42") && c->areAllTasksDone(); }));
    EXPECT_EQ(starts(*c).size(), 3u);
}

}  // namespace
}  // namespace tarvex
