// Local project trees, reading and saving local files and the exclusion list
// operations of the desktop object, on real folders in a temporary HOME.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "apis/api_desktop.h"
#include "apis/api_over_http.h"
#include "apis/local_files.h"
#include "consts/consts.h"
#include "support/answered.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tarvex::ApiDesktop;
using tarvex::test::answered;
using tarvex::test::TempHome;

using tarvex::test::write_text_file;

std::string read_all(const fs::path& path) {
    return tarvex::test::read_text_file(path);
}

// Titles of a node list, depth first, folders marked with "/".
void titles(const Json& nodes, const std::string& prefix, std::vector<std::string>& out) {
    // Each folder is written before its contents, with its own path as the prefix for them: a
    // folder src holding main.c gives "src/" and then "src/main.c". The resulting list therefore
    // checks order and nesting at once.
    for (const Json& node : nodes) {
        // The presence of the key decides, not its content, so an empty folder still gets its "/".
        const bool folder = node.contains("children");
        out.push_back(prefix + node["title"].get<std::string>() + (folder ? "/" : ""));
        if (folder)
            titles(node["children"], prefix + node["title"].get<std::string>() + "/", out);
    }
}

std::vector<std::string> titles(const Json& nodes) {
    std::vector<std::string> out;
    titles(nodes, "", out);
    return out;
}

class LocalFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        proj_ = fs::path(home_.path()) / "proj";
        fs::create_directories(proj_);
    }

    // A desktop session with two projects; `excludes` as the team's lines
    // (an empty list gives the default lines).
    void load_session(const Json& excludes) {
        // The project "web" has the test folder plus an empty string as a second folder, and
        // "other" has the whole temporary HOME. A listing of "web" must cope with the empty entry.
        Json projects = Json::array();
        projects.push_back(
            {{"label", "web"}, {"folders", {{"localhost", Json::array({proj_.string(), ""})}}}});
        projects.push_back({{"label", "other"}, {"folders", {{"localhost", Json::array({home_.path()})}}}});
        // The reply is handed straight to the object, which puts the session in place without a
        // sign-in.
        api_.adopt_session_reply(Json{{"team0", "T"}, {"local_projects", projects}, {"excludes", excludes}},
                                 Json::object());
    }

    // Members are built in this order and destroyed in reverse, so the temporary HOME is there
    // before api_ is constructed and outlasts it.
    TempHome home_;
    fs::path proj_;
    ApiDesktop api_{"token", tarvex::get_custom_user_agent()};
};

TEST_F(LocalFilesTest, TreeListsFoldersFirstInByteOrderAndLeavesOutDefaultExclusions) {
    write_text_file(proj_ / "README.md", "r");
    write_text_file(proj_ / "logo.png", "p");
    write_text_file(proj_ / "app.pyc", "c");
    write_text_file(proj_ / "b.txt", "b");
    write_text_file(proj_ / "a.txt", "a");
    write_text_file(proj_ / ".git" / "HEAD", "h");
    write_text_file(proj_ / "Z" / "z.c", "z");
    write_text_file(proj_ / "src" / "main.c", "m");
    fs::create_directories(proj_ / "A");
    load_session(Json::array());
    // An empty list from the team is replaced by the default lines. These are what keep logo.png,
    // app.pyc and .git out of the tree expected below.
    ASSERT_EQ(api_.listExclude(), Json(tarvex::DEFAULT_EXCLUDE));

    const Json result = answered(api_.getFolderFiles(Json{{"lpname", "web"}}));
    ASSERT_FALSE(tarvex::has_errinfo(result)) << result.dump();
    // Every project appears; only the one asked for is filled in.
    EXPECT_EQ(result["other"], Json::array());
    ASSERT_EQ(result["web"].size(), 1u);  // the empty folder entry is skipped
    const Json& root = result["web"][0];
    // The session type is an ordered JSON object, so its text shows the order in which keys were
    // inserted. The first 20 characters end right after "title" and so prove that "root" comes
    // first.
    EXPECT_EQ(root.dump().substr(0, 20), R"({"root":true,"title")");
    EXPECT_EQ(root["title"], "proj");
    EXPECT_EQ(root["path"], proj_.string());
    EXPECT_EQ(root["key"], tarvex::get_key(proj_.string()));
    // Byte order puts capitals before small letters: Z comes before src among the folders, and
    // README.md before a.txt among the files. A has no contents but is listed all the same.
    EXPECT_EQ(titles(root["children"]), (std::vector<std::string>{"A/", "Z/", "Z/z.c", "src/", "src/main.c",
                                                                  "README.md", "a.txt", "b.txt"}));
    // Index 3 counts direct children only: A, Z and src take 0 to 2, so the first file follows.
    // The nested z.c and main.c are not counted here.
    const Json& file = root["children"][3];
    EXPECT_EQ(file, (Json{{"title", "README.md"},
                          {"key", tarvex::get_key((proj_ / "README.md").string())},
                          {"path", (proj_ / "README.md").string()},
                          {"isLeaf", true}}));
}

