#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "bridge/routes.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

// The sidecar log is served without a token: reads at once share a small cap, and each keeps
// its place until its reply is gone (written to a client that may read it slowly), so that the
// memory these replies take stays bounded. One over the cap is refused at once.
TEST(SidecarLogRoute, ReadsAtOnceShareASmallCapUntilTheirRepliesAreGone) {
    testing::TempFolder dir("qv-sidecar-route");
    testing::ScopedEnv sidecar_env("QV_SIDECAR_LOG", (dir / "sidecar.log").string());
    std::ofstream(dir / "sidecar.log") << "a\nb\n";
    auto state = std::make_shared<BridgeState>();

    std::vector<Reply> being_sent;
    for (unsigned i = 0; i < SIDECAR_LOG_READS_AT_ONCE; ++i) {
        being_sent.push_back(sidecar_log_route(state, TailQuery{}));
        ASSERT_EQ(being_sent.back().status, 200u);
    }
    const Reply refused = sidecar_log_route(state, TailQuery{});
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, SIDECAR_LOG_BUSY);

    being_sent.pop_back();
    const Reply served = sidecar_log_route(state, TailQuery{2});
    EXPECT_EQ(served.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(served.body)["lines"], nlohmann::json({"a", "b"}));
}

}  // namespace
}  // namespace vantrel
