// Web hosts installed from the desktop on a real Docker engine (tests/support)
// reached through a real sshd, with the image "tarvex/webhost" built from
// this build and pulled from a registry on loopback, and our own account
// service. The engine has no bridge: the container's only interface is its
// own loopback, which the tests reach by forwarding into its network
// namespace (the web host's address) and out of it (the team's sshd, for
// the schedules it runs).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "apis/api_desktop.h"
#include "apis/credentials.h"
#include "consts/consts.h"
#include "support/cloud_process.h"
#include "support/docker_engine.h"
#include "support/free_port.h"
#include "support/http_call.h"
#include "support/netns_forward.h"
#include "support/schedule_logs.h"
#include "support/signed_in_team.h"
#include "support/sshd_fixture.h"
#include "support/temp_home.h"
#include "support/text_files.h"
#include "tools/cloud_client.h"
#include "tools/json_text.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test::DockerEngine;
using test::NetnsForward;

const std::string kOrigin = "http://127.0.0.1:19790";
const std::string kOriginKey = "k1Engine0webhost0tests0key0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The port the web host serves inside its container (the image's).
constexpr int kContainerPort = 19790;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

long long seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

class WebhostEngine : public ::testing::Test {
  protected:
    // The engine, its registry with the image, the sshd "server" whose
    // login reaches the engine, and the account service: one each for the
    // program.
    static void SetUpTestSuite() {
        engine_ = &DockerEngine::shared();
        remote_clean();
        const auto started = std::chrono::steady_clock::now();
        engine_->webhost_image();
        std::printf("web host image built and pushed in %lld s\n", seconds_since(started));
        sshd_ = new test::SshdFixture(test::SshdOptions{.environment = {"DOCKER_HOST=" + engine_->host()}});
        cloud_ = new test::CloudProcess("", {"--allow-signup"}, Json{{kOrigin, kOriginKey}}.dump());
    }
    static void TearDownTestSuite() {
        remote_clean();
        delete cloud_;
        delete sshd_;
        cloud_ = nullptr;
        sshd_ = nullptr;
    }

    void SetUp() override {
        static int accounts = 0;
        team_ = std::make_unique<test::SignedInTeam>(*cloud_, *sshd_, kOrigin, kOriginKey,
                                                     "engine" + std::to_string(++accounts) + "@example.org");
        token_ = team_->token();
        tid_ = team_->team_id();
        cloud("POST", "/user/tasks",
              Json{{"tasks",
                    Json::array({Json{{"key", "hello"},
                                      {"name", "hello"},
                                      {"cmds", Json::array({"echo hello-$((6*7)) from $(hostname)"})}}})}});
        sign_in();
    }

    void TearDown() override {
        forwards_.clear();
        desktop_.closeCombConnections(nullptr);
        team_.reset();
    }

    Json login() const { return team_->login(); }
    Json cloud(const std::string& method, const std::string& path, const Json& body) const {
        return team_->cloud(method, path, body);
    }
    std::string sign_in() { return team_->sign_in(desktop_); }

    static fs::path remote_data() { return test::TestAccount::get().home() / ".tarvex"; }
    // The web host writes into the login's data folder as root.
    static void remote_clean() {
        std::error_code ec;
        fs::remove_all(remote_data(), ec);
    }

