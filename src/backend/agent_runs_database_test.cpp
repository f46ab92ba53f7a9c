// The agent runs kept on a real PostgreSQL server (testing/test_pg_server.h).
#include "backend/agent_runs.h"

#include <gtest/gtest.h>

#include "testing/test_pg_server.h"

namespace vantrel {
namespace {

class KeptAgentRuns : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = testing::PgTestServer::start("agent-runs");
        if (!server) GTEST_SKIP() << server.error();
        server_ = std::move(*server);
        database_.emplace("postgresql://vantrel:" + server_->password() + "@127.0.0.1:" +
                          std::to_string(server_->port()) + "/postgres");
    }

    void hand_over(const std::string& run_id, KeptRuns kept, std::string marker = "m") {
        SuperviseRun run{run_id, 7, nlohmann::json{{"n", 1}}, std::move(marker)};
        auto recorded = record_supervised_run(*database_, run, kept);
        ASSERT_TRUE(recorded.has_value()) << recorded.error();
    }

    // "run_id:handoffs", oldest hand-off first.
    std::vector<std::string> runs() {
        auto rows = database_->execute(
            "select run_id || ':' || handoffs from supervised_agent_runs order by handed_at, run_id");
        EXPECT_TRUE(rows.has_value()) << rows.error();
        std::vector<std::string> out;
        if (rows)
            for (const auto& row : rows->rows) out.push_back(row.at(0).value_or("NULL"));
        return out;
    }

    // Letters that PostgreSQL cannot compress much.
    static std::string noise(std::size_t size) {
        constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string text;
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < size; ++i) {
            state = state * 1103515245u + 12345u;
            text.push_back(letters[(state >> 16) % letters.size()]);
        }
        return text;
    }

    std::unique_ptr<testing::PgTestServer> server_;
    std::optional<Database> database_;
};

TEST_F(KeptAgentRuns, OnlyTheRunsHandedOverLastAreKept) {
    for (const char* run : {"r1", "r2", "r3", "r4", "r5"}) hand_over(run, {.runs = 3});
    EXPECT_EQ(runs(), (std::vector<std::string>{"r3:1", "r4:1", "r5:1"}));

    // A run handed over again is as new as a new one.
    hand_over("r3", {.runs = 3});
    hand_over("r6", {.runs = 3});
    EXPECT_EQ(runs(), (std::vector<std::string>{"r5:1", "r3:2", "r6:1"}));
}

// A table that an earlier backend filled without a bound, and without the index, is brought
// down to the bound by the next hand-off.
TEST_F(KeptAgentRuns, ATableFilledBeyondTheBoundIsCutAtTheNextHandOff) {
    ASSERT_TRUE(database_->execute(R"sql(
        CREATE TABLE supervised_agent_runs (
            run_id text PRIMARY KEY, project_id numeric(20, 0) NOT NULL, dispatch_id jsonb NOT NULL,
            marker text NOT NULL, handed_at timestamptz NOT NULL DEFAULT now(), handoffs integer NOT NULL DEFAULT 1))sql"));
    ASSERT_TRUE(database_->execute(R"sql(
        INSERT INTO supervised_agent_runs (run_id, project_id, dispatch_id, marker, handed_at)
        SELECT 'old' || i, 1, 'null', '', now() - make_interval(secs => 100 - i) FROM generate_series(1, 8) AS i)sql"));
    hand_over("new", {.runs = 3});
    EXPECT_EQ(runs(), (std::vector<std::string>{"old7:1", "old8:1", "new:1"}));
}

// Runs of large values meet the bound in bytes before the bound in number: the newest whose
// values fit are kept, counted as the database stores them, and a small run after them counts
// its own few bytes. Text that compresses well takes little room and counts little.
TEST_F(KeptAgentRuns, TheRunsBeyondTheBytesKeptAreDropped) {
    const KeptRuns kept{.runs = 100, .bytes = 2500};
    for (const char* run : {"b1", "b2", "b3", "b4"}) hand_over(run, kept, noise(1000));
    EXPECT_EQ(runs(), (std::vector<std::string>{"b3:1", "b4:1"}));
    hand_over("small", kept);
    EXPECT_EQ(runs(), (std::vector<std::string>{"b3:1", "b4:1", "small:1"}));
    hand_over("b5", kept, noise(1000));
    EXPECT_EQ(runs(), (std::vector<std::string>{"b4:1", "small:1", "b5:1"}));
    for (const char* run : {"c1", "c2"}) hand_over(run, kept, std::string(3000, 'c'));
    EXPECT_EQ(runs(), (std::vector<std::string>{"b4:1", "small:1", "b5:1", "c1:1", "c2:1"}));
}

// Values at their largest, of bytes PostgreSQL cannot compress: the run id still fits the
// table's index.
TEST_F(KeptAgentRuns, TheLargestValuesAreKept) {
    const std::string letters = noise(SUPERVISE_DISPATCH_BYTES);
    SuperviseRun run{letters.substr(0, SUPERVISE_RUN_ID_BYTES), 1, letters.substr(0, SUPERVISE_DISPATCH_BYTES - 2),
                     letters.substr(100, SUPERVISE_TEXT_BYTES)};
    auto recorded = record_supervised_run(*database_, run);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
    auto rows = database_->execute("select octet_length(run_id), octet_length(marker) from supervised_agent_runs");
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0][0], std::to_string(SUPERVISE_RUN_ID_BYTES));
    EXPECT_EQ(rows->rows[0][1], std::to_string(SUPERVISE_TEXT_BYTES));
}

}  // namespace
}  // namespace vantrel
