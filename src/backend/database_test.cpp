#include "backend/database.h"

#include <gtest/gtest.h>

#include "testing/test_http_server.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(Database, ShowsTheAddressWithoutItsPasswordAndMasksItInTexts) {
    struct Case {
        std::string url;
        std::string display;
        std::vector<std::string> secrets;  // forms that must be masked
    };
    const Case cases[] = {
        {"postgresql://vantrel:s3cret@127.0.0.1:5433/vantrel", "postgresql://vantrel@127.0.0.1:5433/vantrel", {"s3cret"}},
        // Percent-encoded in the address, decoded by libpq: both forms are masked.
        {"postgresql://vantrel:a%40b%2Fc@127.0.0.1:5433/vantrel", "postgresql://vantrel@127.0.0.1:5433/vantrel",
         {"a%40b%2Fc", "a@b/c"}},
        {"postgresql://vantrel@127.0.0.1:5433/db?password=qu3ry", "postgresql://vantrel@127.0.0.1:5433/db", {"qu3ry"}},
        {"host=127.0.0.1 port=5433 user=vantrel password=kv-secret dbname=vantrel",
         "postgresql://vantrel@127.0.0.1:5433/vantrel", {"kv-secret"}},
    };
    for (const auto& c : cases) {
        Database database(c.url);
        EXPECT_EQ(database.display_url(), c.display) << c.url;
        for (const auto& secret : c.secrets) {
            auto text = database.masked("failed for " + c.url + " with " + secret + secret);
            EXPECT_EQ(text.find(secret), std::string::npos) << c.url << " -> " << text;
        }
    }
}

TEST(Database, FailuresAreTextsWithoutThePassword) {
    Database none(std::nullopt);
    EXPECT_FALSE(none.url_set());
    EXPECT_EQ(none.check_live().error, Database::NOT_CONFIGURED);

    const auto port = testing_support::LoopbackHttpServer::unused_port();
    Database closed("postgresql://vantrel:pw-0123456789@127.0.0.1:" + std::to_string(port) + "/vantrel");
    auto live = closed.check_live();
    EXPECT_FALSE(live.ok);
    EXPECT_NE(live.error.find("Connection refused"), std::string::npos) << live.error;
    EXPECT_EQ(live.error.find("pw-0123456789"), std::string::npos) << live.error;

    // The parser's own message would quote the broken part of the address.
    Database unreadable("postgresql://vantrel:pw-0123456789@127.0.0.1:5432/vantrel?bogus%zz=1");
    auto unread = unreadable.check_live();
    EXPECT_FALSE(unread.ok);
    EXPECT_EQ(unread.error.find("pw-0123456789"), std::string::npos) << unread.error;
    EXPECT_EQ(unreadable.display_url().find("pw-0123456789"), std::string::npos);
}

TEST(Database, AServerThatNeverAnswersIsGivenUpWithinTheCallLimit) {
    // Accepts the connection and stays silent: libpq waits for the server's first message.
    testing_support::LoopbackHttpServer silent([](const std::string&) { return std::nullopt; });
    Database database("postgresql://vantrel:pw@127.0.0.1:" + std::to_string(silent.port()) + "/vantrel",
                      DatabaseLimits{300ms, 300ms, 500ms});
    const auto start = std::chrono::steady_clock::now();
    auto live = database.check_live();
    EXPECT_FALSE(live.ok);
    EXPECT_NE(live.error.find("timed out"), std::string::npos) << live.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace vantrel
