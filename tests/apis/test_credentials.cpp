// Merging credentials records, attaching them to servers, the local file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apis/api_over_http.h"
#include "apis/credentials.h"
#include "consts/consts.h"
#include "support/temp_home.h"

namespace tarvex {
namespace {

Json cred(const char* alias, const char* user) {
    return Json{{"alias", alias}, {"username", user}, {"type", "password"}};
}

TEST(MergeCredentials, ListingKeepsOrderAndTakesLaterRecords) {
    Json c1 = {{"credentialListing", {cred("a", "u1"), cred("b", "u2")}}};
    Json c2 = {{"credentialListing", {cred("b", "u3"), cred("c", "u4")}}};
    merge_credentials(c1, c2);
    EXPECT_EQ(c1["credentialListing"], (Json{cred("a", "u1"), cred("b", "u3"), cred("c", "u4")}));
    EXPECT_EQ(c1["credentialMapping"], Json::object());
}

TEST(MergeCredentials, DuplicateAliasKeepsFirstPositionAndLastRecord) {
    Json c1 = {{"credentialListing", {cred("a", "u1"), cred("b", "u2"), cred("a", "u5")}}};
    merge_credentials(c1, Json::object());
    EXPECT_EQ(c1["credentialListing"], (Json{cred("a", "u5"), cred("b", "u2")}));
}

TEST(MergeCredentials, MappingsMergeServerByServer) {
    Json c1 = {{"credentialMapping", {{"T", {{"s1", "a"}, {"s2", "b"}}}}}};
    Json c2 = {{"credentialMapping", {{"T", {{"s2", "c"}, {"s3", nullptr}}}, {"U", {{"x", "y"}}}}}};
    merge_credentials(c1, c2);
    EXPECT_EQ(c1["credentialMapping"],
              (Json{{"T", {{"s1", "a"}, {"s2", "c"}, {"s3", nullptr}}}, {"U", {{"x", "y"}}}}));
    EXPECT_EQ(c1["credentialListing"], Json::array());
}

class Attach : public ::testing::Test {
  protected:
    void SetUp() override {
        api.adopt_session_reply(Json{{"team0", "T"},
                                     {"servers",
                                      {{{"key", "s1"}, {"username", "old"}, {"password", "pw"}},
                                       {{"key", "s2"}, {"username", "keep"}},
                                       {{"key", "s3"}, {"username", "keep3"}}}}},
                                Json::object());
    }
    Json server(int i) const { return api.userSession()["servers"][i]; }
    ApiOverHttp api{"id", "ua"};
};

TEST_F(Attach, CopiesMappedCredentialAndNullsWhatItLacks) {
    Json credentials = {
        {"credentialListing", {{{"alias", "k"}, {"username", "deploy"}, {"prikey", "~/.ssh/id"}}}},
        {"credentialMapping", {{"T", {{"s1", "k"}, {"s2", nullptr}, {"s3", "missing"}}}}}};
    api.attach_credential_for_server(credentials, "T");
    EXPECT_EQ(server(0), (Json{{"key", "s1"},
                               {"username", "deploy"},
                               {"password", nullptr},
                               {"prikey", "~/.ssh/id"},
                               {"passphrase", nullptr},
                               {"credType", nullptr},
                               {"credAlias", "k"}}));
    EXPECT_EQ(server(1), (Json{{"key", "s2"}, {"username", "keep"}}));
    EXPECT_EQ(server(2), (Json{{"key", "s3"}, {"username", "keep3"}}));
}

TEST_F(Attach, EmptyListingOrOtherTeamChangesNothing) {
    const Json before = api.userSession();
    api.attach_credential_for_server(
        Json{{"credentialListing", Json::array()}, {"credentialMapping", {{"T", {{"s1", "k"}}}}}}, "T");
    api.attach_credential_for_server(
        Json{{"credentialListing", {cred("k", "x")}}, {"credentialMapping", {{"T", {{"s1", "k"}}}}}}, "U");
    EXPECT_EQ(api.userSession(), before);
}

TEST(LocalCredentials, MissingFileIsCreatedOwnerOnly) {
    test::TempHome home;
    EXPECT_EQ(ApiOverHttp().callApi("loadCredentials", Json::object()), Json::object());
    std::ifstream in(credentials_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{}");
    struct stat st {};
    ASSERT_EQ(::stat(credentials_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalCredentials, InvalidFileGivesEmptyRecordAndStays) {
    test::TempHome home;
    std::filesystem::create_directories(data_dir());
    std::ofstream(credentials_path()) << "{broken";
    EXPECT_EQ(load_local_credentials(), Json::object());
    std::ifstream in(credentials_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{broken");
}

}  // namespace
}  // namespace tarvex
