#include "sshutils/remote_exec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

TEST(ProcessListing, KeepsTheLinesOfTheTerminalOnly) {
    const std::string listing =
        "tarvext+  1401  1373  0 23:12 ?        00:00:00 sshd: tarvextest@pts/3\n"
        "tarvext+  1410  1401  0 23:12 pts/3    00:00:00 -bash\n"
        "tarvext+  1500  1401  0 23:12 ?        00:00:00 sshd: tarvextest@pts/3\n"
        "tarvext+  1520  1410  0 23:13 pts/3    00:00:00 sleep 300\n"
        "tarvext+  1521  1410  0 23:13 pts/30   00:00:00 sleep 300\n"
        "tarvext+  1522  1000  0 23:13 ?        00:00:00 tail -f /var/log/pts/3\n"
        "root      1530  1410  0 23:13 pts/3    00:00:00 sudo su\n"
        "root      1531  1530  0 23:13 pts/3    00:00:00 su\n"
        "root      1532  1531  0 23:13 pts/3    00:00:00 bash\n"
        "tarvext+  1533  1410  0 23:13 pts/3    00:00:00 sh\n"
        "\n"
        "   \n";
    EXPECT_EQ(parse_ps_listing(listing, "pts/3"),
              (std::vector<std::string>{"tarvext+  1410  1401  0 23:12 pts/3    00:00:00 -bash",
                                        "tarvext+  1520  1410  0 23:13 pts/3    00:00:00 sleep 300"}));
    EXPECT_EQ(parse_ps_listing(listing, "pts/30").size(), 1u);
    EXPECT_TRUE(parse_ps_listing(listing, "pts/4").empty());
    EXPECT_TRUE(parse_ps_listing("", "pts/3").empty());
}

}  // namespace
}  // namespace tarvex
