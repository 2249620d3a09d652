#include "forced_command.h"
#include "recording_client.h"
#include "sshutils/sftp_session.h"
#include "sshutils/shell_text.h"
#include "sshutils/ssh_client_owner.h"
#include "sshutils/ssh_connect.h"
#include "stalled_peer.h"
#include "support/idle_processes.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace tarvex {
namespace {

using test::RecordingClient;
using test::wait_until;

class ShellFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new test::SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    template <class T = RecordingClient>
    std::shared_ptr<T> connect(SSHClientOwner* owner = nullptr,
                               std::optional<std::vector<std::string>> startup = std::nullopt) {
        auto client = SSHClient::create<T>(
            create_ssh_string(sshd_->host(), sshd_->user(), sshd_->port()), sshd_->password(), std::nullopt,
            std::nullopt, std::string("server-1"), owner, std::string("tab-1"), std::move(startup));
        EXPECT_TRUE(client->running()) << client->message();
        return client;
    }

    // A connected client whose shell runs `command` (by default `sleep 300`)
    // and is found busy.
    void connect_busy(std::shared_ptr<RecordingClient>& c, const std::string& command = "sleep 300") {
        c = connect();
        c->send_to_channel(command + "\n", false);
        ASSERT_TRUE(wait_until([&] { return !c->channel_available(); }));
    }

    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++n;
        return n;
    }

    // The events of kind "start", in order, as their texts.
    static std::vector<std::string> starts(RecordingClient& c) {
        std::vector<std::string> out;
        for (const auto& e : c.events())
            if (e.kind == "start")
                out.push_back(e.text);
        return out;
    }

    static test::SshdFixture* sshd_;
    test::TempHome home_;
};

test::SshdFixture* ShellFixture::sshd_ = nullptr;

TEST_F(ShellFixture, OpeningFindsPromptTerminalAndBaseline) {
    auto c = connect();
    ASSERT_TRUE(c->prompt_string());
    EXPECT_TRUE(c->prompt_string()->ends_with("$")) << *c->prompt_string();
    EXPECT_NE(c->prompt_string()->find(sshd_->user()), std::string::npos);
    EXPECT_EQ(c->prompt_endchar(), "$");
    ASSERT_TRUE(c->tty_number());
    EXPECT_TRUE(c->tty_number()->starts_with("pts/")) << *c->tty_number();
    EXPECT_FALSE(c->ps_list().empty());
    // What the probes read never reaches the hook; the first output is the
    // answer to the queued line feed.
    ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    EXPECT_EQ(starts(*c), std::vector<std::string>{"\n"});
    EXPECT_EQ(c->output().find("/dev/pts"), std::string::npos) << c->output();
    EXPECT_TRUE(c->channel_available());
}

TEST_F(ShellFixture, RootStylePromptEndsWithHash) {
    test::SshdFixture server;
    // Logins with the Ed25519 key get a shell whose prompt ends in "#"; exec
    // requests still run their command.
    auto c = test::connect_with_forced_command<RecordingClient>(
        server,
        "if [ -n \\\"$SSH_ORIGINAL_COMMAND\\\" ]; then exec sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"; "
        "else PS1='root@db1:~# ' exec bash --norc -i; fi");
    ASSERT_TRUE(c->running()) << c->message();
    EXPECT_EQ(c->prompt_string(), "root@db1:~#");
    EXPECT_EQ(c->prompt_endchar(), "#");
    c->send_to_channel("echo hash-$((6*7))\n", false);
    EXPECT_TRUE(wait_until([&] { return c->output_has("hash-42"); }));
}