TEST_F(LocalFilesTest, ExclusionLinesOfTheTeamApplyByNameAndPath) {
    write_text_file(proj_ / "build" / "x.o", "x");
    write_text_file(proj_ / "sub" / "dist" / "y", "y");
    write_text_file(proj_ / "sub" / "scratch" / "t.txt", "t");
    write_text_file(proj_ / "sub" / "keep.txt", "k");
    // (The temporary HOME itself lies below /tmp.)
    load_session(Json::array({"build  dist", "*/scratch/*"}));
    Json roots = answered(api_.getFolderFiles(Json::object()))["web"];
    EXPECT_EQ(titles(roots[0]["children"]),
              (std::vector<std::string>{"sub/", "sub/scratch/", "sub/keep.txt"}));

    // An empty list leaves everything in.
    api_.updateGlobalExcludes(Json{{"excludes", Json::array()}});
    roots = answered(api_.getFolderFiles(Json::object()))["web"];
    // The eight are build, sub, sub/dist and sub/scratch, plus x.o, y, t.txt and keep.txt. Unlike
    // an empty list in the session reply, an empty list set here does not bring back the default
    // lines.
    EXPECT_EQ(titles(roots[0]["children"]).size(), 8u);

    // A root is excluded by its full path only, not by its name.
    api_.updateGlobalExcludes(Json{{"excludes", Json::array({"proj"})}});
    EXPECT_EQ(answered(api_.getFolderFiles(Json::object()))["web"].size(), 1u);
    api_.updateGlobalExcludes(Json{{"excludes", Json::array({proj_.string()})}});
    // With its only root excluded, the project keeps its key and gets an empty list.
    EXPECT_EQ(answered(api_.getFolderFiles(Json::object()))["web"], Json::array());
}

TEST_F(LocalFilesTest, AddExcludeToFolderAddsEachPathOnceEvenWhenSavingIsRefused) {
    write_text_file(proj_ / "gen" / "g.txt", "g");
    write_text_file(proj_ / "kept.txt", "k");
    load_session(Json::array({"*.o"}));
    const std::string gen = (proj_ / "gen").string();
    const Json result = answered(api_.addExcludeToFolder(Json{{"path", gen}, {"label", "web"}}));
    // The second call has the same path and must not add a second line for it.
    api_.addExcludeToFolder(Json{{"path", gen}, {"label", "web"}});
    // No `writable` right: nothing reaches the service, the list keeps it.
    EXPECT_EQ(api_.getGlobalExcludes(Json()), Json::array({"*.o", gen}));
    // The reply already carries the trees as they look after the new exclusion, so gen is gone
    // without another call to getFolderFiles.
    EXPECT_EQ(titles(result["folderFiles"]["web"][0]["children"]), std::vector<std::string>{"kept.txt"});
}

