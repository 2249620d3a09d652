// Every test of this program runs with a private Xvfb as its display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "xvfb_display.h"

namespace tarvex::test {
namespace {

class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        display_ = std::make_unique<XvfbDisplay>();
        // The file dialogs save their settings through dconf, which needs a
        // session bus that test machines lack; keep the settings in memory.
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }
    void TearDown() override { display_.reset(); }

  private:
    std::unique_ptr<XvfbDisplay> display_;
};

[[maybe_unused]] ::testing::Environment* const xvfb_environment =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace
}  // namespace tarvex::test
