/*
 * Checks that port_claim_problem gives text only for PortFailed claims, and the exact wording of
 * its two forms.
 */
#include "main/port_claim.h"

#include <gtest/gtest.h>

#include "http/server.h"
#include "platform/port_holder.h"

namespace vantrel {
namespace {

TEST(PortClaimProblem, OnlyAClaimThatLeavesThisComputerWithoutABridgeIsAProblem) {
    // Port 0 lets the system choose a free port, so the test never clashes with a running copy on
    // 47615.
    auto listener = bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().text;
    EXPECT_EQ(port_claim_problem(PortBound{std::move(*listener)}), "");
    EXPECT_EQ(port_claim_problem(PortAnotherInstance{}), "") << "the other copy serves the hosted app";

    // Both messages name BRIDGE_PORT (47615): port_claim_problem looks only at which alternative
    // the claim holds.
    EXPECT_EQ(port_claim_problem(PortFailed{"port held by a foreign process", true}),
              "Another program holds 127.0.0.1:47615, so the hosted app cannot reach this computer. Find it with " +
                  port_holder_command(47615) + ", end it, then restart Vantrel.");
    // With the flag left out, foreign_holder defaults to false, which selects the "cannot listen"
    // text with the reason in parentheses.
    EXPECT_EQ(port_claim_problem(PortFailed{"Cannot assign requested address (os error 99)"}),
              "Vantrel cannot listen on 127.0.0.1:47615 (Cannot assign requested address (os error 99)), so the "
              "hosted app cannot reach this computer. Restart Vantrel once that is mended.");
}

}  // namespace
}  // namespace vantrel
