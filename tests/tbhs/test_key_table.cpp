// The key table: its settings file, WEBHOST_CONFIG, and changes while others
// look keys up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "tbhs/key_table.h"

namespace tarvex {
namespace {

// Two 60-character keys that differ in every position, so a look-up shows which source answered.
const std::string kKeyA(60, 'a');
const std::string kKeyB = std::string(30, 'B') + std::string(30, '7');
const std::string kOrigin = "http://127.0.0.1:19790";

class KeyTableTest : public ::testing::Test {
  protected:
    // Each call overwrites the same file. The chmod is needed because the umask, or the mode left
    // by an earlier call, would otherwise decide the permissions.
    std::string write_file(const std::string& text, mode_t mode) {
        const std::string path = home_.path() + "/tbhs.json";
        // The temporary stream closes at the end of this statement, so the text is written out
        // before load() opens the file.
        std::ofstream(path, std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    test::TempHome home_;
    test::ScopedEnv config_{"WEBHOST_CONFIG", std::nullopt};
};

TEST_F(KeyTableTest, FileIsTakenOnlyWhenPrivateAndWellFormed) {
    const std::string good = "{\"" + kOrigin + "\": \"" + kKeyA + "\"}";
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        bool taken;
    };
    // The rows with a wider mode reuse `good`, so only the mode can get them refused; the other
    // refused rows are 0600, so only their text can.
    const Case cases[] = {
        {"private record", good, 0600, true},
        {"readable by the group", good, 0640, false},
        {"readable by everyone", good, 0644, false},
        {"not JSON", "{\"" + kOrigin + "\": ", 0600, false},
        {"a list", "[\"" + kKeyA + "\"]", 0600, false},
        {"a key with other characters", "{\"" + kOrigin + "\": \"ab-cd\"}", 0600, false},
        {"a number for a key", "{\"" + kOrigin + "\": 42}", 0600, false},
        {"an empty origin", "{\"\": \"" + kKeyA + "\"}", 0600, false},
    };
    for (const Case& c : cases) {
        KeyTable table;
        ASSERT_TRUE(table.load(write_file(good, 0600)));  // a refused file must also drop what was there
        EXPECT_EQ(table.load(write_file(c.text, c.mode)), c.taken) << c.what;
        EXPECT_EQ(table.key_for(kOrigin), c.taken ? std::optional(kKeyA) : std::nullopt) << c.what;
    }
    KeyTable missing;
    EXPECT_FALSE(missing.load(home_.path() + "/no-such.json"));
    EXPECT_EQ(missing.size(), 0u);
}

TEST_F(KeyTableTest, WebhostConfigIsReadAtEveryLookUp) {
    KeyTable table;
    ASSERT_TRUE(table.load(write_file("{\"" + kOrigin + "\": \"" + kKeyA + "\"}", 0600)));
    EXPECT_FALSE(table.webhost_entry());

    // The file still gives kKeyA for this origin, so getting kKeyB below shows that the entry wins
    // over the file, with no new load().
    table.set_webhost_config(kKeyB + "@" + kOrigin);
    EXPECT_EQ(table.key_for(kOrigin), kKeyB);
    auto entry = table.webhost_entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->origin, kOrigin);
    EXPECT_EQ(entry->key, kKeyB);

    // The first string has a second '@', the other has none. Neither yields an entry, yet
    // key_for() must go on answering kKeyB from the last good one rather than fall back to the
    // file's kKeyA.
    for (const std::string& malformed : {kKeyA + "@" + kOrigin + "@x", kKeyA + kOrigin}) {
        table.set_webhost_config(malformed);
        EXPECT_FALSE(table.webhost_entry()) << malformed;
        EXPECT_EQ(table.key_for(kOrigin), kKeyB) << "a malformed entry changes nothing";
    }
    table.set_webhost_config("@http://host:1");
    entry = table.webhost_entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->key, "");
    EXPECT_FALSE(table.key_for("http://host:1")) << "an empty key is no key";
}

// Look-ups while the entry flips between two keys see one or the other,
// never a torn or missing one (run under ThreadSanitizer too).
TEST_F(KeyTableTest, ConcurrentConfigChangesAreSeenWhole) {
    KeyTable table;
    // Set before the readers start, so that they can count a missing key or entry as bad from
    // their first look-up.
    table.set_webhost_config(kKeyA + "@" + kOrigin);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // A change may fall between these two calls, so each result is checked by itself
                // and they are not compared with each other.
                const auto key = table.key_for(kOrigin);
                const auto entry = table.webhost_entry();
                if (!key || (*key != kKeyA && *key != kKeyB) || !entry ||
                    (entry->key != kKeyA && entry->key != kKeyB))
                    ++bad;
            }
        });
    }
    // Even i sets kKeyB and odd i sets kKeyA. As the table starts with kKeyA, every call from i =
    // 0 on really changes the key.
    for (int i = 0; i < 2000; ++i)
        table.set_webhost_config((i % 2 ? kKeyA : kKeyB) + "@" + kOrigin);
    // The readers use table, stop and bad by reference, so they must be joined before those go out
    // of scope; joining first also makes the count final when it is checked.
    stop = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace tarvex