TEST_F(ShellFixture, SystemCommandsGoOutOneAtATime) {
    auto c = connect();
    const std::vector<std::string> cmds = {"sleep 1; echo first-$((1+1))\n", "echo second-$((2+2))\n",
                                           "echo third-$((3+3))\n"};
    for (const auto& cmd : cmds)
        c->send_to_channel(cmd, false);
    ASSERT_TRUE(wait_until([&] { return c->output_has("third-6") && c->areAllTasksDone(); }));
    EXPECT_EQ(starts(*c), (std::vector<std::string>{"\n", cmds[0], cmds[1], cmds[2]}));
    // Each command went out only once the previous one's output was there
    // and the shell was found waiting again.
    const auto events = c->events();
    const std::string out = c->output();
    const char* previous_output[] = {nullptr, "first-2", "second-4", "third-6"};
    for (std::size_t i = 1; i < cmds.size(); ++i) {
        auto start = std::find_if(events.begin(), events.end(),
                                  [&](const auto& e) { return e.kind == "start" && e.text == cmds[i]; });
        ASSERT_NE(start, events.end());
        const auto shown = out.find(previous_output[i]);
        ASSERT_NE(shown, std::string::npos);
        EXPECT_GT(start->output_size, shown) << cmds[i];
        const bool finished_between = std::any_of(events.begin(), start, [&](const auto& e) {
            return e.kind == "finished" && e.output_size > shown;
        });
        EXPECT_TRUE(finished_between) << cmds[i];
    }
}

TEST_F(ShellFixture, SilentCommandFreesTheShellWhenThePromptReturns) {
    // A command that prints nothing leaves only the prompt, which has no line
    // break; the next queued command must still go out once it is back.
    auto c = connect();
    c->send_to_channel("sleep 1\n", false);
    c->send_to_channel("echo after-$((6*7))\n", false);
    EXPECT_TRUE(wait_until([&] { return c->output_has("after-42") && c->areAllTasksDone(); }));
}

TEST_F(ShellFixture, ACommandTheShellStartsLateStillKeepsItBusy) {
    // Between the echo of a command and the start of its process nothing
    // extra runs on the terminal, so a listing then cannot tell it from a
    // command that has ended. A DEBUG trap that waits 0.2 s in a builtin
    // before every command widens that moment (as slow pre-command hooks do).
    auto c = connect();
    ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    c->send_to_channel(
        "f=$(mktemp -u) && mkfifo \"$f\" && exec 9<>\"$f\" && rm \"$f\"; trap 'read -t 0.2 -u 9' DEBUG; "
        "echo trap-$((2*3))\n");
    ASSERT_TRUE(wait_until([&] { return c->output_has("trap-6") && c->areAllTasksDone(); }));
    c->send_to_channel("sleep 300\n", false);
    c->send_to_channel("echo after-$((6*7))\n", false);
    ASSERT_TRUE(wait_until([&] { return !c->channel_available(); })) << c->output();
    EXPECT_EQ(starts(*c).back(), "sleep 300\n");
    EXPECT_FALSE(c->areAllTasksDone());
    c->send_to_channel("\x03");
    EXPECT_TRUE(wait_until([&] { return c->output_has("after-42") && c->areAllTasksDone(); }));
    EXPECT_EQ(starts(*c).back(), "echo after-$((6*7))\n");
}

TEST_F(ShellFixture, TypedInputGoesOutWhileACommandRuns) {
    auto c = connect();
    c->send_to_channel("head -n1\n", false);
    c->send_to_channel("echo after-$((5*5))\n", false);
    ASSERT_TRUE(wait_until([&] { return !starts(*c).empty() && starts(*c).back() == "head -n1\n"; }));
    ASSERT_TRUE(wait_until([&] { return !c->channel_available(); }));
    EXPECT_FALSE(c->areAllTasksDone());
    c->send_to_channel("typed-answer\n");
    ASSERT_TRUE(wait_until([&] { return c->output_has("after-25"); }));
    const std::string out = c->output();
    EXPECT_EQ(count(out, "typed-answer"), 2u) << out;  // the echo and head's copy
    EXPECT_LT(out.rfind("typed-answer"), out.find("after-25"));
}

