// Remote file browsing and editing through the API objects, against a real
// sshd on 127.0.0.1 serving the test login. The "server" is this machine, so
// the test prepares and checks the remote side in the file system as root.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apis/api_desktop.h"
#include "apis/api_over_http.h"
#include "sshutils/websocket_ssh_client.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tarvex::test::SshdFixture;
using tarvex::test::TempDir;
using tarvex::test::TempHome;

using tarvex::test::write_text_file;

std::string read_all(const fs::path& path) {
    return tarvex::test::read_text_file(path);
}

// Follows a link to its target, as stat does, and keeps only the permission, setuid, setgid and
// sticky bits, so the result compares directly with an octal literal.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Files are created by the test process as root, so the login could not change them until this
// hands them over. It covers what exists at the time of the call. lchown and the iterator do not
// follow links found inside the folder, so files they point to outside it keep their owner.
void give_to(const fs::path& path, const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    ::lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
}

// Makes a listing comparable in one assertion by marking folders with a slash: bin becomes "bin/",
// a.txt stays as it is. at() throws when fileList is absent, so an error reply fails the test.
std::vector<std::string> titles(const Json& result) {
    std::vector<std::string> out;
    for (const Json& node : result.at("fileList"))
        out.push_back(node["title"].get<std::string>() + (node["isLeaf"].get<bool>() ? "" : "/"));
    return out;
}

// Names in a folder that start with `prefix`.
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    // Looks at this one level only. Hidden names are included, which lets a "." prefix find
    // leftover temporary files.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            out.push_back(name);
    }
    return out;
}

// The sshd is shared by the suite, while each test has its own home, remote folder and API object.
// SudoSaveTest builds on this fixture and runs its suite setup and teardown by hand.
class RemoteFilesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    void SetUp() override {
        srv_ = std::make_unique<TempDir>("/tmp", "tx-files-");
        // The folder belongs to the test process at first; without this step the login could not
        // create files in it.
        give_to(srv_->path(), sshd_->user());
        load(api_, true);
    }

    void TearDown() override {
        api_.closeCombConnections(nullptr);
        srv_.reset();
    }

    // The port is a parameter so that an entry can have correct login data and still lead nowhere,
    // as "down" does.
    Json server(const std::string& key, int port) const {
        return Json{{"key", key},
                    {"address", sshd_->host()},
                    {"port", port},
                    {"username", sshd_->user()},
                    {"password", sshd_->password()}};
    }

    // s1 and s2 are the same sshd under two keys, which shows what depends on the key alone;
    // "down" uses port 1 to stand for a server that cannot be reached. Loading again replaces the
    // earlier session, which is how a test withdraws the sftp right.
    void load(tarvex::ApiTarvex& api, bool sftp) const {
        api.adopt_session_reply(
            Json{{"team0", "T"},
                 {"accesses", {{"sftp", sftp}}},
                 {"servers", Json::array({server("s1", sshd_->port()), server("s2", sshd_->port()),
                                          server("down", 1)})}},
            Json::object());
    }

    // Fills in s1 only when the test names no target, so calls to s2, "down" or an unknown key go
    // through the same helper.
    Json call(const std::string& name, Json params) {
        if (!params.contains("target"))
            params["target"] = "s1";
        return api_.callApi(name, params);
    }

    std::string path(const std::string& name) const { return (srv_->path() / name).string(); }

    static SshdFixture* sshd_;
    // Members are destroyed in reverse order, so the API object goes before the home folder set up
    // here.
    TempHome home_;
    std::unique_ptr<TempDir> srv_;
    tarvex::ApiOverHttp api_{"id", "Mozilla/5.0"};
};

SshdFixture* RemoteFilesTest::sshd_ = nullptr;

