// File transfers of SSHClient against a real sshd on 127.0.0.1. The server
// runs on this machine, so the test reads and prepares the "remote" side
// directly in the file system, as root.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "consts/consts.h"
#include "sshutils/sftp_transfer.h"
#include "sshutils/ssh_client.h"
#include "sshutils/ssh_connect.h"
#include "stalled_peer.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using tarvex::SSHClient;
using tarvex::TransferResult;
using tarvex::test::SshdFixture;
using tarvex::test::TempDir;
using tarvex::test::TempHome;

// Keeps everything written into the connection's output stream.
class RecordingClient : public SSHClient {
  public:
    using SSHClient::SSHClient;
    void onChannelData(std::string_view bytes) override {
        std::lock_guard lk(mu_);
        stream_.append(bytes);
    }
    std::string take() {
        std::lock_guard lk(mu_);
        return std::exchange(stream_, {});
    }

  private:
    std::mutex mu_;
    std::string stream_;
};

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_mtime(const fs::path& path, time_t seconds, long nanos = 0) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

time_t mtime_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim.tv_sec;
}

// Folders handed to the test login: chown -R to it.
void give_to_login(const fs::path& path, const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    ::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
    for (const auto& entry : fs::recursive_directory_iterator(path))
        ::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
}

class SftpTransferTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    void SetUp() override {
        home_ = std::make_unique<TempHome>();
        local_ = fs::path(home_->path()) / "work";
        fs::create_directories(local_);
        // The server's side: a folder of the login's own, like /srv/<site>.
        srv_ = std::make_unique<TempDir>("/tmp", "tx-srv-");
        give_to_login(srv_->path(), sshd_->user());
        client_ = SSHClient::create<RecordingClient>(
            "ssh://" + sshd_->user() + "@" + sshd_->host() + ":" + std::to_string(sshd_->port()),
            sshd_->password());
        ASSERT_NE(client_->client(), nullptr) << client_->message();
        wait_idle();
        client_->take();
    }

    void TearDown() override {
        client_.reset();
        srv_.reset();
        home_.reset();
    }

    void wait_idle() {
        for (int i = 0; i < 100 && !client_->areAllTasksDone(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Collects what a direct transfer call reports.
    tarvex::SSHClient::ProgressReceiver recorder() {
        return [this](const std::string& text) { lines_ += text; };
    }

    static SshdFixture* sshd_;
    std::unique_ptr<TempHome> home_;
    fs::path local_;
    std::unique_ptr<TempDir> srv_;
    std::shared_ptr<RecordingClient> client_;
    std::string lines_;
};

SshdFixture* SftpTransferTest::sshd_ = nullptr;

TEST_F(SftpTransferTest, FolderUploadCopiesTreeOnceAndSkipsExcludedNames) {
    const fs::path app = local_ / "app";
    write_file(app / "main.c", "int main;");
    write_file(app / "B.txt", "upper");
    write_file(app / "lib" / "util.c", "util");
    write_file(app / "lib" / "node_modules" / "dep.js", "dep");
    write_file(app / ".git" / "HEAD", "ref");
    write_file(app / "dist" / "out.js", "built");
    write_file(app / "*.tmp", "literal");
    write_file(app / "x.tmp", "kept");
    fs::permissions(app / "main.c", fs::perms(0751));
    set_mtime(app / "main.c", 1700000000, 700000000);

    const std::string target = (srv_->path() / "srv").string();  // missing yet
    TransferResult first = client_->upload_directory(app.string(), target, recorder(), "dist *.tmp");
    EXPECT_EQ(first.count, 4);
    EXPECT_EQ(first.size, 9 + 5 + 4 + 4);
    EXPECT_FALSE(first.errinfo);

    const fs::path dest = srv_->path() / "srv" / "app";
    const std::string expected =
        "\r\n" + app.string() + " -> " + dest.string() + "\r\n" + (app / "lib").string() + " -> " +
        (dest / "lib").string() + "\r\n" + (app / "lib" / "util.c").string() + " -> " +
        (dest / "lib" / "util.c").string() + "\r\n" + (app / "B.txt").string() + " -> " +
        (dest / "B.txt").string() + "\r\n" + (app / "main.c").string() + " -> " + (dest / "main.c").string() +
        "\r\n" + (app / "x.tmp").string() + " -> " + (dest / "x.tmp").string();
    EXPECT_EQ(lines_, expected);
    EXPECT_EQ(read_file(dest / "main.c"), "int main;");
    EXPECT_EQ(fs::status(dest / "main.c").permissions(), fs::perms(0751));
    EXPECT_EQ(mtime_of(dest / "main.c"), 1700000000);
    EXPECT_FALSE(fs::exists(dest / "lib" / "node_modules"));
    EXPECT_FALSE(fs::exists(dest / ".git"));
    EXPECT_FALSE(fs::exists(dest / "dist"));
    EXPECT_FALSE(fs::exists(dest / "*.tmp"));

    lines_.clear();
    TransferResult again = client_->upload_directory(app.string(), target, recorder(), "dist *.tmp");
    EXPECT_EQ(again.count, 0);
    EXPECT_EQ(again.size, 0);
    EXPECT_EQ(lines_, "\r\n" + app.string() + " -> " + dest.string() + "\r\n" + (app / "lib").string() +
                          " -> " + (dest / "lib").string());
}

TEST_F(SftpTransferTest, IncrementalRuleComparesWholeSecondsAndSize) {
    const fs::path app = local_ / "app";
    const fs::path dest = srv_->path() / "app";
    struct Case {
        const char* name;
        std::string local_text;
        std::string remote_text;
        long local_nanos;
        time_t remote_offset;  // remote mtime minus local whole seconds
        bool copied;
    };
    const Case cases[] = {
        {"newer_same_size", "aaaa", "bbbb", 0, +100, false},
        {"newer_other_size", "aaaa", "bbbbbb", 0, +100, true},
        {"fraction_dropped", "aaaa", "bbbb", 700000000, 0, false},
        {"older_same_size", "aaaa", "bbbb", 0, -1, true},
    };
    const time_t base = 1700000000;
    for (const auto& c : cases) {
        write_file(app / c.name, c.local_text);
        set_mtime(app / c.name, base, c.local_nanos);
        write_file(dest / c.name, c.remote_text);
        set_mtime(dest / c.name, base + c.remote_offset);
    }
    give_to_login(dest, sshd_->user());
    TransferResult r = client_->upload_directory(app.string(), srv_->path().string(), recorder());
    EXPECT_FALSE(r.errinfo);
    for (const auto& c : cases)
        EXPECT_EQ(read_file(dest / c.name), c.copied ? c.local_text : c.remote_text) << c.name;
}

TEST_F(SftpTransferTest, SingleFileGoesIntoFolderOrBecomesTheMissingPath) {
    write_file(local_ / "notes.txt", "hello");
    TransferResult into =
        client_->upload_file((local_ / "notes.txt").string(), srv_->path().string(), recorder());
    EXPECT_EQ(into.count, 1);
    EXPECT_EQ(into.size, 5);
    EXPECT_EQ(read_file(srv_->path() / "notes.txt"), "hello");
    EXPECT_EQ(lines_,
              "\r\n" + (local_ / "notes.txt").string() + " -> " + (srv_->path() / "notes.txt").string());

    const fs::path missing = srv_->path() / "a" / "b" / "renamed.txt";
    TransferResult fresh =
        client_->upload_file((local_ / "notes.txt").string(), missing.string(), recorder());
    EXPECT_EQ(fresh.count, 1);
    EXPECT_EQ(read_file(missing), "hello");
}

TEST_F(SftpTransferTest, HomeRelativeTargetAndExcludedNameAsSource) {
    // node_modules is left out below a source, never as the source itself.
    const fs::path source = local_ / "node_modules";
    write_file(source / "pkg" / "index.js", "js");
    const std::string folder = "tx-sftp-" + std::to_string(std::random_device{}());
    TransferResult r = client_->upload(source.string(), "~/" + folder + "/deploy");
    EXPECT_EQ(r.count, 1);
    const fs::path landed = tarvex::test::TestAccount::get().home() / folder / "deploy" / "node_modules";
    EXPECT_EQ(read_file(landed / "pkg" / "index.js"), "js");
    EXPECT_NE(client_->take().find(" -> " + landed.string()), std::string::npos);
    fs::remove_all(tarvex::test::TestAccount::get().home() / folder);
}

TEST_F(SftpTransferTest, UnwritableFileEndsOnlyItsFolder) {
    const fs::path app = local_ / "app";
    write_file(app / "a" / "1.txt", "one!");
    write_file(app / "a" / "2.txt", "two");
    write_file(app / "b" / "3.txt", "three");
    write_file(app / "top.txt", "top");
    const fs::path dest = srv_->path() / "app";
    write_file(dest / "a" / "1.txt", "locked");
    give_to_login(dest, sshd_->user());
    fs::permissions(dest / "a" / "1.txt", fs::perms(0444));

    TransferResult r = client_->upload_directory(app.string(), srv_->path().string(), recorder());
    EXPECT_FALSE(r.errinfo);
    EXPECT_EQ(r.count, 2);
    EXPECT_FALSE(fs::exists(dest / "a" / "2.txt"));
    EXPECT_EQ(read_file(dest / "b" / "3.txt"), "three");
    EXPECT_EQ(read_file(dest / "top.txt"), "top");
    EXPECT_NE(lines_.find("\r\nPermission denied: " + (dest / "a" / "1.txt").string() + "\r\n"),
              std::string::npos);
}

TEST_F(SftpTransferTest, FolderLinkCycleIsSkippedAndReported) {
    const fs::path app = local_ / "app";
    write_file(app / "sub" / "f.txt", "f");
    fs::create_directory_symlink("..", app / "sub" / "up");
    fs::create_directory_symlink("sub", app / "side");  // not a cycle: copied
    TransferResult r = client_->upload_directory(app.string(), srv_->path().string(), recorder());
    EXPECT_EQ(r.count, 2) << lines_;
    EXPECT_TRUE(fs::exists(srv_->path() / "app" / "side" / "f.txt"));
    EXPECT_FALSE(fs::exists(srv_->path() / "app" / "sub" / "up"));
    EXPECT_NE(
        lines_.find("Skipped a folder link that leads back into the tree: " + (app / "sub" / "up").string()),
        std::string::npos);
}

TEST_F(SftpTransferTest, BusyShellRefusesTransfer) {
    write_file(local_ / "f.txt", "x");
    client_->send_to_channel("sleep 8\n", false);
    for (int i = 0; i < 50 && client_->areAllTasksDone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TransferResult r = client_->upload((local_ / "f.txt").string(), srv_->path().string());
    EXPECT_EQ(r.to_json().dump(), R"({"errinfo":"Please wait until all tasks are done"})");
    EXPECT_FALSE(fs::exists(srv_->path() / "f.txt"));
}

TEST_F(SftpTransferTest, EntryErrors) {
    TransferResult missing_local = client_->upload((local_ / "nope").string(), srv_->path().string());
    EXPECT_EQ(missing_local.errinfo, "Local path not found: " + (local_ / "nope").string());
    EXPECT_EQ(missing_local.count, 0);

    const std::string missing = (srv_->path() / "missing").string();
    TransferResult r = client_->download(missing, local_.string());
    EXPECT_EQ(r.errinfo, "No such file: " + missing);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.size, 0);
    EXPECT_NE(client_->take().find("\r\nNo such file: " + missing + "\r\n"), std::string::npos);

    // A remote file that cannot be read leaves the local one untouched.
    write_file(local_ / "keep.txt", "precious");
    TransferResult kept = client_->download_file(missing, (local_ / "keep.txt").string(), recorder());
    EXPECT_EQ(kept.errinfo, "No such file: " + missing);
    EXPECT_EQ(read_file(local_ / "keep.txt"), "precious");
}

TEST_F(SftpTransferTest, FolderDownloadIsIncrementalAndCarriesAttributes) {
    const fs::path site = srv_->path() / "site";
    std::string big(3 * 1024 * 1024 + 12345, '\0');
    std::mt19937 rng(7);
    for (auto& ch : big)
        ch = static_cast<char>(rng());
    write_file(site / "big.bin", big);
    write_file(site / "conf" / "app.ini", "k=v");
    write_file(site / "build" / "skip.o", "o");
    write_file(site / "empty", "");
    fs::permissions(site / "conf" / "app.ini", fs::perms(0640));
    set_mtime(site / "conf" / "app.ini", 1600000000);
    give_to_login(site, sshd_->user());

    TransferResult r = client_->download(site.string(), (local_ / "backup").string(), "build");
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.size, static_cast<std::int64_t>(big.size()) + 3);
    const fs::path got = local_ / "backup" / "site";
    EXPECT_EQ(read_file(got / "big.bin"), big);
    EXPECT_EQ(mtime_of(got / "conf" / "app.ini"), 1600000000);
    EXPECT_EQ(fs::status(got / "conf" / "app.ini").permissions(), fs::perms(0640));
    EXPECT_TRUE(fs::exists(got / "empty"));
    EXPECT_FALSE(fs::exists(got / "build"));

    TransferResult again = client_->download(site.string(), (local_ / "backup").string(), "build");
    EXPECT_EQ(again.count, 0);

    TransferResult one =
        client_->download((site / "big.bin").string(), (local_ / "single" / "copy.bin").string());
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(read_file(local_ / "single" / "copy.bin"), big);
}

TEST_F(SftpTransferTest, DownloadsLeaveTheSetuidAndSetgidBitsOff) {
    const fs::path site = srv_->path() / "tools";
    write_file(site / "setuid", "#!/bin/sh\n");
    write_file(site / "setgid", "#!/bin/sh\n");
    give_to_login(site, sshd_->user());
    fs::permissions(site / "setuid", fs::perms(04755));
    fs::permissions(site / "setgid", fs::perms(02750));

    EXPECT_EQ(client_->download(site.string(), local_.string()).count, 2);
    EXPECT_EQ(fs::status(local_ / "tools" / "setuid").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(local_ / "tools" / "setgid").permissions(), fs::perms(0750));
    EXPECT_EQ(client_->download((site / "setuid").string(), (local_ / "one").string()).count, 1);
    EXPECT_EQ(fs::status(local_ / "one").permissions(), fs::perms(0755));
}

// In a web host local links are never followed: not into an upload, not on
// a download's way down.
TEST_F(SftpTransferTest, WebHostTransfersDoNotFollowLocalLinks) {
    write_file(home_->path() + "/.tarvex/credentials.json", "secret");
    const fs::path tree = local_ / "tree";
    write_file(tree / "plain.txt", "plain");
    fs::create_symlink(home_->path() + "/.tarvex", tree / "data");
    fs::create_symlink(home_->path() + "/.tarvex/credentials.json", tree / "creds");
    const fs::path site = srv_->path() / "tree";
    write_file(site / "data" / "credentials.json", "overwritten");
    give_to_login(site, sshd_->user());
    tarvex::IS_WEB_HOST = true;
    const TransferResult up = client_->upload(tree.string(), (srv_->path() / "up").string());
    const TransferResult down = client_->download(site.string(), local_.string());
    tarvex::IS_WEB_HOST = false;
    EXPECT_EQ(up.count, 1);
    EXPECT_TRUE(fs::exists(srv_->path() / "up" / "tree" / "plain.txt"));
    EXPECT_FALSE(fs::exists(srv_->path() / "up" / "tree" / "creds"));
    EXPECT_FALSE(fs::exists(srv_->path() / "up" / "tree" / "data"));
    EXPECT_EQ(down.count, 0);
    EXPECT_EQ(read_file(home_->path() + "/.tarvex/credentials.json"), "secret");
    const std::string stream = client_->take();
    EXPECT_NE(stream.find("Skipped a link"), std::string::npos) << stream;
    EXPECT_NE(stream.find("Skipped a local link in the way"), std::string::npos) << stream;
}

// Stops (SIGSTOP) every process below `root`: the server's side of each
// connection then sends nothing more, however fast the transfer was going,
// until it is killed.
void freeze_tree(pid_t root) {
    for (const pid_t pid : tarvex::test::descendants(root))
        ::kill(pid, SIGSTOP);
}

// Whether process `pid` has a file named `name` open.
bool has_open(pid_t pid, const std::string& name) {
    std::error_code ec;
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec).filename() == name)
            return true;
    }
    return false;
}

