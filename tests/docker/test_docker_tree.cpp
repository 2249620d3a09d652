// Docker on a server, against a real Docker engine (tests/support) reached
// through real sshd servers on 127.0.0.1. Each "server" is one sshd whose
// sessions see the engine in their own way: on the login's search path, only
// in /usr/local/bin, through sudo, not running, not installed, or with
// Compose as a separate program only.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/api_over_http.h"
#include "server/socket_connection.h"
#include "sshutils/websocket_ssh_client.h"
#include "support/docker_engine.h"
#include "support/scoped_env.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using tarvex::test::DockerEngine;
using tarvex::test::SshdFixture;
using tarvex::test::SshdOptions;
using namespace std::chrono_literals;

// What the page's streams received, as the bytes the shells printed.
class RecordingStream : public tarvex::SocketConnection {
  public:
    bool send_text(std::string frame) override {
        std::string bytes;
        try {
            const Json event = tarvex::parse_json_or_discarded(tarvex::base64_decode(frame));
            if (event.is_object() && event.value("action", "") == "data")
                bytes = tarvex::base64_decode(event.value("data", ""));
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mutex_);
        text_ += bytes;
        return true;
    }
    bool send_data(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        text_.append(bytes);
        return true;
    }
    void request_close() override {}

    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Waits up to `limit` for `part` to appear.
    bool wait_for(const std::string& part, std::chrono::milliseconds limit = 20s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (text().find(part) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

// One folder of links to everything in /usr/bin but Docker's programs: a
// search path on which docker is not found.
fs::path path_without_docker(const fs::path& root) {
    const fs::path farm = root / "bin-without-docker";
    if (fs::exists(farm))
        return farm;
    fs::create_directories(farm);
    for (const auto& entry : fs::directory_iterator("/usr/bin")) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("docker"))
            fs::create_symlink(entry.path(), farm / name);
    }
    return farm;
}

std::vector<std::string> titles(const Json& group) {
    std::vector<std::string> out;
    for (const Json& child : group.at("children"))
        out.push_back(child.at("title").get<std::string>());
    return out;
}

bool has_title(const Json& group, const std::string& title) {
    for (const std::string& t : titles(group))
        if (t == title)
            return true;
    return false;
}

const Json& menu_entry(const Json& menus, const std::string& key) {
    for (const Json& entry : menus)
        if (entry.value("key", "") == key)
            return entry;
    static const Json none;
    ADD_FAILURE() << "no menu entry " << key << " in " << menus.dump();
    return none;
}

std::string with_name(std::string command, const std::string& name) {
    const std::string placeholder = "{theName}";
    for (auto at = command.find(placeholder); at != std::string::npos;
         at = command.find(placeholder, at + name.size()))
        command.replace(at, placeholder.size(), name);
    return command;
}

std::string& sudo_rules() {
    static std::string path;
    return path;
}

// Removes a file when the test program ends, whatever ran.
class RemoveAtEnd : public ::testing::Environment {
  public:
    explicit RemoveAtEnd(std::string path) : path_(std::move(path)) {}
    void TearDown() override { ::unlink(path_.c_str()); }

  private:
    std::string path_;
};

// The engine, its images, containers and compose project, and the sshd
// "servers", shared by every test of the program.
class DockerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (engine_)
            return;
        const auto started = std::chrono::steady_clock::now();
        engine_ = &DockerEngine::shared();
        std::printf("docker engine answered after %lld ms\n",
                    static_cast<long long>(engine_->start_time().count()));
        engine_->busybox_image();
        engine_->bash_image();
        const fs::path root = engine_->work_dir();
        // One running container that prints, one that ran and stopped.
        engine_->docker({"run", "--detach", "--name", "web", "--network", "none", "tx-busybox:1", "sh", "-c",
                         "i=0; while true; do i=$((i+1)); echo tick-$i; sleep 0.2; done"});
        engine_->docker(
            {"run", "--name", "idle", "--network", "none", "tx-bash:1", "/bin/bash", "-c", "exit 0"});
        // A compose project in a folder whose name has a blank and a quote
        // (its project name comes from it), with the obsolete `version` key.
        compose_file_ = root / "it's a project" / "compose.yml";
        fs::create_directories(compose_file_.parent_path());
        std::ofstream(compose_file_)
            << "version: \"3\"\nservices:\n  app:\n    image: tx-busybox:1\n"
            << "    command: [\"sh\", \"-c\", \"while true; do echo app; sleep 1; done\"]\n"
            << "    network_mode: none\n    stop_signal: SIGKILL\n";
        engine_->compose(compose_file_, {"up", "--detach"});