TEST_F(RemoteFilesTest, ListingIsSortedWithoutCaseAndShowsFoldersAndFilesOnly) {
    for (const char* folder : {"etc", "Boot", "bin"})
        fs::create_directories(srv_->path() / folder);
    write_text_file(srv_->path() / "a.txt", "a");
    write_text_file(srv_->path() / "C.txt", "c");
    fs::create_symlink(srv_->path() / "a.txt", srv_->path() / "b-link");
    give_to(srv_->path(), sshd_->user());

    const Json listed = call("sftpGetFileTree", Json{{"path", srv_->path().string()}});
    ASSERT_FALSE(tarvex::has_errinfo(listed)) << listed.dump();
    // Names compare as if in lower case: a.txt, bin, boot, c.txt, etc. Plain byte order would put
    // Boot and C.txt first. Folders and files are mixed here, unlike in sftpListFolder, and b-link
    // is left out although it leads to a file.
    EXPECT_EQ(titles(listed), (std::vector<std::string>{"a.txt", "bin/", "Boot/", "C.txt", "etc/"}));
    const std::string bin = path("bin");
    // The key is derived from the server key and the full path joined by a colon, so a maintainer
    // changing either part changes the key of each node.
    EXPECT_EQ(listed["fileList"][1], (Json{{"title", "bin"},
                                           {"key", tarvex::get_key("s1:" + bin)},
                                           {"path", bin},
                                           {"isLeaf", false},
                                           {"target", "s1"}}));
    const Json other = call("sftpGetFileTree", Json{{"path", srv_->path().string()}, {"target", "s2"}});
    // Both servers show the very same folder, so only the server part of the text given to get_key
    // can make the keys differ.
    EXPECT_NE(other["fileList"][1]["key"], listed["fileList"][1]["key"]);
    EXPECT_EQ(other["fileList"][1]["target"], "s2");

    const Json missing = call("sftpGetFileTree", Json{{"path", path("none")}});
    // Only part of the message is compared, and value() yields an empty text when errinfo is
    // absent, so a wrong reply is printed instead of raising an exception.
    EXPECT_NE(missing.value("errinfo", "").find("No such file"), std::string::npos) << missing.dump();
}

TEST_F(RemoteFilesTest, FileManagerListingGivesTheAbsolutePathAndEachEntrysDetails) {
    write_text_file(srv_->path() / "b.txt", "12345");
    fs::create_directory(srv_->path() / "Zed");
    fs::create_directory(srv_->path() / "alpha");
    fs::create_symlink(srv_->path() / "alpha", srv_->path() / "to-alpha");
    fs::permissions(srv_->path() / "b.txt", fs::perms(0640));
    give_to(srv_->path(), sshd_->user());

    // A relative path resolves on the server, as the shell would.
    const std::string relative = srv_->path().lexically_relative("/tmp").string();
    const Json listed = call("sftpListFolder", Json{{"path", "/tmp/./" + relative + "/alpha/.."}});
    ASSERT_FALSE(listed.contains("errinfo")) << listed.dump();
    // The reply carries the resolved path: "/tmp/./tx-files-X/alpha/.." has to come back as
    // /tmp/tx-files-X.
    EXPECT_EQ(listed["path"], srv_->path().string());
    std::vector<std::string> names;
    for (const Json& node : listed["fileList"])
        names.push_back(node["title"]);
    // Folders first (a link to one counts as one), then by name without case.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zed", "b.txt", "to-alpha"}));
    // The positions follow the order checked just above: b.txt is third and the link fourth. The
    // mode is compared as a number, octal 0640 being 416.
    const Json& file = listed["fileList"][2];
    EXPECT_EQ(file["size"], 5);
    EXPECT_EQ(file["mode"], 0640);
    EXPECT_EQ(file["isLeaf"], true);
    // The file was written a moment ago, so its time in Unix seconds lies far above this bound,
    // while a zero time would fail.
    EXPECT_GT(file["mtime"].get<std::int64_t>(), 1700000000);
    EXPECT_EQ(listed["fileList"][3]["link"], true);
    EXPECT_EQ(listed["fileList"][3]["isLeaf"], false);

    const Json home = call("sftpListFolder", Json::object());
    EXPECT_EQ(home.value("path", ""), tarvex::test::TestAccount::get().home().string()) << home.dump();
}

