#include "supervision/supervisor.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(RestartBackoff, DoublesUpToSixteenSeconds) {
    std::vector<std::chrono::seconds> delays;
    for (std::uint32_t attempt = 0; attempt <= 6; ++attempt) delays.push_back(restart_backoff(attempt));
    EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 16s, 16s}));
}

}  // namespace
}  // namespace vantrel