    // What the engine says of a container or an image; null when it has none.
    static Json inspect(const std::vector<std::string>& what) {
        std::vector<std::string> args = what;
        args.insert(args.begin(), "inspect");
        try {
            return parse_json_or_discarded(engine_->docker(args)).at(0);
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    // Installs on s1 under a new address on this machine; once installed,
    // that address leads into the container (connect()).
    Json install(Json params) {
        tbh_ = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
        params["tbh"] = tbh_;
        params["target"] = "s1";
        const Json result = desktop_.callApi("installWebHost", params);
        if (!has_errinfo(result))
            connect();
        return result;
    }

    // Forwards the web host's address into the running container, and the
    // sshd's port out of it, so that the team's server has the address and
    // port there that the team data gives.
    void connect() {
        forwards_.clear();
        const Json container = inspect({"zorezo"});
        ASSERT_TRUE(container.is_object());
        const fs::path netns = "/proc/" + std::to_string(container["State"]["Pid"].get<int>()) + "/ns/net";
        const int port = std::stoi(tbh_.substr(tbh_.rfind(':') + 1));
        forwards_.push_back(
            std::make_unique<NetnsForward>(netns, NetnsForward::Listen::here, port, kContainerPort));
        forwards_.push_back(
            std::make_unique<NetnsForward>(netns, NetnsForward::Listen::there, sshd_->port(), sshd_->port()));
    }

    // The web host's server answers once it has started after the restart.
    bool answers() const {
        for (int i = 0; i < 300; ++i) {
            if (test::http_call("GET", tbh_ + "/").status > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    Json setup_record() const {
        return parse_json_or_discarded(test::read_text_file(remote_data() / "webhost-setup.json"));
    }

    static inline DockerEngine* engine_ = nullptr;
    static inline test::SshdFixture* sshd_ = nullptr;
    static inline test::CloudProcess* cloud_ = nullptr;
    test::TempHome home_;
    std::unique_ptr<test::SignedInTeam> team_;
    std::string token_;
    std::string tid_;
    std::string tbh_;
    std::vector<std::unique_ptr<NetnsForward>> forwards_;
    ApiDesktop desktop_{"token", get_custom_user_agent()};
};

TEST_F(WebhostEngine, InstallWithOnlyTbhAndTargetRunsTheDefaultsFromTheRegistry) {
    const Json result = install(Json::object());
    ASSERT_FALSE(has_errinfo(result)) << result.dump();
    ASSERT_EQ(result["sites"].size(), 1u) << result.dump();
    const Json site = result["sites"][0];
    EXPECT_EQ(site["tbh"], tbh_);
    EXPECT_EQ(site["target"], "s1");

    const Json container = inspect({"zorezo"});
    ASSERT_TRUE(container.is_object());
    EXPECT_EQ(container["State"]["Running"], true);
    EXPECT_EQ(container["Config"]["Image"], "tarvex/webhost");
    EXPECT_EQ(container["HostConfig"]["PortBindings"]["19790/tcp"][0]["HostPort"], "19790");
    ASSERT_EQ(container["Mounts"].size(), 1u);
    EXPECT_EQ(container["Mounts"][0]["Source"], remote_data().string());
    EXPECT_EQ(container["Mounts"][0]["Destination"], "/root/.tarvex");
    // The key the service holds is the container's, and no secret is set.
    const Json env = container["Config"]["Env"];
    auto has = [&](const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    EXPECT_TRUE(has("WEBHOST_CONFIG=" + site.value("secret_key", "?") + "@" + tbh_)) << env.dump();
    EXPECT_TRUE(has("GITHUB_WEBHOOK_SECRET=")) << env.dump();
    EXPECT_TRUE(has("BITBUCKET_WEBHOOK_SECRET=")) << env.dump();
    EXPECT_EQ(site.value("secret_key", "").size(), 60u);

    EXPECT_TRUE(answers()) << "nothing answers on the container's port";
    EXPECT_EQ(setup_record(), (Json{{"tbh", tbh_}})) << "no title argument";
    EXPECT_EQ(mode_of(remote_data() / "webhost-setup.json"), 0600u);
    EXPECT_EQ(mode_of(remote_data()), 0700u);
    for (const auto& entry : fs::directory_iterator(test::TestAccount::get().home()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tarvex-webhost-"))
            << "environment file left";
}

TEST_F(WebhostEngine, TitleAndInitLinesReachTheContainerAsWritten) {
    fs::remove(remote_data() / "init.log");
    const std::string title = "Ops' \"main\"  host $HOME";
    const Json result = install(Json{{"title", title},
                                     {"initScript",
                                      "echo \"one $((1+1))\" >> /root/.tarvex/init.log\n"
                                      "echo 'two  words' >> /root/.tarvex/init.log\n"
                                      "hostname >> /root/.tarvex/init.log"}});
    ASSERT_FALSE(has_errinfo(result)) << result.dump();
    EXPECT_EQ(setup_record(), (Json{{"tbh", tbh_}, {"title", title}}));
    const std::string id = inspect({"zorezo"})["Config"]["Hostname"].get<std::string>();
    EXPECT_EQ(test::read_text_file(remote_data() / "init.log"), "one 2\ntwo  words\n" + id + "\n");
}

TEST_F(WebhostEngine, FailedPullChangesNothingOnTheServer) {
    if (!inspect({"zorezo"}).is_object()) {
        ASSERT_FALSE(has_errinfo(install(Json::object())));
    }
    const Json before = inspect({"zorezo"});
    const std::string setup_before = test::read_text_file(remote_data() / "webhost-setup.json");
    const Json sites_before = desktop_.userSession().value("sites", Json::array());
    const Json service_before = cloud("POST", "/user/test", Json::object()).value("sites", Json::array());

    engine_->registry().set_tag_hidden("tarvex/webhost", "latest", true);
    const Json result = install(Json{{"title", "never set up"}});
    engine_->registry().set_tag_hidden("tarvex/webhost", "latest", false);

    // The pull's own text, and the web host as it was.
    EXPECT_NE(result.value("errinfo", "").find("Error response from daemon: "), std::string::npos)
        << result.dump();
    const Json after = inspect({"zorezo"});
    ASSERT_TRUE(after.is_object()) << "container removed";
    EXPECT_EQ(after["Id"], before["Id"]);
    EXPECT_EQ(after["State"]["StartedAt"], before["State"]["StartedAt"]);
    EXPECT_EQ(after["State"]["Running"], before["State"]["Running"]);
    EXPECT_TRUE(inspect({"--type=image", "tarvex/webhost"}).is_object()) << "image removed";
    EXPECT_EQ(test::read_text_file(remote_data() / "webhost-setup.json"), setup_before);
    EXPECT_EQ(desktop_.userSession().value("sites", Json::array()), sites_before);
    EXPECT_EQ(cloud("POST", "/user/test", Json::object()).value("sites", Json::array()), service_before)
        << "registered nothing";
}

TEST_F(WebhostEngine, InstallVerifyScheduleLogAndUninstall) {
    const Json installed = install(Json{{"title", "schedules"}});
    ASSERT_FALSE(has_errinfo(installed)) << installed.dump();
    ASSERT_TRUE(answers());
    // The web host's logins, written to its server through the desktop.
    ASSERT_FALSE(has_errinfo(
        desktop_.callApi("set_credentials", Json{{"tbh", tbh_},
                                                 {"team_id", tid_},
                                                 {"credentialListing", Json::array({login()})},
                                                 {"credentialMapping", {{tid_, {{"s1", "login"}}}}}})));

    // The service calls the web host's signed callback to verify it.
    const Json verified = desktop_.callApi("verifyWebHost", Json{{"tbh", tbh_}});
    ASSERT_FALSE(has_errinfo(verified)) << verified.dump();
    EXPECT_EQ(verified["sites"][0]["verified"], true) << verified.dump();
    EXPECT_EQ(mode_of(remote_data() / "webhost.json"), 0600u);

    const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const Json item{
        {"title", "say hello"}, {"type", "one_time"},    {"tname", "Team"},        {"tid", tid_},
        {"running", true},      {"action", ":hello@s1"}, {"start", now_ms - 5000}, {"runMode", "command"}};
    const Json scheduled = desktop_.callApi("setSchedule", Json{{"tbh", tbh_}, {"schedule", item}});
    ASSERT_FALSE(has_errinfo(scheduled)) << scheduled.dump();

    // The web host runs it on the team's server and answers its row.
    const Json query{{"tbh", tbh_}, {"tid", tid_}, {"page", 1}, {"pageSize", 10}};
    const Json logs = test::await_schedule_log(desktop_, query, "from");
    ASSERT_EQ(logs.value("total", 0), 1) << logs.dump();
    EXPECT_EQ(logs["list"][0]["sch"], "say hello");
    // The task ran on the sshd's machine, not in the container.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_NE(logs["list"][0].value("out1", "").find(std::string("hello-42 from ") + host), std::string::npos)
        << logs.dump();

    const Json removed = desktop_.callApi("uninstallWebHost", Json{{"tbh", tbh_}});
    ASSERT_FALSE(has_errinfo(removed)) << removed.dump();
    EXPECT_EQ(removed["sites"][0]["verified"], false) << removed.dump();
    const Json container = inspect({"zorezo"});
    ASSERT_TRUE(container.is_object()) << "the stopped container stays";
    EXPECT_EQ(container["State"]["Running"], false);
    EXPECT_TRUE(inspect({"--type=image", "tarvex/webhost"}).is_null()) << "image left";
}

}  // namespace
}  // namespace tarvex