TEST_F(RemoteFilesTest, FileManagerDeleteTakesFilesAndFoldersButFollowsNoLinkAndKeepsFullFoldersUnlessAsked) {
    const fs::path outside = srv_->path() / "outside";
    fs::create_directories(outside);
    write_text_file(outside / "keep.txt", "keep");
    fs::create_directories(srv_->path() / "tree" / "deep" / "deeper");
    write_text_file(srv_->path() / "tree" / "deep" / "deeper" / "f", "x");
    write_text_file(srv_->path() / "tree" / "top.txt", "x");
    // A link inside the tree to a folder outside it: deleted as a link.
    fs::create_directory_symlink(outside, srv_->path() / "tree" / "deep" / "link-out");
    write_text_file(srv_->path() / "single.txt", "x");
    give_to(srv_->path(), sshd_->user());

    // Success is an empty object, so a null reply would fail here as much as an errinfo would.
    EXPECT_EQ(call("sftpDeletePath", Json{{"path", path("single.txt")}}), Json::object());
    EXPECT_FALSE(fs::exists(srv_->path() / "single.txt"));

    const Json kept = call("sftpDeletePath", Json{{"path", path("tree")}});
    // The refusal names the folder and has to come before anything is removed, which the check of
    // top.txt confirms.
    EXPECT_EQ(kept, (Json{{"errinfo", path("tree") + " is a folder with entries"}}));
    EXPECT_TRUE(fs::exists(srv_->path() / "tree" / "top.txt"));

    EXPECT_EQ(call("sftpDeletePath", Json{{"path", path("tree")}, {"recursive", true}}), Json::object());
    EXPECT_FALSE(fs::exists(srv_->path() / "tree"));
    // The folder outside the tree was reachable through link-out, so this file survives only if
    // the link itself was deleted.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    for (const char* root : {"/", "", ".", "//"}) {
        const Json refused = call("sftpDeletePath", Json{{"path", root}, {"recursive", true}});
        EXPECT_TRUE(refused.contains("errinfo")) << root;
    }
    // Deleting something that does not exist is reported, not taken as done.
    EXPECT_TRUE(call("sftpDeletePath", Json{{"path", path("none")}}).contains("errinfo"));
}

TEST_F(RemoteFilesTest, FileManagerRenameMovesButNeverReplacesAndNewFoldersAndModesApply) {
    write_text_file(srv_->path() / "a.txt", "a");
    write_text_file(srv_->path() / "b.txt", "b");
    give_to(srv_->path(), sshd_->user());
    EXPECT_EQ(call("sftpRenamePath", Json{{"from", path("a.txt")}, {"to", path("b.txt")}}),
              (Json{{"errinfo", path("b.txt") + " exists already"}}));
    // A refused rename leaves both sides alone: b.txt keeps its own content and a.txt remains for
    // the move into sub further down.
    EXPECT_EQ(tarvex::test::read_text_file(srv_->path() / "b.txt"), "b");

    EXPECT_EQ(call("sftpMakeFolder", Json{{"path", path("sub")}}), Json::object());
    EXPECT_TRUE(fs::is_directory(srv_->path() / "sub"));
    // Making a folder that exists already is an error, not a silent success.
    EXPECT_TRUE(call("sftpMakeFolder", Json{{"path", path("sub")}}).contains("errinfo"));
    EXPECT_EQ(call("sftpRenamePath", Json{{"from", path("a.txt")}, {"to", path("sub/moved.txt")}}),
              Json::object());
    EXPECT_EQ(tarvex::test::read_text_file(srv_->path() / "sub" / "moved.txt"), "a");

    struct Case {
        const char* mode;
        unsigned bits;
    };
    for (const Case c : {Case{"700", 0700}, Case{"rw-r-----", 0640}, Case{"0755", 0755}}) {
        EXPECT_EQ(call("sftpChangeMode", Json{{"path", path("b.txt")}, {"mode", c.mode}}), Json::object());
        struct stat st {};
        ::stat(path("b.txt").c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, c.bits) << c.mode;
    }
    // "99" fails on both counts, as it has two digits and 9 is not an octal digit.
    EXPECT_EQ(call("sftpChangeMode", Json{{"path", path("b.txt")}, {"mode", "99"}}).value("errinfo", ""),
              "The permissions are three octal digits (755) or nine letters (rwxr-xr-x)");
}

TEST_F(RemoteFilesTest, FileManagerOperationsNeedTheSftpRight) {
    // Overrides the session from SetUp; the servers stay the same, so the missing right is the
    // only difference from the other tests.
    load(api_, false);
    write_text_file(srv_->path() / "a.txt", "a");
    for (const char* op :
         {"sftpListFolder", "sftpDeletePath", "sftpRenamePath", "sftpMakeFolder", "sftpChangeMode"}) {
        EXPECT_EQ(
            call(op,
                 Json{{"path", path("a.txt")}, {"from", path("a.txt")}, {"to", path("c")}, {"mode", "777"}}),
            (Json{{"errinfo", "SFTP access denied"}}))
            << op;
    }
    EXPECT_TRUE(fs::exists(srv_->path() / "a.txt"));
}