// The SFTP servers below `root`.
std::vector<pid_t> sftp_servers(pid_t root) {
    const auto table = tarvex::test::process_table();
    std::vector<pid_t> found;
    for (const auto& [pid, entry] : table) {
        if (entry.comm == "sftp-server" && tarvex::test::is_below(table, pid, root))
            found.push_back(pid);
    }
    return found;
}

// Kills the server's side of every connection, on a thread of its own, once
// an SFTP server has the file `name` open. However fast the transfer, it
// cannot end first: the SFTP servers are stopped (SIGSTOP) and let run a
// millisecond at a time until one has the file open; then the whole tree is
// stopped and the kill script runs.
class ServerKiller {
  public:
    ServerKiller(SshdFixture& sshd, std::string name)
        : thread_([this, &sshd, name = std::move(name)] {
              // Every SFTP server, new ones included: a session opened
              // earlier may serve the transfer.
              auto signal_all = [&](int sig) {
                  std::vector<pid_t> servers = sftp_servers(sshd.pid());
                  for (const pid_t pid : servers)
                      ::kill(pid, sig);
                  return servers;
              };
              for (;;) {
                  const std::vector<pid_t> stopped = signal_all(SIGSTOP);
                  if (std::any_of(stopped.begin(), stopped.end(), [&](pid_t p) { return has_open(p, name); }))
                      break;
                  if (done_) {
                      signal_all(SIGCONT);
                      return;
                  }
                  signal_all(SIGCONT);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              freeze_tree(sshd.pid());
              killed_ = sshd.kill_connections() > 0;
          }) {}
    ~ServerKiller() { stop(); }
    // Stops watching; true when the server was killed.
    bool stop() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return killed_;
    }

