// Task execution on a real shell over a real sshd on 127.0.0.1: what each
// run mode queues, what it writes, and the start-up tasks of a new shell.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/api_over_http.h"
#include "apis/task_execution.h"
#include "consts/consts.h"
#include "sshutils/ssh_client.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tarvex::SSHClient;
using tarvex::test::SshdFixture;
using tarvex::test::TempDir;
using tarvex::test::TempHome;

// Records the stream and every system chunk the read loop sends.
class RecordingClient : public SSHClient {
  public:
    using SSHClient::SSHClient;
    void onChannelData(std::string_view bytes) override {
        // The lock lets a test read the records while shell output is still arriving; all access
        // to the two containers goes through it.
        std::lock_guard lk(mu_);
        stream_.append(bytes);
    }
    void channelCommandStart(const std::string& command) override {
        std::lock_guard lk(mu_);
        sent_.push_back(command);
    }
    // Returns a copy, so the caller can compare it after the lock is released while the original
    // may keep growing.
    std::vector<std::string> sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }
    std::string stream() {
        std::lock_guard lk(mu_);
        return stream_;
    }
    // Empties both records under one lock, so that checks after it see what the next run sends and
    // prints, without the shell's opening.
    void clear() {
        std::lock_guard lk(mu_);
        sent_.clear();
        stream_.clear();
    }

  private:
    std::mutex mu_;
    std::string stream_;
    std::vector<std::string> sent_;
};

// Polls every 100 ms and wants three idle answers in a row; one busy answer sets the count back to
// 0. It takes at least 0.3 seconds and gives up after 300 polls, about 30 seconds, without
// failing, so a stuck shell shows up in the expectations that follow.
void wait_done(SSHClient& client) {
    // Queued input goes out over several passes; settle on a quiet shell.
    int quiet = 0;
    for (int i = 0; i < 300 && quiet < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        quiet = client.areAllTasksDone() ? quiet + 1 : 0;
    }
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The header of the "dark" theme: code 40 is a black background and 36 cyan text, and the two
// resets close them. "@web1" is the name that connect() gives the client. A light theme uses 47, a
// white background, instead.
std::string header(const std::string& task) {
    return "\r\n\r\n\x1b[40m\x1b[36mTask: " + task + " @web1\x1b[0m\x1b[0m\r\n";
}

class TaskExecutionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    void SetUp() override {
        home_ = std::make_unique<TempHome>();
        // The folder is made by root, and the following chmod opens it to the login, whose shell
        // writes files into it. It is a separate call because the umask would trim a mode given at
        // creation.
        srv_ = std::make_unique<TempDir>("/tmp", "tx-task-");
        ::chmod(srv_->path().c_str(), 0777);
    }
    void TearDown() override {
        // The client goes first, so the connection is given up before the folder and the home it
        // uses are removed.
        client_.reset();
        srv_.reset();
        home_.reset();
    }

    // Optional start-up task names are handed to the new shell, which queues them itself. The
    // function waits for the shell to settle, so a test that then calls clear() does not find the
    // opening line feed in its records.
    void connect(std::optional<std::vector<std::string>> startup = std::nullopt) {
        client_ = SSHClient::create<RecordingClient>(
            "ssh://" + sshd_->user() + "@" + sshd_->host() + ":" + std::to_string(sshd_->port()),
            sshd_->password(), std::nullopt, std::nullopt, "web1", api_.client_owner(), std::nullopt,
            std::move(startup));
        // A failed connection shows as a null client(), and message() tells why. The ASSERT leaves
        // this helper alone, not the calling test.
        ASSERT_NE(client_->client(), nullptr) << client_->message();
        wait_done(*client_);
    }

    static SshdFixture* sshd_;
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<TempDir> srv_;
    // The API object that owns the connections: their start-up tasks.
    tarvex::ApiOverHttp api_{"id", "ua"};
    std::shared_ptr<RecordingClient> client_;
};

SshdFixture* TaskExecutionTest::sshd_ = nullptr;