TEST_F(RemoteFilesTest, OpenGivesBase64AndRefusesFoldersAndLargeFiles) {
    std::string bytes;
    // Covers each byte value once, including zero and bytes that are not valid UTF-8. Such content
    // could not stand in a JSON string as it is, hence the base64 in the reply.
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    write_text_file(srv_->path() / "bin.dat", bytes);
    write_text_file(srv_->path() / "empty", "");
    fs::create_directories(srv_->path() / "dir");
    EXPECT_EQ(call("open_remote_file", Json{{"path", path("bin.dat")}}),
              (Json{{"content", tarvex::base64_encode(bytes)}}));
    // An empty file opens normally with empty content; it must not be mistaken for a failed read.
    EXPECT_EQ(call("open_remote_file", Json{{"path", path("empty")}}), (Json{{"content", ""}}));
    EXPECT_EQ(call("open_remote_file", Json{{"path", path("dir")}}), (Json{{"errinfo", "Not a file"}}));
    EXPECT_EQ(call("open_remote_file", Json::object()), (Json{{"errinfo", "Not a file"}}));  // "/"

    ::setenv("TARVEX_REMOTE_OPEN_LIMIT", "255", 1);
    // The limit of 255 is one byte less than the file's 256, which opened without trouble above.
    // The variable belongs to the whole process, so it is removed right after the call to keep it
    // out of later tests.
    const Json refused = call("open_remote_file", Json{{"path", path("bin.dat")}});
    ::unsetenv("TARVEX_REMOTE_OPEN_LIMIT");
    EXPECT_NE(refused.value("errinfo", "").find("File too large to open"), std::string::npos)
        << refused.dump();
}

TEST_F(RemoteFilesTest, SaveReplacesContentKeepingModeAndLinks) {
    const fs::path target = srv_->path() / "conf.txt";
    write_text_file(target, "old content");
    ::chmod(target.c_str(), 0640);
    fs::create_symlink(target, srv_->path() / "link.txt");
    give_to(srv_->path(), sshd_->user());

    // The save goes through the link. The text holds a two-byte UTF-8 character, so a change of
    // encoding on the way would show in the comparison.
    EXPECT_EQ(call("save_remote_file", Json{{"path", path("link.txt")}, {"content", "neu \xc3\xa9\n"}}),
              Json::object());
    EXPECT_EQ(read_all(target), "neu \xc3\xa9\n");
    EXPECT_EQ(mode_of(target), 0640u);
    // Moving a new file over link.txt itself would turn the link into a plain file and leave
    // conf.txt with its old text; the save has to reach the link's target instead.
    EXPECT_TRUE(fs::is_symlink(srv_->path() / "link.txt"));
    EXPECT_EQ(names_starting(srv_->path(), ".").size(), 0u);  // no temporary file left

    // A missing parent is made; a missing grandparent is an SFTP error.
    EXPECT_EQ(call("save_remote_file", Json{{"path", path("new/file.txt")}, {"content", "x"}}),
              Json::object());
    EXPECT_EQ(read_all(srv_->path() / "new" / "file.txt"), "x");
    const Json deep = call("save_remote_file", Json{{"path", path("a/b/c.txt")}, {"content", "x"}});
    EXPECT_NE(deep.value("errinfo", "").find("No such file"), std::string::npos) << deep.dump();
    // Two levels are missing here, a and a/b, and the failed save must not leave the first one
    // behind.
    EXPECT_FALSE(fs::exists(srv_->path() / "a"));
}