TEST_F(ShellFixture, SubShellsDoNotCountAsBusy) {
    auto c = connect();
    for (const std::string shell : {"bash", "sh"}) {
        SCOPED_TRACE(shell);
        c->send_to_channel(shell + "\n");
        c->send_to_channel("echo inside-" + shell + "-$((1+2))\n", false);
        EXPECT_TRUE(wait_until([&] { return c->output_has("inside-" + shell + "-3"); }));
        EXPECT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
        c->send_to_channel("exit\n");
        EXPECT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    }
    EXPECT_EQ(c->closes(), 0);
}

TEST_F(ShellFixture, BackgroundJobKeepsTheShellBusy) {
    auto c = connect();
    c->send_to_channel("sleep 300 &\n", false);
    c->send_to_channel("echo after-job-$((4+4))\n", false);
    ASSERT_TRUE(wait_until([&] { return c->output_has("[1] "); }));
    ASSERT_TRUE(wait_until([&] { return !c->channel_available(); }));
    // Typed input still goes out; the queued system command waits.
    c->send_to_channel("echo typed-$((9+9))\n");
    ASSERT_TRUE(wait_until([&] { return c->output_has("typed-18"); }));
    EXPECT_FALSE(c->output_has("after-job-8"));
    EXPECT_FALSE(c->areAllTasksDone());
    c->send_to_channel("kill %1; wait\n");
    EXPECT_TRUE(wait_until([&] { return c->output_has("after-job-8") && c->areAllTasksDone(); }));
}

TEST_F(ShellFixture, AProcessLeftOnTheTerminalAtThePromptFreesTheShellWhenItEnds) {
    // The prompt is back while a process still runs on the terminal: the
    // shell stays busy, and when that process ends the shell prints nothing,
    // so no output brings the decision that frees it. Each process waits
    // for a flag file that the test creates.
    struct Case {
        const char* name;
        std::string command;
        bool interrupt;  // a streaming command stopped with ^C leaves it
    };
    static int serial = 0;
    const std::string flag = "/tmp/tarvex-left-" + std::to_string(::getpid()) + "-";
    const std::string wait_for = "until [ -e " + flag + "%N ]; do sleep 0.1; done";
    const Case cases[] = {
        {"job left in the background", "(" + wait_for + ") &", false},
        {"child that ignores the interrupt",
         "sh -c '(trap \"\" INT; " + wait_for + ") & while :; do echo tick; sleep 0.1; done'", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string n = std::to_string(serial++);
        std::string command = k.command;
        command.replace(command.find("%N"), 2, n);
        auto c = connect();
        c->send_to_channel(command + "\n", false);
        c->send_to_channel("echo after-" + n + "-$((8*8))\n", false);
        ASSERT_TRUE(wait_until([&] { return !c->channel_available(); })) << c->output();
        if (k.interrupt) {
            ASSERT_TRUE(wait_until([&] { return count(c->output(), "tick") >= 2; })) << c->output();
            c->send_to_channel("\x03");
        }
        ASSERT_TRUE(wait_until([&] {
            // The prompt after the job's number, or after the echo of ^C.
            const std::string out(trim(remove_ansi_color_codes(c->output())));
            const auto mark = out.rfind(k.interrupt ? "^C" : "[1] ");
            return mark != std::string::npos && out.ends_with('$') &&
                   out.find('\n', mark) != std::string::npos;
        })) << c->output();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_FALSE(c->output_has("after-" + n + "-64"));
        EXPECT_FALSE(c->areAllTasksDone());
        c->execute_command("touch " + flag + n);
        EXPECT_TRUE(wait_until([&] { return c->output_has("after-" + n + "-64") && c->areAllTasksDone(); }))
            << c->output();
        c->execute_command("rm -f " + flag + n);
    }
}

TEST_F(ShellFixture, ExitRunsTheCloseHookOnceAndTypingReopens) {
    auto c = connect();
    ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    c->send_to_channel("exit\n");
    ASSERT_TRUE(wait_until([&] { return c->closes() == 1; }));
    EXPECT_FALSE(c->isChannelActive());
    c->resizeChannel(100, 30);  // no shell: nothing happens
    c->send_to_channel("echo reopened-$((2*21))\n");
    ASSERT_TRUE(wait_until([&] { return c->output_has("reopened-42"); }));
    EXPECT_TRUE(c->isChannelActive());
    EXPECT_TRUE(c->tty_number());
    EXPECT_EQ(c->closes(), 1);
    // The new shell is tracked like the first one.
    c->send_to_channel("exit\n");
    EXPECT_TRUE(wait_until([&] { return c->closes() == 2; }));
}

TEST_F(ShellFixture, OutputReachesTheHookInChunksOfAtMost1024Bytes) {
    auto c = connect();
    ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    c->send_to_channel("head -c 3000 /dev/zero | tr '\\000' Q; echo\n", false);
    ASSERT_TRUE(wait_until([&] { return count(c->output(), "Q") >= 3001 && c->areAllTasksDone(); }));
    EXPECT_EQ(count(c->output(), "Q"), 3001u);  // the command's echo holds one
    const auto sizes = c->chunk_sizes();
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 1024u);
}

