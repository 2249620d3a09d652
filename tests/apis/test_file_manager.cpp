// The file manager's operations (list with details, delete, rename, new
// folder, permissions) through an API object, against a real sshd on
// 127.0.0.1; the "server" is this machine, so the test checks the remote
// side in the file system.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "apis/api_over_http.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/text_files.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tarvex::test::SshdFixture;
using tarvex::test::TempDir;
using tarvex::test::TempHome;
using tarvex::test::write_text_file;

// One sshd serves the whole suite, since starting it for each test is not needed, while GoogleTest
// builds a new fixture object per test. So the home, the remote folder and the API object with its
// session start fresh each time.
class FileManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sshd_ = new SshdFixture(); }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }

    void SetUp() override {
        srv_ = std::make_unique<TempDir>("/tmp", "tx-manager-");
        // Gives the API object its session directly: the sftp right and a single server, s1, that
        // points at the suite's sshd. The tests' calls rely on that key.
        api_.adopt_session_reply(Json{{"team0", "T"},
                                      {"accesses", {{"sftp", true}}},
                                      {"servers", Json::array({Json{{"key", "s1"},
                                                                    {"address", sshd_->host()},
                                                                    {"port", sshd_->port()},
                                                                    {"username", sshd_->user()},
                                                                    {"password", sshd_->password()}}})}},
                                 Json::object());
    }
    void TearDown() override {
        // Connections are closed before the folder they worked in is removed.
        api_.closeCombConnections(nullptr);
        srv_.reset();
    }

    // The remote side belongs to the login, as a user's files would.
    void hand_over() const {
        // Call this after the last file is written, because entries made later keep the test
        // process as owner. lchown changes a link itself and not its target. A failed ASSERT
        // leaves only this helper, not the calling test, and it needs a function returning void.
        const passwd* pw = ::getpwnam(sshd_->user().c_str());
        ASSERT_NE(pw, nullptr);
        ::lchown(srv_->path().c_str(), pw->pw_uid, pw->pw_gid);
        for (const auto& entry : fs::recursive_directory_iterator(srv_->path()))
            ::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
    }

    // Params come by value, so adding the target does not alter the caller's object.
    Json call(const std::string& name, Json params) {
        params["target"] = "s1";
        return api_.callApi(name, params);
    }
    std::string path(const std::string& name) const { return (srv_->path() / name).string(); }

    static SshdFixture* sshd_;
    // Declared before api_, so it is set up first and outlives the API object.
    TempHome home_;
    std::unique_ptr<TempDir> srv_;
    tarvex::ApiOverHttp api_{"id", "Mozilla/5.0"};
};

SshdFixture* FileManagerTest::sshd_ = nullptr;

TEST_F(FileManagerTest, ListingGivesTheAbsolutePathAndEachEntrysDetails) {
    write_text_file(srv_->path() / "b.txt", "12345");
    fs::create_directory(srv_->path() / "Zed");
    fs::create_directory(srv_->path() / "alpha");
    fs::create_symlink(srv_->path() / "alpha", srv_->path() / "to-alpha");
    fs::permissions(srv_->path() / "b.txt", fs::perms(0640));
    hand_over();

    // A relative path resolves on the server, as the shell would.
    const std::string relative = srv_->path().lexically_relative("/tmp").string();
    // With a folder /tmp/tx-manager-X the request is "/tmp/./tx-manager-X/alpha/..". The reply has
    // to name it as /tmp/tx-manager-X, with the dot dropped and "alpha/.." cancelled out.
    const Json listed = call("sftpListFolder", Json{{"path", "/tmp/./" + relative + "/alpha/.."}});
    ASSERT_FALSE(listed.contains("errinfo")) << listed.dump();
    EXPECT_EQ(listed["path"], srv_->path().string());
    std::vector<std::string> names;
    for (const Json& node : listed["fileList"])
        names.push_back(node["title"]);
    // Folders first (a link to one counts as one), then by name without case.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zed", "b.txt", "to-alpha"}));
    // Index 2 is b.txt and index 3 the link, as in the order checked above. Size 5 is the length
    // of "12345"; the mode is a plain number holding the permission bits, so octal 0640 travels as
    // 416.
    const Json& file = listed["fileList"][2];
    EXPECT_EQ(file["size"], 5);
    EXPECT_EQ(file["mode"], 0640);
    EXPECT_EQ(file["isLeaf"], true);
    EXPECT_GT(file["mtime"].get<std::int64_t>(), 1700000000);
    EXPECT_EQ(listed["fileList"][3]["link"], true);
    // The link is no leaf because its target, alpha, is a folder.
    EXPECT_EQ(listed["fileList"][3]["isLeaf"], false);

    // Without a path the listing is that of the login's home folder.
    const Json home = call("sftpListFolder", Json::object());
    EXPECT_EQ(home.value("path", ""), tarvex::test::TestAccount::get().home().string()) << home.dump();
}