        const std::string docker_host = "DOCKER_HOST=" + engine_->host();
        const std::string no_docker = path_without_docker(root).string();
        servers_["plain"] = std::make_unique<SshdFixture>(SshdOptions{.environment = {docker_host}});
        servers_["local"] =
            std::make_unique<SshdFixture>(SshdOptions{.environment = {docker_host, "PATH=" + no_docker}});
        servers_["down"] = std::make_unique<SshdFixture>(
            SshdOptions{.environment = {"DOCKER_HOST=unix://" + (root / "gone" / "docker.sock").string()}});
        servers_["rootonly"] = std::make_unique<SshdFixture>(
            SshdOptions{.environment = {"DOCKER_HOST=" + engine_->root_host()}});
        // Compose only as the separate program: the plugin folder hidden, a
        // copy of the program on the search path.
        const fs::path compose_bin = root / "compose-bin";
        fs::create_directories(compose_bin);
        fs::copy_file("/usr/libexec/docker/cli-plugins/docker-compose", compose_bin / "docker-compose");
        servers_["separate"] = std::make_unique<SshdFixture>(SshdOptions{
            .environment = {docker_host, "PATH=" + compose_bin.string() + ":/usr/local/bin:" + no_docker},
            .hidden_folders = {"/usr/libexec/docker/cli-plugins"}});
        try {
            servers_["missing"] = std::make_unique<SshdFixture>(SshdOptions{
                .environment = {docker_host, "PATH=" + no_docker}, .hidden_folders = {"/usr/local/bin"}});
        } catch (const std::exception& e) {
            std::printf("no server without docker (mount namespaces refused): %s\n", e.what());
        }
        // Client warnings on every command: a configuration it cannot read.
        fs::create_directories(root / "broken-config");
        std::ofstream(root / "broken-config" / "config.json") << "{broken";
        servers_["warned"] = std::make_unique<SshdFixture>(
            SshdOptions{.environment = {docker_host, "DOCKER_CONFIG=" + (root / "broken-config").string()}});
        // sudo may run docker without a password and keeps DOCKER_HOST; the
        // rule goes when the program ends.
        sudo_rules() = "/etc/sudoers.d/tarvex-docker-test-" + std::to_string(::getpid());
        const std::string user = servers_["plain"]->user();
        std::ofstream(sudo_rules()) << "Defaults:" << user << " env_keep += \"DOCKER_HOST\"\n"
                                    << user
                                    << " ALL=(root) NOPASSWD: /usr/local/bin/docker, /usr/bin/docker\n";
        ::chmod(sudo_rules().c_str(), 0440);
        ::testing::AddGlobalTestEnvironment(new RemoveAtEnd(sudo_rules()));
        std::printf("docker suite set up in %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()));
    }

    // The servers and the engine live until the process ends; the sudo rule
    // goes with the last suite.
    static void TearDownTestSuite() {}

    void SetUp() override {
        api_ = std::make_unique<tarvex::ApiOverHttp>("id", "Mozilla/5.0");
        load(*api_, true, true);
        api_->socketConnections().put("workspace", workspace_);
    }

    void TearDown() override {
        api_->closeCombConnections(nullptr);
        api_.reset();
    }