TEST_F(RemoteFilesTest, SaveIntoAFolderOfAnotherUserIsPermissionDenied) {
    // This folder is not handed to the login. With 0755 and 0644 the login may look and read but
    // not write, so it is the write that fails, both for the existing file and for a new name in
    // the folder.
    TempDir root_owned("/tmp", "tx-root-");
    ::chmod(root_owned.path().c_str(), 0755);
    write_text_file(root_owned.path() / "f", "root's");
    ::chmod((root_owned.path() / "f").c_str(), 0644);
    const std::string f = (root_owned.path() / "f").string();
    EXPECT_EQ(call("save_remote_file", Json{{"path", f}, {"content", "x"}}),
              (Json{{"errinfo", "Permission denied"}}));
    EXPECT_EQ(read_all(root_owned.path() / "f"), "root's");
    EXPECT_EQ(call("create_remote_file", Json{{"path", root_owned.path().string()}, {"filename", "g"}}),
              (Json{{"errinfo", "Permission denied"}}));
}

TEST_F(RemoteFilesTest, TeamDataFilesUnderTarvexAreOwnerOnly) {
    const passwd* pw = ::getpwnam(sshd_->user().c_str());
    ASSERT_NE(pw, nullptr);
    const fs::path data = fs::path(pw->pw_dir) / ".tarvex";
    // The files go to the login's real home folder, not to the test's own one, so earlier data is
    // wiped before and after. Starting without the files also means that their modes come from
    // this test's calls.
    fs::remove_all(data);
    fs::create_directories(data);
    give_to(data, sshd_->user());
    // A relative path starts at the login's home. The teams folder does not exist yet and is made
    // by the save.
    EXPECT_EQ(call("save_remote_file", Json{{"path", ".tarvex/teams/T.json"}, {"content", "{}"}}),
              Json::object());
    EXPECT_EQ(read_all(data / "teams" / "T.json"), "{}");
    // The request asks for no mode, so owner-only access comes from where the file lies;
    // create_remote_file has to follow the same rule below.
    EXPECT_EQ(mode_of(data / "teams" / "T.json"), 0600u);
    EXPECT_EQ(call("create_remote_file", Json{{"path", ".tarvex"}, {"filename", "webhost.json"}}),
              Json::object());
    EXPECT_EQ(mode_of(data / "webhost.json"), 0600u);
    fs::remove_all(data);
}

TEST_F(RemoteFilesTest, BrowserUploadArrivesByteForByte) {
    std::string bytes;
    // A fixed pattern makes a failure repeatable. 7919 is odd, so each run of 256 bytes holds all
    // byte values: 0, 239, 222 and so on. The product passes the range of a 32-bit int near the
    // end, which is why i is made unsigned first.
    for (int i = 0; i < 300000; ++i)
        bytes += static_cast<char>((static_cast<unsigned>(i) * 7919u) % 256u);
    EXPECT_EQ(call("upload_remote_file", Json{{"path", srv_->path().string()},
                                              {"filename", "blob.bin"},
                                              {"filebody", tarvex::base64_encode(bytes)}}),
              Json::object());
    EXPECT_EQ(read_all(srv_->path() / "blob.bin"), bytes);
    // Without a filename and a body the upload does nothing and returns null, which differs from
    // both the empty object of a success and an error record.
    EXPECT_TRUE(call("upload_remote_file", Json{{"path", srv_->path().string()}}).is_null());
    EXPECT_EQ(call("upload_remote_folder", Json{{"path", srv_->path().string()}}),
              (Json{{"errinfo", "Desktop version only"}}));
    // A browser's download is the file's content.
    EXPECT_EQ(call("download_remote_file", Json{{"path", path("blob.bin")}}),
              (Json{{"content", tarvex::base64_encode(bytes)}}));
}

TEST_F(RemoteFilesTest, CreateMakesAnEmptyFileAndLeavesAnExistingOneAlone) {
    write_text_file(srv_->path() / "there.txt", "keep me");
    give_to(srv_->path(), sshd_->user());
    EXPECT_EQ(call("create_remote_file", Json{{"path", srv_->path().string()}, {"filename", "there.txt"}}),
              (Json{{"errinfo", "File exists"}}));
    // The refusal alone would not show whether the file had been emptied first.
    EXPECT_EQ(read_all(srv_->path() / "there.txt"), "keep me");
    EXPECT_EQ(call("create_remote_file", Json{{"path", srv_->path().string()}, {"filename", "new.txt"}}),
              Json::object());
    EXPECT_TRUE(fs::is_regular_file(srv_->path() / "new.txt"));
    EXPECT_EQ(fs::file_size(srv_->path() / "new.txt"), 0u);
}

