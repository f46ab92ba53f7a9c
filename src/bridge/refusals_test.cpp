/*
 * Covers the refusal replies through tables of inputs and their expected results. Operating-system
 * failures map to 404 or 403 by kind and to 500 otherwise. A code of zero or one of the bridge's
 * own codes keeps its own text. A path found leaving its grant gets the grant refusal. Expired
 * grants get 401 and all other grant errors 403. The protected-file refusal is a fixed JSON
 * object. On Windows the bodies are built from the system's own texts; elsewhere they are spelled
 * out with their "(os error N)" suffix.
 */
#include "bridge/refusals.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "testing/os_codes.h"

namespace vantrel {
namespace {

TEST(IoErrorReply, StatusByKind) {
    struct Case {
        IoFailure failure;
        unsigned status;
        std::string body;
    };
    // The set of cases differs by platform, but the last three entries run everywhere.
    const std::vector<Case> cases = {
#ifdef _WIN32
        // The system's texts, in the user's language; the statuses are the point.
        {io_failure(2), 404, "read: " + os_error_text(2)},      // ERROR_FILE_NOT_FOUND
        {io_failure(3), 404, "read: " + os_error_text(3)},      // ERROR_PATH_NOT_FOUND
        {io_failure(5), 403, "read: " + os_error_text(5)},      // ERROR_ACCESS_DENIED
        {io_failure(267), 500, "read: " + os_error_text(267)},  // ERROR_DIRECTORY
        {io_failure(112), 500, "read: " + os_error_text(112)},  // ERROR_DISK_FULL
        {io_failure(8), 500, "read: " + os_error_text(8)},      // ERROR_NOT_ENOUGH_MEMORY
#else
        {io_failure(ENOENT), 404, "read: No such file or directory (os error 2)"},
        {io_failure(EACCES), 403, "read: Permission denied (os error 13)"},
        {io_failure(EPERM), 403, "read: Operation not permitted (os error 1)"},
        {io_failure(ENOTDIR), 500, "read: Not a directory (os error 20)"},
#endif
        {IoFailure{0, "stream did not contain valid UTF-8"}, 500, "read: stream did not contain valid UTF-8"},
        {io_failure(NOT_A_REGULAR_FILE), 500, "read: not a regular file"},
#ifndef _WIN32
        {io_failure(ENOMEM), 500, "read: Cannot allocate memory (os error 12)"},
#endif
        // Found leading out of the grant when used: refused as the check refuses it.
        {io_failure(LEAVES_FOLDER), 403, "denied: Path(Escape)"},
    };
    // Every io_error_reply answer must be plain text with its content type as the first header,
    // whatever its status.
    for (const auto& c : cases) {
        auto reply = io_error_reply("read", c.failure);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.body);
        // This is ASSERT rather than EXPECT because the next line indexes headers[0].
        ASSERT_FALSE(reply.headers.empty());
        EXPECT_EQ(reply.headers[0].second, "text/plain; charset=utf-8");
    }
    // The label is passed through as the body's prefix, and the platform's not-found code from the
    // testing header must give 404.
    auto missing = io_error_reply("write", io_failure(testing::NOT_FOUND_CODE));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "write: " + os_error_text(testing::NOT_FOUND_CODE));
}

TEST(GrantRefusal, ExpiredIs401EverythingElse403) {
    auto expired = grant_refusal(GrantError{GrantError::Kind::Expired});
    EXPECT_EQ(expired.status, 401u);
    EXPECT_EQ(expired.body, "denied: Expired");

    auto gone = grant_refusal(GrantError{GrantError::Kind::Path,
                                         PathError{PathError::Kind::Io, "root: No such file or directory (os error 2)"}});
    EXPECT_EQ(gone.status, 403u);
    // The debug form nests the path error inside the grant error, with the I/O text quoted.
    EXPECT_EQ(gone.body, "denied: Path(Io(\"root: No such file or directory (os error 2)\"))");
    EXPECT_THAT(gone.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                  "content-type", "text/plain; charset=utf-8")));
    // Only the body is checked here; by grant_refusal's rule, any kind other than Expired gets
    // 403.
    EXPECT_EQ(grant_refusal(GrantError{GrantError::Kind::UnknownGrant}).body, "denied: UnknownGrant");
}

TEST(ProtectedFileRefusal, IsTheSorted409Object) {
    auto reply = protected_file_refusal("/r/a.md", "left untouched");
    EXPECT_EQ(reply.status, 409u);
    // nlohmann::json objects keep their keys in sorted order, so the body's key order does not
    // depend on the order in which the reply was built.
    EXPECT_EQ(reply.body, R"({"ok":false,"path":"/r/a.md","reason":"left untouched","refused":true})");
}

}  // namespace
}  // namespace vantrel