    static Json server(const std::string& key) {
        const SshdFixture& sshd = *servers_.at(key);
        return Json{{"key", key},
                    {"address", sshd.host()},
                    {"port", sshd.port()},
                    {"username", sshd.user()},
                    {"password", sshd.password()}};
    }

    static void load(tarvex::ApiTarvex& api, bool docker, bool terminal) {
        Json servers = Json::array();
        for (const auto& [key, sshd] : servers_)
            if (sshd)
                servers.push_back(server(key));
        api.adopt_session_reply(Json{{"team0", "T"},
                                     {"accesses", {{"docker", docker}, {"terminal", terminal}}},
                                     {"servers", servers}},
                                Json::object());
    }

    Json call(const std::string& name, const std::string& target, Json params = Json::object()) {
        params["target"] = target;
        return api_->callApi(name, params);
    }

    std::shared_ptr<tarvex::WebSocketSSHClient> connection(const std::string& target) {
        return api_->combinedConnection(target);
    }

    static std::string container_state(const std::string& name) {
        return engine_->docker({"container", "inspect", "--format", "{{.State.Status}}", name});
    }

    static DockerEngine* engine_;
    static std::map<std::string, std::unique_ptr<SshdFixture>> servers_;
    static fs::path compose_file_;

    tarvex::test::TempHome home_;
    std::shared_ptr<RecordingStream> workspace_ = std::make_shared<RecordingStream>();
    std::unique_ptr<tarvex::ApiOverHttp> api_;
};

DockerEngine* DockerTest::engine_ = nullptr;
std::map<std::string, std::unique_ptr<SshdFixture>> DockerTest::servers_;
fs::path DockerTest::compose_file_;

// How the check finds Docker and Compose on each kind of server, and what
// the tree then holds.
TEST_F(DockerTest, CheckFindsHowDockerIsCalled) {
    struct Case {
        const char* server;
        const char* errinfo;  // "" for a tree
        const char* prefix;
        const char* compose;
    };
    const Case cases[] = {
        {"plain", "", "", "docker compose"},
        {"local", "", "/usr/local/bin/", "docker compose"},
        {"rootonly", "", "sudo ", "docker compose"},
        {"separate", "", "", "docker-compose"},
        {"warned", "", "", "docker compose"},
        {"down", "Docker is not running", "", nullptr},
        {"missing", "Docker is not found", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        if (!servers_.count(c.server)) {
            std::printf("skipped: no server '%s' on this machine\n", c.server);
            continue;
        }
        const Json tree = call("dockerGetWholeTree", c.server);
        auto client = connection(c.server);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->dockerCommandPrefix(), std::optional<std::string>(c.prefix));
        if (*c.errinfo) {
            EXPECT_EQ(tree, (Json{{"errinfo", c.errinfo}}));
            continue;
        }
        ASSERT_EQ(tree.at("featureList").size(), 4u) << tree.dump();
        EXPECT_EQ(client->dockerComposePrefix(), std::optional<std::string>(c.compose));
        const Json& features = tree["featureList"];
        EXPECT_TRUE(has_title(features[1], "web (running)")) << features[1].dump();
        EXPECT_TRUE(has_title(features[3], "itsaproject - running(1)")) << features[3].dump();
        // Every command line of the tree starts with the prefix.
        EXPECT_EQ(menu_entry(features[0]["menus"], "tree_menu_command_ps_a")["command"],
                  std::string(c.prefix) + "docker ps -a");
        EXPECT_EQ(menu_entry(features[3]["subMenus"], "tree_menu_command_compose_stop")["command"],
                  std::string(c.prefix) + c.compose + " -f {theName} stop");
    }
}