TEST_F(TaskExecutionTest, RunModesQueueTheirChunks) {
    connect();
    struct Case {
        const char* runmode;
        std::vector<std::string> cmds;
        std::vector<std::string> chunks;
    };
    // With no mode, blank lines and comments are dropped, the rest is trimmed, and each command is
    // a chunk of its own. "batch" sends one chunk, and "batch-join" stops at the first failing
    // command because of &&. "batch-escape" wraps the lines in the bracketed paste codes ESC[200~
    // and ESC[201~, so the shell takes them as one paste; a single command needs no wrapping.
    const std::vector<Case> cases = {
        {"", {"cd /tmp", "  ", "# deploy", "  echo pulled  "}, {"cd /tmp\n", "echo pulled\n"}},
        {"batch", {"echo a", "echo b"}, {"echo a\necho b\n"}},
        {"batch-join", {"echo a", "echo b"}, {"echo a && echo b\n"}},
        {"batch-escape", {"echo a", "echo b"}, {"\x1b[200~echo a\necho b\x1b[201~\n"}},
        {"batch-escape", {"echo a"}, {"echo a\n"}},
    };
    for (const auto& c : cases) {
        client_->clear();
        const Json task = {{"name", "deploy"}, {"cmds", c.cmds}, {"runmode", c.runmode}};
        // The returned text is just the header, because the commands are only queued here and
        // their output arrives later in the stream.
        const std::string text = tarvex::execTask("deploy", task, c.cmds, *client_, true, false, "dark");
        EXPECT_EQ(text, header("deploy")) << c.runmode;
        wait_done(*client_);
        EXPECT_EQ(client_->sent(), c.chunks) << c.runmode;
        // rfind with position 0 tests for a prefix: the header has to come before anything the
        // shell prints for the commands.
        EXPECT_EQ(client_->stream().rfind(header("deploy"), 0), 0u) << c.runmode;
    }
}

TEST_F(TaskExecutionTest, ScriptIsSourcedSoItsDirectoryStaysInForce) {
    connect();
    const std::vector<std::string> cmds = {"cd " + srv_->path().string(), "echo scripted"};
    const Json task = {{"name", "goto"}, {"cmds", cmds}, {"runmode", "script"}};
    const std::string text = tarvex::execTask("goto", task, cmds, *client_, true, false, "light");
    EXPECT_EQ(text, "");  // no header for scripts

    const passwd* login = ::getpwnam(sshd_->user().c_str());
    ASSERT_NE(login, nullptr);
    // The script is kept in the login's home on the server. Its lines are joined with line feeds
    // and there is none after the last.
    EXPECT_EQ(read_text(fs::path(login->pw_dir) / ".tarvex" / "cache" / tarvex::task_script_name("goto")),
              cmds[0] + "\necho scripted");
    // The run's local copy is gone; its folder stays the owner's only.
    const fs::path cache = fs::path(tarvex::data_dir()) / "localcache";
    EXPECT_TRUE(fs::is_empty(cache));
    EXPECT_EQ(fs::status(cache).permissions(), fs::perms(0700));

    // The file name is relative, so it lands in the test folder only if the shell itself changed
    // directory. Had the script run in a child shell, its cd would have ended with it and
    // where.txt would be somewhere else.
    const std::vector<std::string> after = {"pwd > where.txt"};
    tarvex::execTask("where", Json{{"name", "where"}}, after, *client_, false, false, "light");
    wait_done(*client_);
    std::ifstream where(srv_->path() / "where.txt");
    std::string line;
    std::getline(where, line);
    EXPECT_EQ(line, srv_->path().string());
    EXPECT_NE(client_->stream().find("scripted"), std::string::npos);
}

TEST_F(TaskExecutionTest, CommandModeCollectsOutputWithoutHeader) {
    connect();
    client_->clear();
    const std::vector<std::string> cmds = {"echo one", "# skipped", "echo two >&2"};
    const Json task = {{"name", "probe"}, {"cmds", cmds}};
    // In command mode the call returns the output itself, so no wait is needed. Error output is
    // collected along with normal output, the comment line is skipped, and line ends stay plain
    // line feeds without the carriage return a terminal adds.
    const std::string text = tarvex::execTask("probe", task, cmds, *client_, true, true, "dark");
    EXPECT_EQ(text, "one\ntwo\n");
    EXPECT_EQ(client_->stream(), "one\ntwo\n");

    const Json block = {{"name", "probe"}, {"cmds", cmds}, {"runmode", "batch-join"}};
    // The record still holds the earlier commands, but the list passed as an argument is what
    // runs: the result is x and y, not one and two.
    EXPECT_EQ(tarvex::execTask("probe", block, {"echo x", "echo y"}, *client_, true, true, "dark"), "x\ny\n");
}