TEST_F(ShellFixture, ResizeChangesTheTerminalSize) {
    auto c = connect();
    c->resizeChannel(101, 37);
    c->send_to_channel("stty size\n", false);
    EXPECT_TRUE(wait_until([&] { return c->output_has("37 101"); }));
}

TEST_F(ShellFixture, ExecuteCommandFallsBackToStandardError) {
    auto c = connect();
    EXPECT_EQ(c->execute_command("echo out; echo err >&2"), "out\n");
    EXPECT_EQ(c->execute_command("echo only-err >&2"), "only-err\n");
    EXPECT_EQ(c->get_command_result(), "only-err\n");
    EXPECT_EQ(c->execute_command("true"), "");
    // Large output on both streams at once does not stall either.
    const auto big = c->execute_command("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 200000u);
}

TEST_F(ShellFixture, KilledConnectionIsReopenedByTheNextInput) {
    std::shared_ptr<RecordingClient> c;
    ASSERT_NO_FATAL_FAILURE(connect_busy(c));
    const auto old = c->client();
    ASSERT_GT(sshd_->kill_connections(), 0);
    ASSERT_TRUE(wait_until([&] { return !c->is_transport_alive(); }));
    EXPECT_TRUE(wait_until([&] { return c->closes() == 1; }));
    c->send_to_channel("echo back-$((3*3))\n");
    EXPECT_NE(c->client(), old);
    EXPECT_TRUE(c->running());
    EXPECT_TRUE(wait_until([&] { return c->output_has("back-9"); }));
    // execute_command reopens a dead connection too.
    sshd_->kill_connections();
    ASSERT_TRUE(wait_until([&] { return !c->is_transport_alive(); }));
    EXPECT_EQ(c->execute_command("echo via-exec"), "via-exec\n");
}

// Cuts its own socket from inside the read loop when a marker arrives, so
// that the loop's next process listing fails and the loop reconnects itself.
class SelfCuttingClient : public RecordingClient {
  public:
    using RecordingClient::RecordingClient;
    void onChannelData(std::string_view bytes) override {
        RecordingClient::onChannelData(bytes);
        if (!cut_ && bytes.find("CUT-NOW") != std::string_view::npos) {
            cut_ = true;
            if (auto conn = client())
                ::shutdown(conn->fd(), SHUT_RDWR);
        }
    }

  private:
    bool cut_ = false;  // read loop only
};

TEST_F(ShellFixture, TheReadLoopReconnectsItself) {
    auto c = connect<SelfCuttingClient>();
    const auto old = c->client();
    c->send_to_channel("echo CUT-$(echo)NOW\n", false);
    ASSERT_TRUE(wait_until([&] { return c->client() && c->client() != old && c->running(); }));
    ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    c->send_to_channel("echo still-$((7*6))\n", false);
    EXPECT_TRUE(wait_until([&] { return c->output_has("still-42"); }));
}

class StartupOwner : public SSHClientOwner {
  public:
    nlohmann::ordered_json getTaskObject(const std::string& taskKey) override { return {{"name", taskKey}}; }
    std::vector<std::string> getTaskCommands(const std::string& taskKey) override {
        return {"echo startup-" + taskKey};
    }
    std::string execTask(const std::string&, const nlohmann::ordered_json&,
                         const std::vector<std::string>& cmds, SSHClient& client, bool output,
                         bool isCommandMode) override {
        EXPECT_FALSE(output);
        EXPECT_FALSE(isCommandMode);
        for (const auto& cmd : cmds)
            client.send_to_channel(cmd + "\n", false);
        return {};
    }
    void setWorkspaceWorkingChannel(const std::string&) override {}
};

TEST_F(ShellFixture, StartupTasksFollowTheLineFeedOnEveryNewShell) {
    StartupOwner owner;
    auto c = connect(&owner, std::vector<std::string>{"a", "b"});
    ASSERT_TRUE(wait_until([&] { return c->output_has("startup-b") && c->areAllTasksDone(); }));
    const std::vector<std::string> once = {"\n", "echo startup-a\n", "echo startup-b\n"};
    EXPECT_EQ(starts(*c), once);
    c->send_to_channel("exit\n");
    ASSERT_TRUE(wait_until([&] { return c->closes() == 1; }));
    c->send_to_channel("\n");
    ASSERT_TRUE(wait_until([&] { return starts(*c).size() == 6 && c->areAllTasksDone(); }));
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(starts(*c), twice);
}

TEST_F(ShellFixture, ReconnectsAndNewShellsKeepDecidingOnAServerWithFiveThousandProcesses) {
    // Each listing then walks as many processes as on a container host, and
    // the shell's end, or its connection's, tends to fall while one waits.
    test::IdleProcesses crowd(5000);
    StartupOwner owner;
    auto c = connect(&owner, std::vector<std::string>{"a"});
    ::testing::internal::CaptureStderr();
    const auto run = [&] {
        c->send_to_channel("sleep 300\n", false);
        ASSERT_TRUE(wait_until([&] { return !c->channel_available(); }));
        ASSERT_GT(sshd_->kill_connections(), 0);
        ASSERT_TRUE(wait_until([&] { return c->closes() == 1; }));
        c->send_to_channel("echo back-$((3*3))\n");
        ASSERT_TRUE(wait_until([&] { return c->output_has("back-9") && c->areAllTasksDone(); }));
        c->send_to_channel("exit\n");
        ASSERT_TRUE(wait_until([&] { return c->closes() == 2; }));
        c->send_to_channel("echo again-$((4*4))\n", false);
        ASSERT_TRUE(wait_until([&] { return c->output_has("again-16") && c->areAllTasksDone(); }));
    };
    run();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("stopped answering"), std::string::npos) << log;
    // Every shell ran its start-up task: the first, the reconnected one and
    // the one after the exit.
    EXPECT_EQ(count(c->output(), "startup-a"), 6u) << c->output();  // each echoed and printed
}