// With the daemon gone after the check, the version is still known and each
// group holds Docker's own message; nothing waits.
TEST_F(DockerTest, EngineGoneAfterTheCheckGivesErrorNodes) {
    EXPECT_EQ(call("dockerGetWholeTree", "down"), (Json{{"errinfo", "Docker is not running"}}));
    const Json tree = call("dockerGetWholeTree", "down");
    ASSERT_EQ(tree.at("featureList").size(), 4u) << tree.dump();
    EXPECT_NE(tree["version"].get<std::string>().find("Docker version"), std::string::npos);
    const char* error_keys[] = {"down_docker_container_error", "down_docker_image_error",
                                "down_docker_compose_error"};
    for (int i = 1; i <= 3; ++i) {
        const Json& group = tree["featureList"][i];
        ASSERT_EQ(group["children"].size(), 1u) << group.dump();
        EXPECT_EQ(group["children"][0]["key"], error_keys[i - 1]);
        EXPECT_NE(
            group["children"][0]["title"].get<std::string>().find("Cannot connect to the Docker daemon"),
            std::string::npos)
            << group.dump();
        EXPECT_FALSE(group["subMenus"].empty());
    }
}

TEST_F(DockerTest, TreeOfAServerWithItsMenus) {
    const Json tree = call("dockerGetWholeTree", "plain");
    ASSERT_EQ(tree.at("featureList").size(), 4u) << tree.dump();
    const Json& version = tree["featureList"][0];
    EXPECT_EQ(version["key"], "plain_docker_version");
    EXPECT_EQ(version["title"], tree["version"]);
    EXPECT_TRUE(tree["version"].get<std::string>().ends_with("\n"));

    const Json& containers = tree["featureList"][1];
    EXPECT_EQ(containers["key"], "plain_docker_containers");
    EXPECT_TRUE(has_title(containers, "web (running)"));
    EXPECT_TRUE(has_title(containers, "idle (exited)"));
    for (const Json& item : containers["children"]) {
        EXPECT_EQ(item["parent"], "plain_docker_containers");
        EXPECT_EQ(item["key"], "plain_docker_container_" + item["raw"]["ID"].get<std::string>());
        EXPECT_EQ(item["theName"], item["raw"]["Names"]);
    }
    const Json& images = tree["featureList"][2];
    int tagged = 0;
    for (const std::string& title : titles(images))
        tagged += title.starts_with("tx-busybox:1 (") || title.starts_with("tx-bash:1 (");
    EXPECT_EQ(tagged, 2) << images.dump();

    // The compose file's path holds a blank and a quote: the name the menu
    // commands receive is one shell word.
    const Json& composes = tree["featureList"][3];
    ASSERT_EQ(composes["children"].size(), 1u) << composes.dump();
    const Json& project = composes["children"][0];
    EXPECT_EQ(project["key"], "plain_docker_compose_itsaproject");
    EXPECT_EQ(project["raw"]["ConfigFiles"], compose_file_.string());
    std::string quoted = "'";
    for (char ch : compose_file_.string())
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    EXPECT_EQ(project["theName"], quoted + "'");

    const Json& restart = menu_entry(containers["subMenus"], "tree_menu_command_container_restart");
    EXPECT_EQ(restart, (Json{{"label", "restart"},
                             {"key", "tree_menu_command_container_restart"},
                             {"command", "docker container restart {theName}"},
                             {"icon", "ReloadOutlined"},
                             {"refresh", true}}));
    EXPECT_EQ(menu_entry(images["subMenus"], "tree_menu_command_image_rm")["confirm"],
              "Are you sure you want to delete this image");
    EXPECT_EQ(menu_entry(composes["subMenus"], "tree_menu_command_compose_down_up-d")["command"],
              "docker compose -f {theName} down && docker compose -f {theName} up -d");

    // Two builds differ in their divider keys only.
    auto without_dividers = [](Json tree) {
        std::vector<std::string> keys;
        for (Json& feature : tree["featureList"]) {
            Json& menus = feature.contains("subMenus") ? feature["subMenus"] : feature["menus"];
            for (Json& entry : menus)
                if (entry.value("type", "") == "divider") {
                    keys.push_back(entry["key"]);
                    entry["key"] = "";
                }
        }
        return std::make_pair(tree, keys);
    };
    const auto [first, first_keys] = without_dividers(tree);
    const auto [second, second_keys] = without_dividers(call("dockerGetWholeTree", "plain"));
    ASSERT_EQ(first_keys.size(), 7u);
    EXPECT_EQ(first_keys.size(), second_keys.size());
    for (std::size_t i = 0; i < first_keys.size() && i < second_keys.size(); ++i)
        EXPECT_NE(first_keys[i], second_keys[i]);
    // Listings and versions are alike; only the containers' running times move.
    EXPECT_EQ(first["featureList"][0], second["featureList"][0]);
    EXPECT_EQ(first["featureList"][2]["subMenus"], second["featureList"][2]["subMenus"]);
}

