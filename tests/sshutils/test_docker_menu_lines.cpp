// Which command lines count as the Docker tree's own: what a member with the
// Docker right but not the terminal right may run.
#include <gtest/gtest.h>

#include <string>

#include "sshutils/docker_tree.h"

namespace tarvex {
namespace {

TEST(DockerMenuLines, OnlyTheMenusLinesWithOneSafeNameAreTheTreesOwn) {
    struct Case {
        std::string command;
        bool menu;
    };
    const std::string P = "sudo ", C = "sudo docker compose";
    const Case cases[] = {
        {"sudo docker ps -a", true},
        {"sudo docker container restart web", true},
        {"sudo docker container logs -f web-1.2_x:latest", true},
        {"sudo docker image rm registry.example.org:5000/team/app", true},
        // Names the tree quotes: blanks and quotes inside single quotes.
        {"sudo docker compose -f '/srv/it'\\''s a project/compose.yml' restart", true},
        {"sudo docker compose -f '/srv/a b.yml' down && sudo docker compose -f '/srv/a b.yml' up -d", true},
        // Not the discovered prefix, or no prefix at all.
        {"docker ps -a", false},
        {"sudo -u root docker ps -a", false},
        // Anything after, before or instead of the name.
        {"sudo docker container restart web; touch /tmp/x", false},
        {"sudo docker container restart web && touch /tmp/x", false},
        {"sudo docker container restart web | sh", false},
        {"sudo docker container restart web\ntouch /tmp/x", false},
        {"sudo docker container restart $(touch /tmp/x)", false},
        {"sudo docker container restart `touch /tmp/x`", false},
        {"sudo docker container restart \"$(id)\"", false},
        {"sudo docker container restart web other", false},
        {"sudo docker container restart 'web", false},
        {"sudo docker container restart ~root", false},
        {"sudo docker container restart *", false},
        // A name that is an option, plainly or quoted, or nothing.
        {"sudo docker container restart --help", false},
        {"sudo docker container restart '-t0'", false},
        {"sudo docker container restart ''", false},
        {"sudo docker container restart ", false},
        // Two names where the menu puts one name twice.
        {"sudo docker compose -f a.yml down && sudo docker compose -f b.yml up -d", false},
        {"sudo docker container exec web sh", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(docker_tree::is_menu_command(c.command, P, C), c.menu) << c.command;
    // Without a compose program no compose line is the tree's.
    EXPECT_FALSE(docker_tree::is_menu_command(" -f a.yml up -d", "", ""));
    EXPECT_TRUE(docker_tree::is_menu_command("docker images", "", ""));
}

}  // namespace
}  // namespace tarvex
