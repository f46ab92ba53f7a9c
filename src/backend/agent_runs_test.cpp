#include "backend/agent_runs.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(SuperviseRunDecoding, TakesTheBridgesHandOffAndRefusesOtherShapes) {
    // What the bridge sends: every member, keys in ascending order.
    auto run = decode_supervise_run(R"({"dispatch_id":{"z":[1,"é"]},"marker":"m1","project_id":18446744073709551615,"run_id":"r1"})");
    ASSERT_TRUE(run.has_value()) << run.error().text();
    EXPECT_EQ(run->run_id, "r1");
    EXPECT_EQ(run->project_id, 18446744073709551615ull);
    EXPECT_EQ(run->dispatch_id, nlohmann::json::parse(R"({"z":[1,"é"]})"));
    EXPECT_EQ(run->marker, "m1");

    auto minimal = decode_supervise_run(R"({"run_id":"r2","project_id":3})");
    ASSERT_TRUE(minimal.has_value());
    EXPECT_TRUE(minimal->dispatch_id.is_null());
    EXPECT_EQ(minimal->marker, "");

    const std::pair<const char*, unsigned> refused[] = {
        {R"({"project_id":3})", 422},
        {R"({"run_id":"","project_id":3})", 422},
        {R"({"run_id":"r","project_id":-3})", 422},
        {R"({"run_id":7,"project_id":3})", 422},
        {R"({"run_id":"r","project_id":3,"marker":null})", 422},
        {R"({"run_id":"r",)", 400},
        {"", 400},
    };
    for (const auto& [body, status] : refused) {
        auto decoded = decode_supervise_run(body);
        ASSERT_FALSE(decoded.has_value()) << body;
        EXPECT_EQ(decoded.error().status(), status) << body << ": " << decoded.error().text();
    }
}

}  // namespace
}  // namespace vantrel