// The page runs a menu command with the item's name put in; the engine
// changes, and the refreshed group shows it.
TEST_F(DockerTest, MenuCommandsChangeTheEngine) {
    engine_->docker({"create", "--name", "doomed", "--network", "none", "tx-busybox:1"});
    const Json tree = call("dockerGetWholeTree", "plain");
    const Json& containers = tree.at("featureList").at(1);
    auto run = [&](const Json& menus, const std::string& key, const std::string& name) {
        const std::string command = with_name(menu_entry(menus, key)["command"], name);
        EXPECT_EQ(call("dockerExecCommand", "plain", Json{{"command", command}, {"output", true}}), Json())
            << command;
    };
    run(containers["subMenus"], "tree_menu_command_container_stop", "web");
    EXPECT_EQ(container_state("web"), "exited\n");
    EXPECT_TRUE(has_title(call("dockerGetTreeNode", "plain", Json{{"nodeKey", "plain_docker_containers"}}),
                          "web (exited)"));
    run(containers["subMenus"], "tree_menu_command_container_start", "web");
    EXPECT_EQ(container_state("web"), "running\n");
    const std::string started = engine_->docker({"inspect", "--format", "{{.State.StartedAt}}", "web"});
    run(containers["subMenus"], "tree_menu_command_container_restart", "web");
    EXPECT_NE(engine_->docker({"inspect", "--format", "{{.State.StartedAt}}", "web"}), started);
    run(containers["subMenus"], "tree_menu_command_container_rm", "doomed");
    EXPECT_THROW(container_state("doomed"), std::runtime_error);
    // The header names the task and the server.
    EXPECT_TRUE(workspace_->wait_for("Task: docker @plain"));

    // Compose, through the quoted path of its file.
    const Json& composes = tree["featureList"][3];
    const std::string app_started =
        engine_->docker({"inspect", "--format", "{{.State.StartedAt}}", "itsaproject-app-1"});
    run(composes["subMenus"], "tree_menu_command_compose_restart",
        composes["children"][0]["theName"].get<std::string>());
    EXPECT_NE(engine_->docker({"inspect", "--format", "{{.State.StartedAt}}", "itsaproject-app-1"}),
              app_started);
    EXPECT_EQ(container_state("itsaproject-app-1"), "running\n");
}

// "logs -f" streams into the workspace until the person stops it there.
TEST_F(DockerTest, FollowedLogsStreamUntilStopped) {
    auto done = std::async(std::launch::async, [&] {
        return call("dockerExecCommand", "plain", Json{{"command", "docker container logs -f web"}});
    });
    ASSERT_TRUE(workspace_->wait_for("tick-"));
    EXPECT_EQ(api_->workspaceWorkingChannel(), "plain");
    // Still streaming.
    EXPECT_EQ(done.wait_for(500ms), std::future_status::timeout);
    // A refresh goes on meanwhile, beside the busy shell.
    EXPECT_TRUE(has_title(call("dockerGetTreeNode", "plain", Json{{"nodeKey", "x_docker_containers"}}),
                          "web (running)"));
    // Ctrl-C, then Enter as a person would: the shell's status is decided
    // on its output, and the interrupt's own echo may come before the
    // command has gone.
    api_->callApi("sendCombinedInput", Json{{"input", "\x03"}});
    std::this_thread::sleep_for(500ms);
    api_->callApi("sendCombinedInput", Json{{"input", "\n"}});
    const bool ended = done.wait_for(20s) == std::future_status::ready;
    if (!ended)
        connection("plain")->close();
    ASSERT_TRUE(ended);
    EXPECT_EQ(done.get(), Json());
}

