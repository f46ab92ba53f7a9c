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

// The database keeps texts as C strings: a text with U+0000 would be kept cut short (another
// run, another marker), so every text of the hand-off that is stored is checked for it.
TEST(SuperviseRunDecoding, RefusesTextsThatCouldNotBeKeptWhole) {
    const std::pair<const char*, const char*> refused[] = {
        {R"({"run_id":"r","project_id":3,"marker":"m\u0000x"})", "marker"},
        {R"({"run_id":"r","project_id":3,"marker":"\u0000"})", "marker"},
        {R"({"run_id":"r\u0000x","project_id":3})", "run_id"},
        {R"({"run_id":"r","project_id":3,"dispatch_id":"d\u0000"})", "dispatch_id"},
        {R"({"run_id":"r","project_id":3,"dispatch_id":{"a":[1,{"b":"\u0000"}]}})", "dispatch_id"},
        {R"({"run_id":"r","project_id":3,"dispatch_id":{"k\u0000":1}})", "dispatch_id"},
    };
    for (const auto& [body, field] : refused) {
        auto decoded = decode_supervise_run(body);
        ASSERT_FALSE(decoded.has_value()) << body;
        EXPECT_EQ(decoded.error().status(), 400u) << body;
        EXPECT_EQ(decoded.error().text(),
                  "Invalid value in the request body: `" + std::string(field) + "` holds U+0000, which cannot be kept")
            << body;
    }
    // Other control characters and escapes are kept as they are.
    auto kept = decode_supervise_run(R"({"run_id":"r\u0001","project_id":3,"marker":"a\tb\u00e9"})");
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    EXPECT_EQ(kept->marker, "a\tb\xC3\xA9");
}

// Any program of this computer may hand over runs: each value is kept only up to its size.
TEST(SuperviseRunDecoding, RefusesValuesLargerThanWhatIsKept) {
    auto body = [](std::string run_id, std::string marker, nlohmann::json dispatch) {
        return nlohmann::json{{"dispatch_id", dispatch}, {"marker", marker}, {"project_id", 1}, {"run_id", run_id}}.dump();
    };
    // A text's size is counted in bytes (é is two) and the dispatch id's as compact JSON: a text
    // of n bytes is n + 2 with its quotes.
    const std::string dispatch_edge(SUPERVISE_DISPATCH_BYTES - 2, 'd');
    const std::string two_byte_marker = std::string(SUPERVISE_TEXT_BYTES - 2, 'm') + "\u00e9";
    struct Case {
        std::string body;
        const char* refused;  // nullptr: kept
    };
    const Case cases[] = {
        {body(std::string(SUPERVISE_RUN_ID_BYTES, 'r'), std::string(SUPERVISE_TEXT_BYTES, 'm'), dispatch_edge), nullptr},
        {R"({"run_id":"r","project_id":1,"marker":")" + two_byte_marker + "\"}", nullptr},
        {body(std::string(SUPERVISE_RUN_ID_BYTES + 1, 'r'), "m", nullptr),
         "Value too large in the request body: `run_id` is 2049 bytes, more than the 2048 kept"},
        {body("r", std::string(SUPERVISE_TEXT_BYTES + 1, 'm'), nullptr),
         "Value too large in the request body: `marker` is 4097 bytes, more than the 4096 kept"},
        {R"({"run_id":"r","project_id":1,"marker":"m)" + two_byte_marker + "\"}",
         "Value too large in the request body: `marker` is 4097 bytes, more than the 4096 kept"},
        {body("r", "m", dispatch_edge + "d"),
         "Value too large in the request body: `dispatch_id` is 16385 bytes of JSON, more than the 16384 kept"},
        {body("r", "m", nlohmann::json{{"k", std::string(SUPERVISE_DISPATCH_BYTES - 8 + 1, 'v')}}),
         "Value too large in the request body: `dispatch_id` is 16385 bytes of JSON, more than the 16384 kept"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_supervise_run(c.body);
        if (!c.refused) {
            EXPECT_TRUE(decoded.has_value()) << c.body.substr(0, 60) << ": " << decoded.error().text();
            continue;
        }
        ASSERT_FALSE(decoded.has_value()) << c.body.substr(0, 60);
        EXPECT_EQ(decoded.error().status(), 413u);
        EXPECT_EQ(decoded.error().text(), c.refused);
    }
}

}  // namespace
}  // namespace vantrel