TEST_F(ShellFixture, CloseStopsEverythingAndKeepsNoThread) {
    std::shared_ptr<RecordingClient> c;
    ASSERT_NO_FATAL_FAILURE(connect_busy(c));
    c->close();
    EXPECT_FALSE(c->running());
    EXPECT_FALSE(c->is_transport_alive());
    EXPECT_FALSE(c->tty_number());
    EXPECT_EQ(c->closes(), 0);
    // A closed client connects again on input.
    c->send_to_channel("echo after-close-$((1+1))\n");
    EXPECT_TRUE(c->running());
    EXPECT_TRUE(wait_until([&] { return c->output_has("after-close-2"); }));
}

TEST_F(ShellFixture, RetiredClientNeverConnectsAgain) {
    std::shared_ptr<RecordingClient> c;
    ASSERT_NO_FATAL_FAILURE(connect_busy(c));
    c->retire();
    EXPECT_FALSE(c->running());
    EXPECT_EQ(c->client(), nullptr);
    // Unlike a plainly closed client, input, a command or an explicit
    // reconnect on another thread's behalf leave it closed.
    c->send_to_channel("echo after-retire-$((1+1))\n");
    EXPECT_EQ(c->execute_command("echo via-exec"), std::nullopt);
    c->reconnect();
    EXPECT_FALSE(c->running());
    EXPECT_EQ(c->client(), nullptr);
    EXPECT_EQ(c->message(), "SSH connection closed");
    EXPECT_FALSE(c->areAllTasksDone());
}