// Nobody without the terminal right can stop a stream from the workspace:
// it ends after the limit, with its output so far and a line saying so.
TEST_F(DockerTest, FollowedLogsWithoutTheTerminalRightEndAfterTheLimit) {
    tarvex::test::ScopedEnv limit("TARVEX_DOCKER_COMMAND_LIMIT", "2");
    load(*api_, true, false);
    EXPECT_EQ(call("dockerExecCommand", "plain", Json{{"command", "docker container logs -f web"}}), Json());
    EXPECT_TRUE(workspace_->wait_for("tick-"));
    EXPECT_TRUE(workspace_->wait_for("The command was stopped after 2 s"));
    EXPECT_EQ(api_->workspaceWorkingChannel(), "");
    // The shell is free again for the next command.
    EXPECT_TRUE(connection("plain")->areAllTasksDone());
}

// The Docker right without the terminal right runs the menus' lines, and no
// other line: nothing typed reaches the server's shell, and no prefix that
// would start every menu line can be set.
TEST_F(DockerTest, WithoutTheTerminalRightOnlyTheMenusLinesRun) {
    load(*api_, true, false);
    const fs::path mark = "/tmp/tx-typed-" + std::to_string(::getpid());
    const std::string touch = "touch " + mark.string();
    const Json denied = {{"errinfo", "Terminal access denied"}};
    for (const std::string& command :
         {touch, "docker container inspect web; " + touch, "docker container inspect $(" + touch + ")",
          "docker container inspect web && " + touch, "docker container inspect web\n" + touch})
        EXPECT_EQ(call("dockerExecCommand", "plain", Json{{"command", command}}), denied) << command;
    for (const char* setter : {"dockerSetDockerCommand", "dockerSetComposeCommand"})
        EXPECT_EQ(call(setter, "plain", Json{{"command", touch + "; "}}), denied) << setter;
    EXPECT_FALSE(fs::exists(mark));

    // A menu's line runs, with the prefix found on the server.
    const Json tree = call("dockerGetWholeTree", "plain");
    const Json& containers = tree.at("featureList").at(1);
    const std::string inspect = with_name(
        menu_entry(containers["subMenus"], "tree_menu_command_container_inspect")["command"], "web");
    EXPECT_EQ(call("dockerExecCommand", "plain", Json{{"command", inspect}, {"output", true}}), Json());
    EXPECT_TRUE(workspace_->wait_for("\"Name\": \"/web\""));
    EXPECT_FALSE(fs::exists(mark));
}

TEST_F(DockerTest, ExecIntoAContainerShellFromATerminalTab) {
    auto tab = std::make_shared<RecordingStream>();
    api_->socketConnections().put("tab1", tab);
    ASSERT_EQ(api_->callApi("createTermConnection", Json{{"serverKey", "plain"}, {"uniqueKey", "tab1"}}),
              Json());
    api_->callApi("sendTerminalInput", Json{{"uniqueKey", "tab1"}, {"input", "docker exec -it web sh\n"}});
    std::this_thread::sleep_for(300ms);
    api_->callApi("sendTerminalInput",
                  Json{{"uniqueKey", "tab1"}, {"input", "echo inside-$((6*7)) $HOSTNAME\n"}});
    EXPECT_TRUE(tab->wait_for("inside-42")) << tab->text();
    const std::string id = engine_->docker({"inspect", "--format", "{{.Config.Hostname}}", "web"});
    EXPECT_NE(tab->text().find("inside-42 " + id.substr(0, id.size() - 1)), std::string::npos) << tab->text();
    api_->callApi("sendTerminalInput", Json{{"uniqueKey", "tab1"}, {"input", "exit\n"}});
    api_->callApi("closeTermConnection", Json{{"uniqueKey", "tab1"}});
}