TEST_F(RemoteFilesTest, RefusalsBeforeAnyRequest) {
    // A separate object holds the session without the right, so api_ keeps its own for the checks
    // after the loop.
    tarvex::ApiOverHttp denied{"d", "Mozilla/5.0"};
    load(denied, false);
    for (const char* op : {"sftpGetFileTree", "open_remote_file", "save_remote_file", "create_remote_file",
                           "download_remote_file", "upload_remote_file", "upload_remote_folder",
                           "addSftpProjectItem", "delSftpProjectItem"})
        EXPECT_EQ(denied.callApi(op, Json{{"target", "s1"}}), (Json{{"errinfo", "SFTP access denied"}}))
            << op;
    // The two failures stay apart: an unknown key has no server entry at all, while "down" has one
    // but no connection can be made.
    EXPECT_EQ(call("sftpGetFileTree", Json{{"target", "nosuch"}}), (Json{{"errinfo", "Server not found"}}));
    EXPECT_EQ(call("open_remote_file", Json{{"target", "down"}, {"path", "/etc/hostname"}}),
              (Json{{"errinfo", "No server connection"}}));
}

TEST_F(RemoteFilesTest, DesktopDialogCancelledChangesNothing) {
    tarvex::ApiDesktop desktop{"token", tarvex::get_custom_user_agent()};
    load(desktop, true);
    // Null stands for a dialog that was closed without a choice; an errinfo would mean that the
    // operation had failed. The empty folder then shows that no upload took place.
    for (const char* op : {"download_remote_file", "upload_remote_file", "upload_remote_folder"})
        EXPECT_TRUE(desktop.callApi(op, Json{{"target", "s1"}, {"path", srv_->path().string()}}).is_null())
            << op;
    EXPECT_TRUE(fs::is_empty(srv_->path()));
    // TearDown closes only the connections of api_, so this local object has to close its own.
    desktop.closeCombConnections(nullptr);
}

TEST_F(RemoteFilesTest, SftpWorksWhileTheShellStreamsOutput) {
    write_text_file(srv_->path() / "r.txt", "read me");
    give_to(srv_->path(), sshd_->user());
    ASSERT_EQ(call("sftpGetFileTree", Json{{"path", srv_->path().string()}})["fileList"].size(), 1u);
    auto client = api_.combinedConnection("s1");
    ASSERT_NE(client, nullptr);
    // The newline at the end makes the shell run the loop, whose output is long enough to keep the
    // connection busy during the file operations.
    client->send_to_channel("for i in $(seq 1 300000); do echo streaming line $i; done\n");
    // Gives the output time to begin, so that the calls below overlap with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 5; ++i) {
        const std::string name = "w" + std::to_string(i) + ".txt";
        EXPECT_EQ(call("save_remote_file", Json{{"path", path(name)}, {"content", name}}), Json::object());
        // Reading back at once what was just saved shows that the shell's output does not get
        // mixed into the file data.
        EXPECT_EQ(call("open_remote_file", Json{{"path", path(name)}}),
                  (Json{{"content", tarvex::base64_encode(name)}}));
    }
    // r.txt and the five files w0.txt to w4.txt make six.
    EXPECT_EQ(titles(call("sftpGetFileTree", Json{{"path", srv_->path().string()}})).size(), 6u);
    // Byte 3 is Ctrl-C, which interrupts the loop if it is still printing.
    client->send_to_channel("\x03");
}

// sudo saves with two rules for the test login, written here and removed
// afterwards: "mv" into <root folder>/open without a password, any other
// "mv" only with one (which a command without a terminal cannot give).
class SudoSaveTest : public RemoteFilesTest {
  protected:
    // This hides the base's function of the same name, so GoogleTest does not run that one by
    // itself. It is called first because the rules below need the login's name from the sshd
    // fixture.
    static void SetUpTestSuite() {
        RemoteFilesTest::SetUpTestSuite();
        root_ = new TempDir("/tmp", "tx-sudo-");
        ::chmod(root_->path().c_str(), 0755);
        fs::create_directories(root_->path() / "open");
        fs::create_directories(root_->path() / "locked");
        // The process id keeps two test runs from sharing a rule file. The name has no dot, since
        // sudo skips files with one in this folder.
        rules_ = "/etc/sudoers.d/tarvex-test-" + std::to_string(::getpid());
        const std::string user = sshd_->user();
        // In sudoers the last matching rule wins, so the general one that asks for a password
        // stands first and the exceptions follow. Arguments are matched too, hence a rule of its
        // own for "mv -n". The stream is a temporary, so the file is written and closed before its
        // mode is set.
        std::ofstream(rules_) << user << " ALL=(root) /usr/bin/mv\n"
                              << user << " ALL=(root) NOPASSWD: /usr/bin/mv ./* "
                              << (root_->path() / "open").string() << "/*\n"
                              << user << " ALL=(root) NOPASSWD: /usr/bin/mv -n ./* "
                              << (root_->path() / "open").string() << "/*\n";
        ::chmod(rules_.c_str(), 0440);
    }
    // Undoes the setup in reverse: the rules go first, then the folders, and the base's sshd last.
    static void TearDownTestSuite() {
        ::unlink(rules_.c_str());
        delete root_;
        root_ = nullptr;
        RemoteFilesTest::TearDownTestSuite();
    }