TEST_F(TaskExecutionTest, MissingPartsAreReportedEvenWithoutOutput) {
    connect();
    struct Case {
        const char* key;
        Json task;
        std::vector<std::string> cmds;
        std::string expected;
    };
    // An empty record stands for an unknown task, a record without commands is a different error,
    // and the upload has a source but no destination. In each case there is nothing to run.
    const std::vector<Case> cases = {
        {"ghost", Json::object(), {}, "\r\nNo such task defined: ghost\r\n"},
        {"empty", Json{{"name", "empty"}}, {}, "\r\nNo commands defined: empty\r\n"},
        {"up",
         Json{{"name", "up"}, {"interaction", "upload"}, {"source", "/x"}},
         {},
         "\r\nNo source or destination defined: up\r\n"},
    };
    for (const auto& c : cases) {
        client_->clear();
        // Output is switched off in this call, and yet the message is both returned and written to
        // the stream, so a broken task does not fail in silence.
        EXPECT_EQ(tarvex::execTask(c.key, c.task, c.cmds, *client_, false, false, "dark"), c.expected)
            << c.key;
        EXPECT_EQ(client_->stream(), c.expected) << c.key;
    }
}

TEST_F(TaskExecutionTest, TransferTasksReportTheirTotals) {
    connect();
    const fs::path site = srv_->path() / "site";
    fs::create_directories(site);
    // 4400 + 4200 + 4200 is 12,800 bytes, or 12.5 KB at 1024 bytes each. The report below says 12
    // KB, so the figure is not rounded up.
    for (int i = 0; i < 3; ++i)
        std::ofstream(site / ("f" + std::to_string(i))) << std::string(i == 0 ? 4400 : 4200, 'x');
    ::chmod(site.c_str(), 0777);
    const fs::path into = fs::path(home_->path()) / "backup";
    const Json task = {{"name", "fetch"},
                       {"interaction", "download"},
                       {"source", site.string()},
                       {"destination", into.string()}};
    const std::string text = tarvex::execTask("fetch", task, {}, *client_, true, false, "dark");
    EXPECT_EQ(text.rfind(header("fetch"), 0), 0u);
    EXPECT_TRUE(text.ends_with("\r\nDownloaded 3 file(s). 12 KB transfered\r\n")) << text;

    const Json missing = {{"name", "fetch"},
                          {"interaction", "download"},
                          {"source", (site / "nope").string()},
                          {"destination", into.string()}};
    // A missing source is reported in red (code 31), and the total still follows with 0 files and
    // 0 B, so the report keeps its closing line after a failure.
    const std::string failed = tarvex::execTask("fetch", missing, {}, *client_, true, false, "dark");
    EXPECT_TRUE(failed.ends_with("\r\n\x1b[31mNo such file: " + (site / "nope").string() +
                                 "\x1b[0m\r\n\r\nDownloaded 0 file(s). 0 B transfered\r\n"))
        << failed;
}

TEST_F(TaskExecutionTest, StartupTasksQueueBehindTheOpeningLineFeed) {
    const Json boot = {{"name", "boot"}, {"cmds", {"cd " + srv_->path().string(), "echo booted"}}};
    // The session has to be adopted before connecting, because the start-up list holds just the
    // name "boot" and its commands come from the session's tasks.
    api_.adopt_session_reply(Json{{"team0", "T1"}, {"tasks", {boot}}}, Json::object());
    api_.setTheme(Json{{"type", "light"}});
    connect(std::vector<std::string>{"boot"});
    // The line feed that opens the shell is sent first, and the task's commands follow one by one.
    // The task runs without a header, but its output still reaches the stream, as the two checks
    // after this show.
    const std::vector<std::string> expected = {"\n", "cd " + srv_->path().string() + "\n", "echo booted\n"};
    EXPECT_EQ(client_->sent(), expected);
    EXPECT_EQ(client_->stream().find("Task: boot"), std::string::npos);
    EXPECT_NE(client_->stream().find("booted"), std::string::npos);

    // With output, the header follows the object's theme.
    EXPECT_EQ(api_.execTask("boot", boot, {"true"}, *client_),
              "\r\n\r\n\x1b[47m\x1b[36mTask: boot @web1\x1b[0m\x1b[0m\r\n");
}

