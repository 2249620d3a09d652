#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cloud_process.h"
#include "support/sshd_fixture.h"

namespace tarvex::test {

// A test suite whose tests share one sshd and one tarvex-cloud (sign-up
// open), started once for the suite. `Origin` names the origin whose key the
// service holds: `static std::string origin()` and `static std::string key()`.
// Each fixture brings its own `Origin` type, so each has its own peers.
template <class Origin>
class CloudSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        sshd_ = new SshdFixture();
        cloud_ = new CloudProcess("", {"--allow-signup"},
                                  nlohmann::ordered_json{{Origin::origin(), Origin::key()}}.dump());
    }
    static void TearDownTestSuite() {
        delete cloud_;
        delete sshd_;
    }

    static inline SshdFixture* sshd_ = nullptr;
    static inline CloudProcess* cloud_ = nullptr;
};

}  // namespace tarvex::test