  private:
    std::atomic<bool> done_ = false;
    std::atomic<bool> killed_ = false;
    std::thread thread_;
};

// The server goes away (its processes killed by PID) while a folder download
// rewrites a file that is already here: the old copy stays whole, no partial
// file is left beside it, the caller gets an error, and the next run, on a
// new connection, completes.
TEST_F(SftpTransferTest, ServerKilledMidDownloadLeavesTheLocalFilesWhole) {
    const fs::path site = srv_->path() / "site";
    const std::size_t size = 48u << 20;
    write_file(site / "data.bin", std::string(size, 'n'));
    give_to_login(site, sshd_->user());
    const fs::path copy = local_ / "site";
    write_file(copy / "data.bin", std::string(size, 'o'));
    set_mtime(copy / "data.bin", 1500000000);

    ServerKiller killer(*sshd_, "data.bin");
    TransferResult cut = client_->download(site.string(), local_.string());
    ASSERT_TRUE(killer.stop()) << "the download ended before the server could be killed";
    ASSERT_TRUE(cut.errinfo.has_value());
    EXPECT_FALSE(cut.errinfo->empty());
    EXPECT_EQ(read_file(copy / "data.bin"), std::string(size, 'o'));
    for (const auto& entry : fs::directory_iterator(copy))
        EXPECT_EQ(entry.path().filename(), "data.bin");

    TransferResult again = client_->download(site.string(), local_.string());
    EXPECT_FALSE(again.errinfo.has_value()) << *again.errinfo;
    EXPECT_EQ(read_file(copy / "data.bin"), std::string(size, 'n'));
}