// Two teams' same-named script tasks run at once from one data folder, each
// on its own server (here: each sshd's SFTP server starts in its own folder,
// where the upload lands). Each server must get its own team's script, whole.
TEST(ScriptTask, ConcurrentRunsOfSameNamedTasksEachSendTheirOwnScript) {
    TempHome home;
    tarvex::ApiOverHttp api{"id", "ua"};
    constexpr int kTeams = 2;
    std::vector<std::unique_ptr<TempDir>> starts;
    std::vector<std::unique_ptr<SshdFixture>> servers;
    std::vector<std::shared_ptr<RecordingClient>> clients;
    std::vector<std::vector<std::string>> scripts;
    for (int team = 0; team < kTeams; ++team) {
        starts.push_back(std::make_unique<TempDir>("/tmp", "tx-sftp-start-"));
        servers.push_back(std::make_unique<SshdFixture>("/usr/lib/openssh/sftp-server -d " +
                                                        starts.back()->path().string()));
        const passwd* login = ::getpwnam(servers.back()->user().c_str());
        ASSERT_NE(login, nullptr);
        // The login has to create .tarvex inside this folder, which root made.
        ASSERT_EQ(::chown(starts.back()->path().c_str(), login->pw_uid, login->pw_gid), 0);
        clients.push_back(SSHClient::create<RecordingClient>(
            "ssh://" + servers.back()->user() + "@" + servers.back()->host() + ":" +
                std::to_string(servers.back()->port()),
            servers.back()->password(), std::nullopt, std::nullopt, "web" + std::to_string(team),
            api.client_owner()));
        ASSERT_NE(clients.back()->client(), nullptr) << clients.back()->message();
        // Large enough that writing and uploading take a while.
        std::vector<std::string> lines = {"echo team-" + std::to_string(team)};
        // The filler lines are comments, so the shell skips them and runs one echo. They name the
        // team, which makes a mix of two scripts visible.
        lines.insert(lines.end(), 20000, "# secret of team " + std::to_string(team) + " ...........");
        scripts.push_back(std::move(lines));
    }
    const Json task = {{"name", "deploy"}, {"runmode", "script"}};
    // An overlap depends on timing, so the runs are repeated. Each round writes the same remote
    // files again.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> runs;
        // The team number is captured by value because the loop changes it while the threads run;
        // everything else is shared by reference and outlives the joins below.
        for (int team = 0; team < kTeams; ++team)
            runs.emplace_back([&, team] {
                tarvex::execTask("deploy", task, scripts[team], *clients[team], false, true, "dark");
            });
        for (auto& run : runs)
            run.join();
        for (int team = 0; team < kTeams; ++team) {
            const std::string sent =
                read_text(starts[team]->path() / ".tarvex" / "cache" / tarvex::task_script_name("deploy"));
            std::string expected;
            // Rebuilds the script as it is uploaded, with a line feed between lines but none at
            // the start or end.
            for (const auto& line : scripts[team])
                expected += (expected.empty() ? "" : "\n") + line;
            // Both teams' scripts have the same length, so the size finds a script that was cut
            // short, and only the comparison of the content finds the wrong team's. That one uses
            // ASSERT_TRUE so a failure does not print over half a million characters.
            ASSERT_EQ(sent.size(), expected.size()) << "team " << team << ", round " << round;
            ASSERT_TRUE(sent == expected) << "team " << team << " got another script, round " << round;
        }
    }
    EXPECT_TRUE(fs::is_empty(fs::path(tarvex::data_dir()) / "localcache"));
}

TEST(MergeSteps, GroupsTasksByTargetInFirstAppearanceOrder) {
    const Json steps = Json::parse(R"([{"target":"web1","tasks":["a"]},{"target":"db1","tasks":["b"]},
                                       {"target":"web1","tasks":["c"]}])");
    // Comparing the dumped text also checks the order of keys and steps. The second "web1" step
    // joins the first, although "db1" stands between them, so "c" now comes before "b".
    EXPECT_EQ(tarvex::merge_steps(steps).dump(),
              R"([{"target":"web1","tasks":["a","c"]},{"target":"db1","tasks":["b"]}])");
    EXPECT_EQ(tarvex::merge_steps(Json::array()).dump(), "[]");
    // A step without "tasks" or without "target" is rejected as an invalid argument. The JSON
    // library's own error for a missing key is another type and would not pass here.
    EXPECT_THROW(tarvex::merge_steps(Json::parse(R"([{"target":"web1"}])")), std::invalid_argument);
    EXPECT_THROW(tarvex::merge_steps(Json::parse(R"([{"tasks":["a"]}])")), std::invalid_argument);
}

}  // namespace
