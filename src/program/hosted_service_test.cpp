/*
 * Checks that the API base is the key-set URL's part before its first "/api/", or the hosted
 * origin when there is none.
 */
#include "program/hosted_service.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

const std::string HOSTED_BASE = std::string("https://") + std::string(HOSTED_API_HOST);

TEST(DefaultApiBase, ComesFromTheKeySetUrl) {
    EXPECT_EQ(default_api_base_from(std::nullopt), HOSTED_BASE);
    EXPECT_EQ(default_api_base_from("http://localhost:8000/api/auth/bridge/jwks"), "http://localhost:8000");
    EXPECT_EQ(default_api_base_from("https://x.test/v2/api/a/api/jwks"), "https://x.test/v2");
    EXPECT_EQ(default_api_base_from("https://x.test/keys.json"), HOSTED_BASE);
    // A URL that starts with "/api/" gives an empty base, not the hosted one.
    EXPECT_EQ(default_api_base_from("/api/auth/bridge/jwks"), "");
    EXPECT_EQ(default_api_base_from(""), HOSTED_BASE);
}

}  // namespace
}  // namespace vantrel