TEST_F(ShellFixture, TwentyClientsTypeRunAndReconnectAtOnce) {
    constexpr int kClients = 20;
    std::vector<std::shared_ptr<RecordingClient>> clients(kClients);
    {
        std::vector<std::thread> openers;
        for (int i = 0; i < kClients; ++i)
            openers.emplace_back([&, i] { clients[i] = connect(); });
        for (auto& t : openers)
            t.join();
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < kClients; ++i) {
        auto c = clients[i];
        workers.emplace_back([c, i] {
            for (int k = 0; k < 10; ++k)
                c->send_to_channel("echo typed-" + std::to_string(i) + "-" + std::to_string(k) + "\n",
                                   k % 2 == 0);
        });
        workers.emplace_back([c] {
            for (int k = 0; k < 5; ++k) {
                try {
                    c->execute_command("echo exec");
                } catch (const std::runtime_error&) {
                    // The connection was replaced under the command.
                }
                c->areAllTasksDone();
            }
        });
        workers.emplace_back([c, i] {
            if (i % 2 == 0)
                c->reconnect();
            c->resizeChannel(90, 30);
            c->close();
            c->send_to_channel("\n");
        });
    }
    for (auto& t : workers)
        t.join();
    for (int i = 0; i < kClients; ++i) {
        auto& c = clients[i];
        EXPECT_TRUE(c->running()) << c->message();
        c->send_to_channel("echo final-" + std::to_string(i) + "-$((i=1))\n", false);
    }
    for (int i = 0; i < kClients; ++i) {
        auto& c = clients[i];
        EXPECT_TRUE(wait_until([&] { return c->output_has("final-" + std::to_string(i) + "-1"); }))
            << i << " tty " << c->tty_number().value_or("-") << " prompt " << c->prompt_string().value_or("-")
            << " available " << c->channel_available() << " ps " << c->ps_list().size() << " output "
            << c->output();
    }
    clients.clear();
}

TEST_F(ShellFixture, StoppedSftpServerHoldsUpNeitherTypingNorRetire) {
    auto c = connect();
    ASSERT_TRUE(wait_until([&] { return c->areAllTasksDone(); }));
    auto session = std::make_unique<SftpSession>(c->client());
    const auto server = test::find_descendant(sshd_->pid(), "sftp-server");
    ASSERT_TRUE(server);
    ASSERT_EQ(::kill(*server, SIGSTOP), 0);
    const auto resume = [&] { ::kill(*server, SIGCONT); };
    // Continued however the test ends.
    std::shared_ptr<void> continued(nullptr, [&](void*) { resume(); });

    std::promise<std::string> stat_result;
    auto stat_done = stat_result.get_future();
    std::thread stat_thread([&] {
        try {
            session->stat("/");
            stat_result.set_value("answered");
        } catch (const std::exception& e) {
            stat_result.set_value(e.what());
        }
    });
    // Lets the request go out; the checks below hold either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    EXPECT_TRUE(test::ends_within([&] { c->send_to_channel("echo typed-$((3+4))\n"); }, resume));
    EXPECT_TRUE(wait_until([&] { return c->output_has("typed-7"); }));
    EXPECT_TRUE(test::ends_within([&] { c->retire(); }, resume));
    // The stat waits outside the lock and sees the connection go.
    const bool stat_ended = stat_done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!stat_ended)
        resume();
    stat_thread.join();
    EXPECT_TRUE(stat_ended);
    EXPECT_EQ(stat_done.get(), "SSH connection lost");
}

