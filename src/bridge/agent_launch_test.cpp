#include "bridge/agent_launch.h"

#include <gtest/gtest.h>

#include "program/hosted_service.h"

namespace vantrel {
namespace {

using nlohmann::json;

const std::string HOSTED_BASE = std::string("https://") + std::string(HOSTED_API_HOST);

TEST(HostOf, TakesTheHostOfTheAuthority) {
    const std::pair<std::string, std::string> cases[] = {
        {"LocalHost:8000/api", "localhost"}, {"user:pw@Example.TEST:1/x@y", "example.test"},
        {"[::1]:8000/", "::1"},              {"[::1:8000", "["},
        {"[]", ""},                          {"", ""},
        {"a@b@C", "c"},                      {"\xc3\x89t\xc3\xa9.test", "\xc3\x89t\xc3\xa9.test"},
    };
    for (const auto& [rest, host] : cases) EXPECT_EQ(host_of(rest), host) << rest;
}

TEST(AllowedLaunch, OnlyLoopbackOverHttpAndTheApiHostOverHttps) {
    const std::string api = HOSTED_BASE;
    struct Case {
        std::string value;
        std::string default_base;
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"http://LOCALHOST:8000/", api, "http://LOCALHOST:8000"},
        {"http://127.0.0.1:9/api//", api, "http://127.0.0.1:9/api"},
        {"http://[::1]:8000", api, "http://[::1]:8000"},
        {"http://[::1:8000", api, std::nullopt},
        {"http://::1", api, std::nullopt},  // host is the text before the first ':'
        {"HTTP://localhost:8000", api, std::nullopt},
        {"http://" + std::string(HOSTED_API_HOST), api, std::nullopt},
        {"http://127.0.0.1.evil/", api, std::nullopt},
        {"http://", api, std::nullopt},
        {"http:/", api, std::nullopt},
        {"", api, std::nullopt},
        {"https://user@" + std::string(HOSTED_API_HOST) + ":8443/v1/", api,
         "https://user@" + std::string(HOSTED_API_HOST) + ":8443/v1"},
        {"https://API." VANTREL_HOSTED_HOST, api, "https://API." VANTREL_HOSTED_HOST},
        {"https://evil.test/" + std::string(HOSTED_API_HOST), api, std::nullopt},
        {"https://localhost:8000", api, std::nullopt},
        {"https://localhost:9/x", "http://LocalHost:8000", "https://localhost:9/x"},
        {"https://localhost", "https://https://http://localhost", "https://localhost"},
        {"https://", "", std::nullopt},  // an empty API host allows no https base
        {"https://x", "", std::nullopt},
        // The host is the one the HTTP client connects to, not the text after the last '@'.
        {"http://127.0.0.2:9000?@127.0.0.1", api, std::nullopt},
        {"http://127.0.0.2:9000#@localhost", api, std::nullopt},
        {"http://127.0.0.2:9000/x?y@[::1]", api, std::nullopt},
        {"https://evil.test?@" + std::string(HOSTED_API_HOST), api, std::nullopt},
        {"http://localhost:8000/v2//", api, "http://localhost:8000/v2"},
    };
    for (const auto& c : cases) {
        auto allowed = allowed_launch(c.value, c.default_base, 42, "a b/c");
        EXPECT_EQ(allowed ? std::optional<std::string>(allowed->base) : std::nullopt, c.base) << c.value;
        // The request goes to the URL that was checked, with the dispatch's path on the base.
        if (allowed) {
            EXPECT_EQ(allowed->url.text(), dispatch_url(allowed->base, 42, "a b/c")) << c.value;
        }
    }
}

TEST(DispatchUrl, EncodesTheIdAsOnePathSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"a b", "a%20b"},
        {"x/y", "x%2Fy"},
        {"Az09-._~", "Az09-._~"},
        {"\xc3\xa9", "%C3%A9"},
        {"\xe4\xb8\xad", "%E4%B8%AD"},
        {"%?#", "%25%3F%23"},
        {"", ""},
    };
    for (const auto& [id, segment] : cases)
        EXPECT_EQ(dispatch_url("http://h", 18446744073709551615ull, id),
                  "http://h/api/projects/18446744073709551615/dispatches/" + segment + "/launch");
}

TEST(CollectArgv, KeepsTextElementsInOrder) {
    EXPECT_EQ(collect_argv(json::parse(R"(["a", 1, "", null, true, ["b"], "c"])")),
              (std::vector<std::string>{"a", "", "c"}));
    EXPECT_TRUE(collect_argv(json::parse("[1, false]")).empty());
}

TEST(ParseSupervise, BuildsThePayloadOrTheReason) {
    struct Case {
        std::string launch;
        std::string outcome;  // the payload's JSON, or the reason
    };
    const Case cases[] = {
        {R"({"command": "x"})",
         "the launch spec carries no supervise block \u2014 that Vantrel build does not supervise launches"},
        {R"({"supervise": {"run_id": "r1"}})", R"({"dispatch_id":null,"marker":"r1","project_id":7,"run_id":"r1"})"},
        {R"({"supervise": {"run_id": "r1", "marker": "", "dispatch_id": {"z": [1, "é"]}, "why": "w"}})",
         R"({"dispatch_id":{"z":[1,"é"]},"marker":"","project_id":7,"run_id":"r1"})"},
        {R"({"supervise": {"run_id": "r1", "marker": 5, "dispatch_id": null}})",
         R"({"dispatch_id":null,"marker":"r1","project_id":7,"run_id":"r1"})"},
        {R"({"supervise": {"run_id": "", "why": ""}})", ""},
        {R"({"supervise": {"run_id": 3, "why": "off"}})", "off"},
        {R"({"supervise": {"why": 1}})", "the launch spec named no run id"},
        {R"({"supervise": null})", "the launch spec named no run id"},
        {R"({"supervise": ["run_id"]})", "the launch spec named no run id"},
    };
    for (const auto& c : cases) {
        const auto out = parse_supervise(json::parse(c.launch), 7);
        EXPECT_EQ(out ? out->to_json() : out.error(), c.outcome) << c.launch;
    }
    const auto big = parse_supervise(json::parse(R"({"supervise": {"run_id": "r"}})"), 18446744073709551615ull);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->to_json(), R"({"dispatch_id":null,"marker":"r","project_id":18446744073709551615,"run_id":"r"})");
}

}  // namespace
}  // namespace vantrel
