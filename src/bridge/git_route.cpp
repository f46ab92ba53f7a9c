// POST /v1/git: the bearer gate, the grant check on "." with the scope the operation needs, then
// the git operation in the granted folder (git/git_ops.h), whose outcome is given as JSON here.
#include <nlohmann/json.hpp>

#include "bridge/route_gate.h"
#include "bridge/routes.h"
#include "git/git_ops.h"

namespace vantrel {

namespace {

using nlohmann::json;

json git_outcome_json(const GitFailure& failure) {
    json reply{{"ok", false}, {"error", failure.error}};
    if (failure.hint) reply["hint"] = *failure.hint;
    return reply;
}

json git_outcome_json(const GitLog& log) {
    json commits = json::array();
    for (const auto& commit : log.commits) commits.push_back(commit_json(commit));
    return json{{"ok", true}, {"commits", std::move(commits)}};
}

json git_outcome_json(const GitSynced& synced) { return json{{"ok", true}, {"head", synced.head}}; }

json git_outcome_json(const GitStatus& status) {
    return json{{"ok", true},
                {"branch", status.branch},
                {"upstream", status.upstream ? json(*status.upstream) : json(nullptr)},
                {"ahead", status.ahead},
                {"behind", status.behind},
                {"dirty", status.dirty}};
}

}  // namespace

nlohmann::json commit_json(const CommitRecord& c) {
    return json{{"sha", c.sha},         {"parents", c.parents}, {"author", c.author},
                {"date", c.date},       {"subject", c.subject}, {"message", c.message},
                {"short", c.short_sha}, {"refs", json::array()}};
}

Reply git_route(StateRef state, const Headers& headers, GitReq body) {
    auto granted = gate_and_grant(*state, headers, body.grant, ".", git_scope(body));
    if (!granted) return std::move(granted.error());
    const GitOutcome outcome = run_git_request(*granted, body);
    return json_reply(200, std::visit([](const auto& found) { return git_outcome_json(found); }, outcome));
}

}  // namespace vantrel