    // Temporary files of a sudo save left in the login's home.
    static std::vector<std::string> leftovers(const std::string& target) {
        const passwd* pw = ::getpwnam(sshd_->user().c_str());
        // The temporary file's name begins with the key of the target path, so only files
        // belonging to this target are found.
        return names_starting(pw->pw_dir, tarvex::get_key(target));
    }

    static TempDir* root_;
    static std::string rules_;
};

TempDir* SudoSaveTest::root_ = nullptr;
std::string SudoSaveTest::rules_;

TEST_F(SudoSaveTest, SavesIntoARootFolderKeepingTheTargetMode) {
    // A machine without sudo skips the test instead of failing it.
    if (::access("/usr/bin/sudo", X_OK) != 0)
        GTEST_SKIP() << "sudo is not installed (scripts/install-test-deps)";
    // The quote and the spaces would break a shell command that did not quote the name properly.
    const fs::path target = root_->path() / "open" / "it's a file";
    write_text_file(target, "root only");
    ::chmod(target.c_str(), 0640);
    EXPECT_EQ(
        call("save_remote_file", Json{{"path", target.string()}, {"content", "changed"}, {"sudo", true}}),
        Json::object());
    EXPECT_EQ(read_all(target), "changed");
    // The moved file is a new one, so the old mode has to be carried over to it on purpose;
    // otherwise 0640 would be lost.
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_TRUE(leftovers(target.string()).empty());

    // Without sudo the login may not write there.
    EXPECT_EQ(call("save_remote_file", Json{{"path", target.string()}, {"content", "x"}}),
              (Json{{"errinfo", "Permission denied"}}));

    // Creating through sudo: a new file, then the same name again.
    const std::string folder = (root_->path() / "open").string();
    EXPECT_EQ(call("create_remote_file", Json{{"path", folder}, {"filename", "made"}, {"sudo", true}}),
              Json::object());
    EXPECT_TRUE(fs::is_regular_file(root_->path() / "open" / "made"));
    // Even with root's rights an existing file is not replaced by a create, and its content is
    // checked again below.
    EXPECT_EQ(call("create_remote_file", Json{{"path", folder}, {"filename", "it's a file"}, {"sudo", true}}),
              (Json{{"errinfo", "File exists"}}));
    EXPECT_EQ(read_all(target), "changed");
}

TEST_F(SudoSaveTest, RefusedMoveReportsSudoAndLeavesNoTemporaryFile) {
    if (::access("/usr/bin/sudo", X_OK) != 0)
        GTEST_SKIP() << "sudo is not installed (scripts/install-test-deps)";
    // The rules without a password name only the open folder. For this path just the general rule
    // matches, and as no password can be typed, sudo refuses the move.
    const fs::path target = root_->path() / "locked" / "conf";
    write_text_file(target, "unchanged");
    const Json refused =
        call("save_remote_file", Json{{"path", target.string()}, {"content", "new"}, {"sudo", true}});
    // Looks for the word only, because the rest of the message is sudo's own text.
    EXPECT_NE(refused.value("errinfo", "").find("sudo"), std::string::npos) << refused.dump();
    EXPECT_EQ(read_all(target), "unchanged");
    // The new content is already in the login's home when the move is refused, so the failure path
    // has to remove it as well.
    EXPECT_TRUE(leftovers(target.string()).empty());
}

}  // namespace
