// Where a web host lets a team's transfers and key files be: the team's work
// folder and the operator's transfer folders, judged by the path's text and
// by the links on disk.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apis/transfer_root.h"
#include "consts/consts.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Checks which paths a TransferRoot resolves and which it refuses with PathRefused. The fixture
// sets up a temporary home, a folder named in TARVEX_TRANSFER_ROOTS and another folder that is not
// named there. Each test then gets a root from work_folder() or key_folder() and passes paths to
// resolve(). Those calls also create the folders, so tests that canonicalise a path or place links
// inside one must make the root first.
class TransferRootTest : public ::testing::Test {
  protected:
    TransferRootTest() {
        fs::create_directories(mounted_.path() / "in");
        std::ofstream(data() / "credentials.json") << "{}";
    }

    fs::path data() const { return data_dir(); }
    // Only spells the path and creates nothing, which the first-use test relies on when it expects
    // the folder to be absent.
    fs::path work() const { return data() / "work" / "t1"; }

    test::TempHome home_;
    test::TempDir mounted_{fs::temp_directory_path(), "transfer-mount"};
    test::TempDir elsewhere_{fs::temp_directory_path(), "transfer-elsewhere"};
    // Must be declared after mounted_, whose path goes into the value. The list also carries a
    // relative entry.
    test::ScopedEnv roots_{"TARVEX_TRANSFER_ROOTS", mounted_.path().string() + ":relative/ignored:"};
};

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    // A failed stat gives 0, so a missing folder cannot pass for one with mode 0700. The mask
    // keeps the setuid, setgid and sticky bits, so an extra one would show as well.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(TransferRootTest, WorkFolderIsMadeOwnerOnlyOnFirstUse) {
    EXPECT_FALSE(fs::exists(work()));
    const TransferRoot root = TransferRoot::work_folder("t1");
    EXPECT_EQ(root.base(), fs::canonical(work()));
    EXPECT_EQ(mode_of(work()), 0700u);
    EXPECT_EQ(mode_of(data() / "work"), 0700u);
}

TEST_F(TransferRootTest, PathsInsideTheAllowedFoldersResolve) {
    const TransferRoot root = TransferRoot::work_folder("t1");
    const std::string base = fs::canonical(work()).string();
    const std::string mount = fs::canonical(mounted_.path()).string();
    // A trailing slash survives: "./" gives the base with a slash, "." without. The "new/deeper"
    // case shows that the tail need not exist yet.
    const struct {
        std::string given;
        std::string resolved;
    } cases[] = {
        {"file.txt", base + "/file.txt"},
        {"./a/b/", base + "/a/b/"},
        {"./", base + "/"},
        {"a//b/./c", base + "/a/b/c"},
        {".", base},
        {base + "/x", base + "/x"},
        {mount + "/in/new/deeper", mount + "/in/new/deeper"},
        {mount, mount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(root.resolve(c.given), c.resolved);
    }
}

TEST_F(TransferRootTest, EverythingElseIsRefused) {
    const TransferRoot root = TransferRoot::work_folder("t1");
    fs::create_directories(data() / "work" / "t2");
    fs::create_symlink(data(), work() / "up");
    fs::create_directories(work() / "real");
    // The link stays inside the work folder, yet "inner/file" below is refused: a link is turned
    // down even when its target would be allowed.
    fs::create_symlink(work() / "real", work() / "inner");
    fs::create_symlink(elsewhere_.path(), mounted_.path() / "in" / "away");
    // "a/.." is refused although it would lead back to the base. The last entry passes its length
    // of 3 because the literal would otherwise end at the NUL and become the acceptable name "a".
    const std::string cases[] = {
        "",
        "~/.tarvex",
        "~",
        "~root/x",
        "../credentials.json",
        "a/../../t2",
        "a/..",
        data().string(),
        (data() / "credentials.json").string(),
        (data() / "work" / "t2" / "x").string(),
        (data() / "work").string(),
        "/proc/self/environ",
        "/etc/passwd",
        "/",
        elsewhere_.path().string(),
        "up",
        "up/credentials.json",
        "inner/file",
        (mounted_.path() / "in" / "away" / "x").string(),
        std::string("a\0b", 3),
    };
    for (const auto& given : cases) {
        SCOPED_TRACE(given);
        EXPECT_THROW(root.resolve(given), PathRefused);
    }
}

TEST_F(TransferRootTest, ANamedFolderHoldingTheDataFolderStillKeepsItOut) {
    // Replaces the fixture's value before the root is made. The whole home is now a named folder,
    // and the data folder inside it must still be refused.
    test::ScopedEnv roots{"TARVEX_TRANSFER_ROOTS", home_.path()};
    const TransferRoot root = TransferRoot::work_folder("t1");
    EXPECT_NO_THROW(root.resolve(home_.path() + "/outside-data"));
    EXPECT_THROW(root.resolve((data() / "credentials.json").string()), PathRefused);
    EXPECT_THROW(root.resolve((data() / "teams").string()), PathRefused);
}

TEST_F(TransferRootTest, TeamIdsThatAreNoPlainNameHaveNoFolder) {
    for (const std::string id : {"", ".", "..", "a/b", "../t1"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(TransferRoot::work_folder(id), PathRefused);
        EXPECT_THROW(TransferRoot::key_folder(id), PathRefused);
    }
}

TEST_F(TransferRootTest, KeyFilesStayInTheKeyFolder) {
    const TransferRoot keys = TransferRoot::key_folder("t1");
    const std::string base = fs::canonical(work() / "keys").string();
    EXPECT_EQ(keys.resolve("id_ed25519"), base + "/id_ed25519");
    // Narrower than the transfer rules: a path in the work folder but outside "keys", or one in
    // the mounted folder, is refused here too.
    for (const std::string& given :
         std::vector<std::string>{"~/.ssh/id_rsa", "../notes", (work() / "notes").string(),
                                  mounted_.path().string() + "/in/key"}) {
        SCOPED_TRACE(given);
        EXPECT_THROW(keys.resolve(given), PathRefused);
    }
}

}  // namespace
}  // namespace tarvex