// The same while a folder upload writes: the local files are untouched, the
// caller gets an error, and the next run completes what the first left.
TEST_F(SftpTransferTest, ServerKilledMidUploadIsReportedAndTheNextRunCompletes) {
    const fs::path source = local_ / "site";
    const std::size_t size = 48u << 20;
    write_file(source / "data.bin", std::string(size, 'u'));
    const fs::path target = srv_->path() / "site";

    ServerKiller killer(*sshd_, "data.bin");
    TransferResult cut = client_->upload(source.string(), srv_->path().string());
    ASSERT_TRUE(killer.stop()) << "the upload ended before the server could be killed";
    ASSERT_TRUE(cut.errinfo.has_value());
    EXPECT_FALSE(cut.errinfo->empty());
    EXPECT_EQ(read_file(source / "data.bin"), std::string(size, 'u'));

    TransferResult again = client_->upload(source.string(), srv_->path().string());
    EXPECT_FALSE(again.errinfo.has_value()) << *again.errinfo;
    EXPECT_EQ(again.count, 1);
    EXPECT_EQ(read_file(target / "data.bin"), std::string(size, 'u'));
}

// The server is a small hostile SFTP subsystem whose listing holds names that
// lead elsewhere ("../escape", an absolute path, "a/b", an empty name, a NUL,
// a folder "../../escape_dir"); the download keeps to its folder, copies the
// plain entries and says which it skipped.
// Two downloads on threads of their own and the shell share one connection:
// whichever thread holds the lock reads the socket for all of them and hands
// each its traffic. Every file arrives whole (sizes that are not a multiple
// of a read request) and every typed line is answered meanwhile.
TEST_F(SftpTransferTest, ConcurrentDownloadsAndTheShellShareOneConnection) {
    const std::vector<std::size_t> sizes = {(24u << 20) + 12345, (9u << 20) + 1};
    std::vector<std::string> contents;
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string data(sizes[i], '\0');
        for (auto& ch : data)
            ch = static_cast<char>(rng());
        write_file(srv_->path() / ("f" + std::to_string(i)), data);
        contents.push_back(std::move(data));
    }
    give_to_login(srv_->path(), sshd_->user());

    std::vector<TransferResult> results(sizes.size());
    std::atomic<std::size_t> running{sizes.size()};
    std::vector<std::thread> downloads;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        downloads.emplace_back([&, i] {
            tarvex::SftpTransfer transfer(client_->client(), [](const std::string&) {});
            results[i] = transfer.download_file((srv_->path() / ("f" + std::to_string(i))).string(),
                                                (local_ / ("f" + std::to_string(i))).string());
            --running;
        });
    }
    std::string seen;
    int lines = 0;
    do {
        // The answer, not the terminal's echo of the line typed.
        const std::string mark = "line-" + std::to_string(lines) + "-5";
        client_->send_to_channel("echo line-" + std::to_string(lines) + "-$((2+3))\n");
        bool answered = false;
        for (int i = 0; i < 1500 && !answered; ++i) {
            seen += client_->take();
            answered = seen.find(mark) != std::string::npos;
            if (!answered)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(answered) << mark;
        ++lines;
    } while (running > 0 && lines < 500);
    for (auto& t : downloads)
        t.join();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_FALSE(results[i].errinfo.has_value()) << *results[i].errinfo;
        EXPECT_EQ(results[i].size, static_cast<std::int64_t>(sizes[i]));
        EXPECT_TRUE(read_file(local_ / ("f" + std::to_string(i))) == contents[i]) << "file " << i;
    }
}