TEST_F(DockerTest, RightsServersAndNodeKeys) {
    load(*api_, false, true);
    for (const char* op : {"dockerGetWholeTree", "dockerGetTreeNode", "dockerExecCommand",
                           "dockerSetDockerCommand", "dockerSetComposeCommand"})
        EXPECT_EQ(call(op, "plain"), (Json{{"errinfo", "Docker access denied"}})) << op;
    EXPECT_EQ(api_->combinedConnectionCount(), 0u);
    load(*api_, true, true);
    EXPECT_EQ(call("dockerGetWholeTree", "nowhere"), (Json{{"errinfo", "Server not found"}}));
    EXPECT_EQ(call("dockerGetTreeNode", "plain", Json{{"nodeKey", "plain_docker_version"}}),
              (Json{{"errinfo", "Invalid node"}}));
    EXPECT_EQ(call("dockerGetTreeNode", "plain"), (Json{{"errinfo", "Invalid node"}}));
    const Json images = call("dockerGetTreeNode", "plain", Json{{"nodeKey", "other_docker_images"}});
    EXPECT_EQ(images["key"], "plain_docker_images");
    EXPECT_FALSE(images["children"].empty());
    // An empty command or a comment sends nothing and returns.
    EXPECT_EQ(call("dockerExecCommand", "plain", Json{{"command", "  "}}), Json());
    EXPECT_EQ(call("dockerExecCommand", "plain", Json{{"command", "# nothing"}}), Json());
}

// A prefix set by hand skips the check; it lives as long as the connection.
TEST_F(DockerTest, PrefixesSetByHand) {
    EXPECT_EQ(call("dockerSetDockerCommand", "rootonly", Json{{"command", "sudo "}}), Json());
    EXPECT_EQ(call("dockerSetComposeCommand", "rootonly", Json{{"command", "docker  compose"}}), Json());
    const Json tree = call("dockerGetWholeTree", "rootonly");
    ASSERT_EQ(tree.at("featureList").size(), 4u) << tree.dump();
    EXPECT_TRUE(has_title(tree["featureList"][1], "web (running)"));
    EXPECT_EQ(menu_entry(tree["featureList"][1]["subMenus"], "tree_menu_command_container_logs")["command"],
              "sudo docker container logs -f {theName}");
    EXPECT_EQ(menu_entry(tree["featureList"][3]["subMenus"], "tree_menu_command_compose_up-d")["command"],
              "sudo docker  compose -f {theName} up -d");
    EXPECT_TRUE(has_title(tree["featureList"][3], "itsaproject - running(1)"));

    // An empty compose prefix makes the next compose listing check again.
    EXPECT_EQ(call("dockerSetComposeCommand", "rootonly", Json{{"command", ""}}), Json());
    call("dockerGetTreeNode", "rootonly", Json{{"nodeKey", "rootonly_docker_composes"}});
    EXPECT_EQ(connection("rootonly")->dockerComposePrefix(), std::optional<std::string>("docker compose"));

    // A new workspace checks again.
    api_->closeCombConnections(nullptr);
    call("dockerSetDockerCommand", "plain", Json{{"command", "/usr/bin/"}});
    EXPECT_EQ(connection("plain")->dockerCommandPrefix(), std::optional<std::string>("/usr/bin/"));
    api_->closeCombConnections(nullptr);
    EXPECT_EQ(
        call("dockerGetTreeNode", "plain", Json{{"nodeKey", "plain_docker_composes"}})["children"].size(),
        1u);
    EXPECT_EQ(connection("plain")->dockerCommandPrefix(), std::nullopt);
}

}  // namespace