TEST_F(LocalFilesTest, LinkCycleEndsAndEachEntryIsListedOnce) {
    write_text_file(proj_ / "a" / "f.txt", "f");
    fs::create_directory_symlink(proj_, proj_ / "a" / "up");  // back to the root
    // This link leads to the folder that contains it, the shortest possible cycle.
    fs::create_directory_symlink(proj_ / "a", proj_ / "a" / "self");
    write_text_file(fs::path(home_.path()) / "outside" / "o.txt", "o");
    fs::create_directory_symlink(fs::path(home_.path()) / "outside", proj_ / "out");  // followed
    // A link to a folder already on the way down is listed as a folder but not entered again:
    // a/self and a/up appear with nothing below them. The link out leads to a folder not met
    // before, so its o.txt is listed.
    const Json nodes = tarvex::get_files(proj_.string(), tarvex::ExclusionPatterns());
    EXPECT_EQ(titles(nodes),
              (std::vector<std::string>{"a/", "a/self/", "a/up/", "a/f.txt", "out/", "out/o.txt"}));
}

// The tree text is written without JSON values: it must be what the JSON
// library writes for the same nodes, byte for byte, for every kind of name.
TEST_F(LocalFilesTest, TreeTextIsTheLibrarysTextForNamesThatNeedEscapes) {
    const std::vector<std::string> names = {
        "plain.txt",   "quo\"te", "back\\slash", "tab\there", "new\nline", "ctl\x01", "del\x7f",
        "caf\xc3\xa9",  // UTF-8
        "bad\xff",      // not UTF-8: replaced as in any reply
    };
    fs::create_directories(proj_ / "dir \"x\"");
    for (const std::string& name : names)
        write_text_file(proj_ / "dir \"x\"" / name, "x");
    write_text_file(proj_ / "top.txt", "t");

    // The comparison is made on text, so the order of keys matters: title, key, path, and then
    // either isLeaf or children. The helper adds the common three, and the callers append the last
    // one.
    const auto node = [](const std::string& title, const std::string& path) {
        return Json{{"title", title}, {"key", tarvex::get_key(path)}, {"path", path}};
    };
    std::vector<std::string> sorted = names;
    // std::string compares its characters as unsigned bytes, the same order the listing uses, so
    // names with bytes above 0x7f also land where expected.
    std::sort(sorted.begin(), sorted.end());
    Json children = Json::array();
    for (const std::string& name : sorted) {
        // The key is taken from the raw path, before any bytes that are not UTF-8 are replaced for
        // output.
        const std::string path = (proj_ / "dir \"x\"" / name).string();
        Json file = node(name, path);
        file["isLeaf"] = true;
        children.push_back(file);
    }
    Json folder = node("dir \"x\"", (proj_ / "dir \"x\"").string());
    folder["children"] = children;
    Json top = node("top.txt", (proj_ / "top.txt").string());
    top["isLeaf"] = true;
    // The folder goes first because folders precede files at each level.
    const Json expected = Json::array({folder, top});

    const std::string text = tarvex::files_json(proj_.string(), tarvex::ExclusionPatterns());
    // These arguments ask for compact text, leave valid non-ASCII characters as they are and
    // replace invalid UTF-8. The library's default handler would throw on "bad\xff" instead.
    EXPECT_EQ(text, expected.dump(-1, ' ', false, Json::error_handler_t::replace));
    // The finished text is put into a reply as it is. The result must equal the text of a reply
    // holding the same nodes as ordinary values, so it may not be quoted or escaped a second time.
    EXPECT_EQ(tarvex::to_reply_text(Json{{"web", tarvex::raw_json(text)}}),
              (Json{{"web", expected}}).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A folder that cannot be read fails the listing with its path, whether the
// top folder's threads meet it or the walk below them.
TEST_F(LocalFilesTest, UnreadableFolderFailsTheListingWithItsPath) {
    // The folders must be reachable by the unprivileged account the walk
    // runs as when the tests run as root (who reads any folder).
    tarvex::test::TempDir open_dir("/tmp", "tx-unreadable-");
    ::chmod(open_dir.path().c_str(), 0755);
    const fs::path root = open_dir.path() / "proj";
    // The first folder lies directly in the root and the second two levels further down, so that
    // the two ways of meeting it are both taken.
    for (const fs::path& locked : {root / "locked", root / "b" / "deep" / "locked"}) {
        SCOPED_TRACE(locked.string());
        write_text_file(root / "a" / "f.txt", "f");
        write_text_file(locked / "secret.txt", "s");
        write_text_file(root / "b" / "deep" / "g.txt", "g");
        ::chmod(locked.c_str(), 0);
        // The listing runs in a child process because giving up root cannot be undone. The parent
        // keeps its rights, which it needs to restore the mode and remove the folders.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group must be changed first: once the user id is given up, the process may no
            // longer change its group.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
            // The child reports through its exit code and leaves with _exit, so it neither runs
            // the test framework's remaining steps nor the destructor of the temporary folder,
            // which the parent still uses. The error must carry EACCES, and its message must begin
            // with the full path of the locked folder.
            try {
                tarvex::files_json(root.string(), tarvex::ExclusionPatterns());
                ::_exit(1);
            } catch (const std::system_error& e) {
                ::_exit(e.code().value() == EACCES && std::string(e.what()).find(locked.string()) == 0 ? 0
                                                                                                       : 2);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit code has a meaning only if the child ended by itself and not through a signal.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: listed anyway, 2: another failure, 3: no unprivileged account";
        ::chmod(locked.c_str(), 0755);
        // Removing the tree gives the second round a fresh start; a leftover root/locked could
        // otherwise be the folder that fails. The mode has to be restored first, since a folder
        // without rights cannot be emptied by an ordinary user.
        fs::remove_all(root);
    }
}

TEST_F(LocalFilesTest, ReadNormalizesLineEndsAndReportsMissingFiles) {
    write_text_file(proj_ / "dos.txt", "one\r\ntwo\rthree\n");
    // Both "\r\n" and a lone "\r" become a single "\n". Success gives the bare text, while a
    // failure gives an object with errinfo, so callers must look at the type of the reply.
    EXPECT_EQ(api_.read_file(Json{{"path", (proj_ / "dos.txt").string()}}), "one\ntwo\nthree\n");
    const std::string missing = (proj_ / "nope.txt").string();
    EXPECT_EQ(api_.read_file(Json{{"path", missing}}), (Json{{"errinfo", "File not found: " + missing}}));
    EXPECT_EQ(api_.read_file(Json::object()), (Json{{"errinfo", "File not found: "}}));
    // The two bytes are not valid UTF-8, and such a file is answered with an error rather than
    // with altered text.
    write_text_file(proj_ / "bin", std::string("\xff\xfe", 2));
    EXPECT_TRUE(tarvex::has_errinfo(api_.read_file(Json{{"path", (proj_ / "bin").string()}})));
}

TEST_F(LocalFilesTest, SaveKeepsModeAndLinksAndLeavesNoTemporaryFile) {
    const fs::path target = proj_ / "conf.txt";
    write_text_file(target, "old");
    ::chmod(target.c_str(), 0640);
    fs::create_symlink(target, proj_ / "link.txt");
    // The path given is the link, but the content must arrive in conf.txt with the link still in
    // place. A save that simply renamed a new file over the given path would replace the link by a
    // regular file.
    const Json saved =
        api_.save_file(Json{{"path", (proj_ / "link.txt").string()}, {"content", "new\nlines"}});
    EXPECT_EQ(saved, Json::object());
    EXPECT_TRUE(fs::is_symlink(proj_ / "link.txt"));
    EXPECT_EQ(read_all(target), "new\nlines");
    struct stat st {};
    ::stat(target.c_str(), &st);
    // The mask removes the file type bits from st_mode and leaves the permissions, which must be
    // the 0640 set before the save.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The two entries are conf.txt and link.txt; a forgotten temporary file would make three.
    EXPECT_EQ(std::distance(fs::directory_iterator(proj_), fs::directory_iterator()), 2);

    // A new file, and a folder that does not exist.
    EXPECT_EQ(api_.save_file(Json{{"path", (proj_ / "new.txt").string()}}), Json::object());
    // Without "content" the file is created empty.
    EXPECT_EQ(read_all(proj_ / "new.txt"), "");
    // Saving does not create missing parent folders.
    EXPECT_TRUE(tarvex::has_errinfo(api_.save_file(Json{{"path", (proj_ / "no" / "x").string()}})));
}

TEST_F(LocalFilesTest, SaveThatFailsHalfwayLeavesTheOldContent) {
    const fs::path target = proj_ / "big.txt";
    write_text_file(target, "precious");
    // A file size limit: the write stops with EFBIG after 4 KiB.
    ::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process, so it is ignored first and the write reports an error
    // instead. The old limit is kept so that it can be put back.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
    // again.
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The 100000 bytes are well above the limit of 4096, so the write cannot complete. Limit and
    // signal are restored before the checks, because a failing ASSERT leaves the function at once
    // and would leave later tests with the small limit.
    const Json result =
        api_.save_file(Json{{"path", target.string()}, {"content", std::string(100000, 'x')}});
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, SIG_DFL);
    ASSERT_TRUE(tarvex::has_errinfo(result));
    EXPECT_NE(result["errinfo"].get<std::string>().find("File too large"), std::string::npos)
        << result.dump();
    EXPECT_EQ(read_all(target), "precious");
    // Only big.txt may be left: the partly written data must be removed after the failure as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(proj_), fs::directory_iterator()), 1);
}

TEST_F(LocalFilesTest, AbsolutePathFoundDirectlyFromHomeOrBesideTeamFolders) {
    write_text_file(proj_ / "src" / "main.c", "m");
    // The team folder is proj itself, and the folder beside it is the temporary HOME. A path that
    // starts with "proj/" therefore fits both bases.
    api_.adopt_session_reply(Json{{"team0", "T"}, {"folders", Json::array({Json{{"path", proj_.string()}}})}},
                             Json::object());
    const std::string main_c = (proj_ / "src" / "main.c").string();
    EXPECT_EQ(api_.get_absolute_path(Json{{"path", main_c}}), main_c);
    EXPECT_EQ(api_.get_absolute_path(Json{{"path", "~/proj/src/main.c"}}), main_c);
    // The answer is normalized: the step through ".." is gone from the result.
    EXPECT_EQ(api_.get_absolute_path(Json{{"path", "proj/src/../src/main.c"}}), main_c);
    // A path that leads to no file gives an empty string, not an errinfo record, and so does a
    // call without a path.
    EXPECT_EQ(api_.get_absolute_path(Json{{"path", "proj/none.c"}}), "");
    EXPECT_EQ(api_.get_absolute_path(Json::object()), "");
}

TEST_F(LocalFilesTest, BrowserClientsAreRefusedTheDesktopOperations) {
    // The object was built with the desktop user agent. Changing it afterwards is enough to have
    // the operations refused, so the check follows the current client and not the one given at
    // construction.
    api_.set_client_user_agent("Mozilla/5.0");
    const Json refused = Json{{"errinfo", "Only desktop version supported"}};
    EXPECT_EQ(api_.callApi("addLocalProjectItem", Json{{"tid", "T"}, {"label", "web"}}), refused);
    EXPECT_EQ(api_.callApi("delLocalProjectItem", Json{{"tid", "T"}, {"label", "web"}}), refused);
    EXPECT_EQ(api_.callApi("createNewFile", Json{{"path", proj_.string()}}), refused);
    // The two choosers answer a refused client with an empty file name instead of an errinfo
    // record.
    EXPECT_EQ(api_.callApi("choose_file_read"), (Json{{"filename", ""}}));
    EXPECT_EQ(api_.callApi("choose_file_write"), (Json{{"filename", ""}}));
    // Browser clients' own objects do not have them at all.
    tarvex::ApiOverHttp browser{"b", "Mozilla/5.0"};
    // Here the name is missing from the class's table, so the answer comes from the lookup and not
    // from a check inside the operation.
    EXPECT_EQ(browser.callApi("read_file", Json::object()), (Json{{"errinfo", "Api not found: read_file"}}));
}

TEST_F(LocalFilesTest, DesktopWithoutAWindowAnswersACancelledDialog) {
    // The user agent is the desktop's this time, so the operations run and find no window. The
    // cancelled answers differ: an empty object for a new file, an empty name for reading and null
    // for writing.
    EXPECT_EQ(api_.callApi("createNewFile", Json{{"path", proj_.string()}}), Json::object());
    EXPECT_EQ(api_.callApi("choose_file_read"), (Json{{"filename", ""}}));
    EXPECT_EQ(api_.callApi("choose_file_write"), (Json{{"filename", nullptr}}));
}

}  // namespace