// A single-file download whose server goes away part way: a clear error, no
// file where the copy was to be, nothing reported as copied.
TEST_F(SftpTransferTest, ServerKilledMidSingleFileDownloadIsAnErrorAndLeavesNoFile) {
    const std::size_t size = (48u << 20) + 777;
    write_file(srv_->path() / "one.bin", std::string(size, 'q'));
    give_to_login(srv_->path(), sshd_->user());
    const fs::path dest = local_ / "one.bin";

    ServerKiller killer(*sshd_, "one.bin");
    TransferResult cut =
        client_->download_file((srv_->path() / "one.bin").string(), dest.string(), [](const std::string&) {});
    ASSERT_TRUE(killer.stop()) << "the download ended before the server could be killed";
    if (!cut.errinfo) {
        // On a loaded machine the server's last slice before the kill can
        // send the whole file: the server still holds it open, waiting for
        // the client's close. Then the copy is complete, and success is the
        // true answer; never a short file reported as copied.
        EXPECT_TRUE(read_file(dest) == std::string(size, 'q')) << "a short copy reported as done";
        return;
    }
    EXPECT_EQ(*cut.errinfo, "SSH connection lost");
    EXPECT_FALSE(cut.count.value_or(0) > 0);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(local_, ec))
        ADD_FAILURE() << "left behind: " << entry.path();
}

