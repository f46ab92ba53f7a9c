/*
 * Checks local_db_verdict against a table of cases and build_local_status against stub sources.
 * The table covers each branch in the order the code tries them: the database's status, then a
 * failed health request, then the reply's content, including values of the wrong JSON type that
 * must count as absent. The build test records the order in which the sources are called and
 * compares the whole output. This shows which record keys are kept, which are dropped and which
 * are filled with null.
 */
#include "local/local_status.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using nlohmann::json;

// A reply always succeeds with the parsed text; failure stands for a request that never got an
// answer, carrying only its error text.
std::expected<json, std::string> reply(const char* text) { return json::parse(text); }
std::expected<json, std::string> failure(const char* text) { return std::unexpected(std::string(text)); }

TEST(LocalDbVerdict, FollowsTheDatabaseStatusThenTheSidecarsHealth) {
    const json db_ok = {{"status", "ok"}};
    // The extra "version" member does not affect the verdict.
    const auto healthy = reply(R"({"db":"postgres","db_url_set":true,"db_live":{"ok":true},"version":"1"})");
    struct Case {
        const char* name;
        json db;
        std::expected<json, std::string> health;
        std::string sidecar_status;
        LocalDbVerdict want;
    };
    // In "database starting" the health request failed and the sidecar status is "down", yet the
    // result is "starting": this shows health is not consulted. In the down cases a healthy reply
    // shows the database check wins. A null "reason" falls to "detail", and both null give "it is
    // not running". The last case shows a non-object reply is treated like one with no members.
    const Case cases[] = {
        {"all well", db_ok, healthy, "ok", {"ok", "", "none"}},
        {"database starting (health not consulted)", {{"status", "starting"}}, failure("x"), "down",
         {"starting", "the local database is starting", "none"}},
        {"database down with a give-up reason", {{"status", "down"}, {"reason", "R"}, {"detail", "D"}}, healthy, "ok",
         {"down", "the local DATABASE is down: R", "database"}},
        {"database down with a probe detail", {{"status", "down"}, {"reason", nullptr}, {"detail", "D"}}, healthy, "ok",
         {"down", "the local DATABASE is down: D", "database"}},
        {"database down, nothing known", {{"status", "down"}, {"reason", nullptr}, {"detail", nullptr}}, healthy, "ok",
         {"down", "the local DATABASE is down: it is not running", "database"}},
        {"sidecar silent while starting", db_ok, failure("Connection refused (os error 111)"), "starting",
         {"starting", "the local backend is still starting", "none"}},
        {"sidecar answering 503", db_ok, failure("HTTP 503"), "ok",
         {"down", "the local BACKEND is not answering: HTTP 503", "backend"}},
        {"sqlite, no db_url_set", db_ok, reply(R"({"db":"sqlite","db_live":{"ok":true}})"), "ok",
         {"down",
          "the local BACKEND is running but NOT on Postgres (db=sqlite, db_url_set=false) — it would serve different "
          "data than the rest of Vantrel",
          "backend"}},
        {"no db member, db_url_set of the wrong type", db_ok, reply(R"({"db_url_set":"true"})"), "ok",
         {"down",
          "the local BACKEND is running but NOT on Postgres (db=unknown, db_url_set=false) — it would serve different "
          "data than the rest of Vantrel",
          "backend"}},
        {"postgres without an address", db_ok, reply(R"({"db":"postgres","db_url_set":false})"), "ok",
         {"down",
          "the local BACKEND is running but NOT on Postgres (db=postgres, db_url_set=false) — it would serve "
          "different data than the rest of Vantrel",
          "backend"}},
        {"cannot reach the database, no error", db_ok, reply(R"({"db":"postgres","db_url_set":true,"db_live":{"ok":false}})"),
         "ok",
         {"down", "the local backend is up but CANNOT REACH the database, which itself answers queries: no error given",
          "backend-db-unreachable"}},
        {"cannot reach the database", db_ok,
         reply(R"({"db":"postgres","db_url_set":true,"db_live":{"ok":false,"error":"E"}})"), "ok",
         {"down", "the local backend is up but CANNOT REACH the database, which itself answers queries: E",
          "backend-db-unreachable"}},
        {"no db_live", db_ok, reply(R"({"db":"postgres","db_url_set":true})"), "ok",
         {"down", "the local backend did not report db_live, so whether it can reach the database is unknown", "unknown"}},
        {"db_live.ok not a boolean", db_ok, reply(R"({"db":"postgres","db_url_set":true,"db_live":{"ok":"yes"}})"), "ok",
         {"down", "the local backend did not report db_live, so whether it can reach the database is unknown", "unknown"}},
        {"a reply that is not an object", db_ok, reply("[1]"), "ok",
         {"down",
          "the local BACKEND is running but NOT on Postgres (db=unknown, db_url_set=false) — it would serve different "
          "data than the rest of Vantrel",
          "backend"}},
    };
    // Each case's name is streamed with a failure so the failing row can be told apart.
    for (const auto& c : cases) EXPECT_EQ(local_db_verdict(c.db, c.health, c.sidecar_status), c.want) << c.name;
}

TEST(BuildLocalStatus, CopiesTheRecordsKeysAndNothingElse) {
    // Each stub appends its name, so the test can check the order in which the sources are called.
    std::vector<std::string> order;
    LocalStatusSources sources{
        [&] {
            order.push_back("sidecar");
            // "supervised" must not reach the output, and the missing "log" must appear as null.
            return json{{"status", "ok"}, {"pid", 42}, {"port", 8752}, {"restarts", 1}, {"supervised", true},
                        {"gaveUp", false}, {"lastExit", "exit code: 1"}, {"reason", nullptr}};  // no "log"
        },
        [&] {
            order.push_back("db");
            // "detail" is present only to show it is never copied into "db".
            return json{{"status", "ok"}, {"pid", 7}, {"port", 5432}, {"restarts", 0}, {"gaveUp", false},
                        {"lastExit", nullptr}, {"reason", nullptr}, {"detail", "never copied"}};
        },
        [&]() -> std::expected<json, std::string> {
            order.push_back("health");
            // The reply's "extra" member must not reach the output.
            return json::parse(R"({"db":"postgres","db_url_set":true,"db_live":{"ok":true},"extra":1})");
        },
        [&] {
            order.push_back("incidents");
            // The incident array must come through unchanged.
            return json::parse(R"([{"id":"20261213T235900Z","sent":false}])");
        },
    };
    auto status = build_local_status(sources);
    // Health is asked even though nothing in the records depends on it, and only after both
    // records.
    EXPECT_EQ(order, (std::vector<std::string>{"sidecar", "db", "health", "incidents"}));
    // "db" holds exactly the seven database keys; "sidecar" holds eight keys, with "log" null. The
    // healthy reply gives the verdict "ok", "none" and an empty message.
    EXPECT_EQ(status, json::parse(R"({
        "db": {"status":"ok","pid":7,"port":5432,"restarts":0,"gaveUp":false,"lastExit":null,"reason":null},
        "incidents": [{"id":"20261213T235900Z","sent":false}],
        "localDb": "ok", "localDbFault": "none", "localDbMsg": "",
        "sidecar": {"status":"ok","pid":42,"port":8752,"restarts":1,"gaveUp":false,"lastExit":"exit code: 1",
                    "reason":null,"log":null}
    })"));
}

}  // namespace
}  // namespace vantrel