// Typed input into a program that reads nothing: 8 MiB, far more than the
// SSH window (2 MiB at OpenSSH's server) and the queue take together.
class TypedFlood {
  public:
    static constexpr std::size_t kPiece = 64 * 1024;
    static constexpr std::size_t kPieces = 128;
    static constexpr std::size_t kQueueBound = 1024 * 1024 + kPiece;

    explicit TypedFlood(RecordingClient& c)
        : c_(c), done_(std::async(std::launch::async, [this] {
              const std::string piece(kPiece, 'x');
              for (std::size_t i = 0; i < kPieces && !stop_; ++i) {
                  c_.send_to_channel(piece);
                  sent_ += kPiece;
              }
          })) {}
    ~TypedFlood() {
        stop_ = true;
        if (done_.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            c_.retire();
    }

    // Waits until the queue is full, then checks, over a while, that it
    // stays bounded and the sender waits.
    void expect_bounded_and_waiting() {
        ASSERT_TRUE(test::wait_until([&] { return c_.queued_typed_bytes() >= 1024 * 1024; }))
            << c_.queued_typed_bytes();
        for (int i = 0; i < 25; ++i) {
            EXPECT_LE(c_.queued_typed_bytes(), kQueueBound);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_LT(sent_.load(), kPiece * kPieces);
        EXPECT_NE(done_.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    // The sender sends nothing after its current piece.
    void finish() { stop_ = true; }
    // Whether the sender has returned, waiting at most a guard's time.
    bool ended() { return done_.wait_for(std::chrono::seconds(120)) == std::future_status::ready; }
    std::size_t sent() const { return sent_; }

  private:
    RecordingClient& c_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::future<void> done_;
};

TEST_F(ShellFixture, TypedInputWaitsForRoomAndGoesOnWhenTheProgramReads) {
    std::shared_ptr<RecordingClient> c;
    ASSERT_NO_FATAL_FAILURE(connect_busy(c, "stty -echo -icanon; sleep 300; cat >/dev/null"));
    TypedFlood flood(*c);
    ASSERT_NO_FATAL_FAILURE(flood.expect_bounded_and_waiting());
    const auto sleeper = test::find_descendant(sshd_->pid(), "sleep");
    ASSERT_TRUE(sleeper);
    ::kill(*sleeper, SIGKILL);
    // cat reads everything now: the sender goes on to the end.
    EXPECT_TRUE(flood.ended());
    EXPECT_EQ(flood.sent(), TypedFlood::kPiece * TypedFlood::kPieces);
}

TEST_F(ShellFixture, CloseAndRetireFreeASenderThatWaitsForRoom) {
    const std::vector<std::pair<std::string, std::function<void(SSHClient&)>>> stops = {
        {"close", [](SSHClient& c) { c.close(); }},
        {"retire", [](SSHClient& c) { c.retire(); }},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        std::shared_ptr<RecordingClient> c;
        ASSERT_NO_FATAL_FAILURE(connect_busy(c));
        TypedFlood flood(*c);
        ASSERT_NO_FATAL_FAILURE(flood.expect_bounded_and_waiting());
        flood.finish();
        stop(*c);
        EXPECT_TRUE(flood.ended());
    }
}

}  // namespace
}  // namespace tarvex