TEST_F(FileManagerTest, DeleteTakesFilesAndFoldersButFollowsNoLinkAndKeepsFullFoldersUnlessAsked) {
    const fs::path outside = srv_->path() / "outside";
    fs::create_directories(outside);
    write_text_file(outside / "keep.txt", "keep");
    fs::create_directories(srv_->path() / "tree" / "deep" / "deeper");
    write_text_file(srv_->path() / "tree" / "deep" / "deeper" / "f", "x");
    write_text_file(srv_->path() / "tree" / "top.txt", "x");
    // A link inside the tree to a folder outside it: deleted as a link.
    fs::create_directory_symlink(outside, srv_->path() / "tree" / "deep" / "link-out");
    write_text_file(srv_->path() / "single.txt", "x");
    hand_over();

    EXPECT_EQ(call("sftpDeletePath", Json{{"path", path("single.txt")}}), Json::object());
    EXPECT_FALSE(fs::exists(srv_->path() / "single.txt"));

    const Json kept = call("sftpDeletePath", Json{{"path", path("tree")}});
    // Without "recursive" a folder with entries is refused as a whole; top.txt is checked next to
    // show that nothing was deleted before the refusal.
    EXPECT_EQ(kept, (Json{{"errinfo", path("tree") + " is a folder with entries"}}));
    EXPECT_TRUE(fs::exists(srv_->path() / "tree" / "top.txt"));

    EXPECT_EQ(call("sftpDeletePath", Json{{"path", path("tree")}, {"recursive", true}}), Json::object());
    EXPECT_FALSE(fs::exists(srv_->path() / "tree"));
    // Had the delete gone through link-out instead of removing the link, keep.txt would be gone.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // These have to be refused even with "recursive" set. The server is this machine, so a delete
    // that got through would reach real files, as far as the login's rights go.
    for (const char* root : {"/", "", ".", "//"}) {
        const Json refused = call("sftpDeletePath", Json{{"path", root}, {"recursive", true}});
        EXPECT_TRUE(refused.contains("errinfo")) << root;
    }
    EXPECT_TRUE(call("sftpDeletePath", Json{{"path", path("none")}}).contains("errinfo"));
}

TEST_F(FileManagerTest, RenameMovesButNeverReplacesAndNewFoldersAndModesApply) {
    write_text_file(srv_->path() / "a.txt", "a");
    write_text_file(srv_->path() / "b.txt", "b");
    hand_over();
    EXPECT_EQ(call("sftpRenamePath", Json{{"from", path("a.txt")}, {"to", path("b.txt")}}),
              (Json{{"errinfo", path("b.txt") + " exists already"}}));
    // Besides b.txt keeping its content, a.txt has to survive the refusal, since the move into sub
    // below still needs it.
    EXPECT_EQ(tarvex::test::read_text_file(srv_->path() / "b.txt"), "b");

    EXPECT_EQ(call("sftpMakeFolder", Json{{"path", path("sub")}}), Json::object());
    EXPECT_TRUE(fs::is_directory(srv_->path() / "sub"));
    EXPECT_TRUE(call("sftpMakeFolder", Json{{"path", path("sub")}}).contains("errinfo"));
    EXPECT_EQ(call("sftpRenamePath", Json{{"from", path("a.txt")}, {"to", path("sub/moved.txt")}}),
              Json::object());
    EXPECT_EQ(tarvex::test::read_text_file(srv_->path() / "sub" / "moved.txt"), "a");

    struct Case {
        const char* mode;
        unsigned bits;
    };
    // The same bits can be written in three ways. For "rw-r-----" the groups are rw- = 4+2 = 6,
    // r-- = 4 and --- = 0, which gives 0640; a leading zero as in "0755" is accepted too.
    for (const Case c : {Case{"700", 0700}, Case{"rw-r-----", 0640}, Case{"0755", 0755}}) {
        EXPECT_EQ(call("sftpChangeMode", Json{{"path", path("b.txt")}, {"mode", c.mode}}), Json::object());
        struct stat st {};
        ::stat(path("b.txt").c_str(), &st);
        // The mask drops the file type from st_mode and keeps the permission, setuid, setgid and
        // sticky bits, so an unwanted special bit would show up.
        EXPECT_EQ(st.st_mode & 07777, c.bits) << c.mode;
    }
    EXPECT_EQ(call("sftpChangeMode", Json{{"path", path("b.txt")}, {"mode", "99"}}).value("errinfo", ""),
              "The permissions are three octal digits (755) or nine letters (rwxr-xr-x)");
}

TEST_F(FileManagerTest, EveryOperationNeedsTheSftpRight) {
    // Replaces the session from SetUp with one lacking the sftp right. The server is still listed,
    // so the refusal comes from the right and not from an unknown target.
    api_.adopt_session_reply(
        Json{{"team0", "T"},
             {"accesses", {{"sftp", false}}},
             {"servers", Json::array({Json{{"key", "s1"}, {"address", sshd_->host()}}})}},
        Json::object());
    write_text_file(srv_->path() / "a.txt", "a");
    for (const char* op :
         {"sftpListFolder", "sftpDeletePath", "sftpRenamePath", "sftpMakeFolder", "sftpChangeMode"}) {
        // One params object carries the fields of all five operations, so that none can fail for
        // lack of an argument instead of the right.
        EXPECT_EQ(
            call(op,
                 Json{{"path", path("a.txt")}, {"from", path("a.txt")}, {"to", path("c")}, {"mode", "777"}}),
            (Json{{"errinfo", "SFTP access denied"}}))
            << op;
    }
    EXPECT_TRUE(fs::exists(srv_->path() / "a.txt"));
}

}  // namespace