TEST(SftpHostileServer, FolderDownloadWritesNothingOutsideItsFolder) {
    TempHome home;
    TempDir top("/tmp", "tx-hostile-");
    const fs::path target = top.path() / "abs_target";
    SshdFixture sshd("/usr/bin/python3 " + std::string(TARVEX_TEST_SUPPORT_DIR) + "/hostile_sftp_names.py " +
                     target.string());
    auto client = SSHClient::create<RecordingClient>(
        "ssh://" + sshd.user() + "@" + sshd.host() + ":" + std::to_string(sshd.port()), sshd.password());
    ASSERT_NE(client->client(), nullptr) << client->message();

    std::string lines;
    const TransferResult r = client->download_directory("/hostile", (top.path() / "dest").string(),
                                                        [&](const std::string& text) { lines += text; });
    EXPECT_EQ(r.errinfo, std::nullopt);
    EXPECT_EQ(r.count, 2);

    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(top.path()))
        written.push_back(entry.path().lexically_relative(top.path()).string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"dest", "dest/hostile", "dest/hostile/good.txt",
                                                 "dest/hostile/sub", "dest/hostile/sub/fine.txt"}))
        << lines;
    EXPECT_EQ(read_file(top.path() / "dest" / "hostile" / "good.txt"), "hostile\n");

    for (const std::string& name : std::vector<std::string>{
             "\"../escape\"", "\"../../escape\"", "\"a/b\"", "\"\"", "\"nul\\0name\"", "\"../../escape_dir\"",
             "\"../../../escape_sub\"", "\"" + target.string() + "\""})
        EXPECT_NE(lines.find("\r\nSkipped an entry whose name leads out of its folder: " + name),
                  std::string::npos)
            << name << " in " << lines;
}

TEST(SftpExclusionList, FixedNamesThenWordsSplitAtEveryBlank) {
    const auto names = tarvex::SftpTransfer::exclusion_list("dist  build");
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names[0], "__pycache__");
    EXPECT_EQ(names[8], "Desktop.ini");
    EXPECT_EQ(names[9], "dist");
    EXPECT_EQ(names[10], "");
    EXPECT_EQ(names[11], "build");
    EXPECT_EQ(tarvex::SftpTransfer::exclusion_list(std::nullopt).size(), 9u);
}

}  // namespace
