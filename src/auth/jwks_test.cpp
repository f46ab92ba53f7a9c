/*
 * Tests the key-set loading against its written contracts: the URL list taken from two environment
 * variables, the development key-set path, the ownership and permission rules for reading a
 * key-set file, and fetching over HTTP from a loopback server. Most tests walk a table of cases
 * and check each one against one expected value or error text. Environment variables are set case
 * by case through ScopedEnv. Cases that need another user's file or link print "skipped" and are
 * passed over when the test does not run as root.
 */
#include "auth/jwks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/test_files.h"
#include "testing/test_http_server.h"
#include "testing/test_tokens.h"

namespace vantrel {
namespace {

using testing_support::claims_json;
using testing_support::LoopbackHttpServer;
using testing_support::TestKeyPair;

// The expected fallback URL, built from the same host macro as the program, for when neither
// variable gives a usable value.
const std::string HOSTED = "https://api." VANTREL_HOSTED_HOST "/api/auth/bridge/jwks";
class JwksUrlsTest : public ::testing::Test {
protected:
    // Both variables start unset. Each case below sets both, so no value carries over from the
    // case before it.
    testing::ScopedEnv urls_{"BRIDGE_JWKS_URLS", std::nullopt};
    testing::ScopedEnv url_{"BRIDGE_JWKS_URL", std::nullopt};
};

TEST_F(JwksUrlsTest, EnvironmentTable) {
    struct Case {
        std::optional<std::string> urls;  // BRIDGE_JWKS_URLS
        std::optional<std::string> url;   // BRIDGE_JWKS_URL
        std::vector<std::string> expected;
    };
    // Two cases show that a set BRIDGE_JWKS_URLS wins even when it yields nothing: all-blank
    // pieces give an empty list and BRIDGE_JWKS_URL is ignored. BRIDGE_JWKS_URL alone is used
    // untrimmed, even when empty.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {HOSTED}},
        {" , ,\t, ", "http://ignored", {}},
        {"", std::nullopt, {}},
        {" https://a.example/jwks , http://b.example/k ", std::nullopt, {"https://a.example/jwks", "http://b.example/k"}},
        // Unicode white space is trimmed too: no-break space, ideographic space, line separator.
        {"\xc2\xa0https://a.example\xe3\x80\x80,\xe2\x80\xa8", std::nullopt, {"https://a.example"}},
        {std::nullopt, "", {""}},
        {std::nullopt, " http://c.example ", {" http://c.example "}},
        // A value that is not valid UTF-8 counts as unset.
        {"http://x\xff", "http://u.example", {"http://u.example"}},
        {std::nullopt, "http://x\xff", {HOSTED}},
    };
    for (const auto& c : cases) {
        urls_.set(c.urls);
        url_.set(c.url);
        // No URL of a local port is ever added, not even in a development build: whoever holds
        // the port first would sign the callers.
        EXPECT_EQ(jwks_urls(), c.expected) << "URLS=" << c.urls.value_or("<unset>") << " URL=" << c.url.value_or("<unset>");
    }
}

#ifndef _WIN32  // the POSIX state folder; Windows finds its folders by other rules

TEST(DevelopmentJwksPath, BesideTheStandinsKeyInADevelopmentBuildOnly) {
    testing::ScopedEnv key{"QV_STANDIN_KEY", std::nullopt};
    testing::ScopedEnv state{"XDG_STATE_HOME", std::nullopt};
    testing::ScopedEnv home{"HOME", "/home/u"};
    struct Case {
        std::optional<std::string> key, state, home;
        std::optional<std::filesystem::path> expected;
    };
    // Only the extension is swapped: "/k/mine.pem" becomes "/k/mine.jwks.json", and "/k/mine"
    // gains one. An empty QV_STANDIN_KEY counts as unset. With neither a state folder nor HOME,
    // there is no path.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/vantrel-dev/standin-key.jwks.json"},
        {std::nullopt, "/s", "/home/u", "/s/vantrel-dev/standin-key.jwks.json"},
        {"/k/mine.pem", "/s", "/home/u", "/k/mine.jwks.json"},
        {"/k/mine", std::nullopt, "/home/u", "/k/mine.jwks.json"},
        {"", std::nullopt, "/home/u", "/home/u/.local/state/vantrel-dev/standin-key.jwks.json"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        key.set(c.key);
        state.set(c.state);
        home.set(c.home);
        EXPECT_EQ(development_jwks_path(/*development=*/true), c.expected) << c.key.value_or("<unset>");
        // Without the development flag the answer is absent whatever the environment holds.
        EXPECT_EQ(development_jwks_path(/*development=*/false), std::nullopt);
    }
}

#endif

// Builds one key entry. `extra` replaces the type and curve fields, and the null "kid" shows that
// unrelated fields do not stop decoding.
std::string jwk_json(const std::string& x, const std::string& y, const std::string& extra = R"("kty":"EC","crv":"P-256")") {
    return R"({)" + extra + R"(,"x":")" + x + R"(","y":")" + y + R"(","kid":null})";
}

#ifndef _WIN32

// The key-set file is trusted only when nobody but the user could have put its keys there.
TEST(ReadJwksFile, OnlyTheUsersOwnFileThatNoOneElseMayWrite) {
    TestKeyPair pair;
    const std::string key_set = R"({"keys":[)" + jwk_json(pair.x_b64(), pair.y_b64()) + "]}";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string error;  // empty: the key is read
        bool needs_root = false;
    };
    // Returns a writer that puts the good key set at a path and then applies `mode`. `mode` is
    // captured by value because the outer call returns before the writer runs.
    auto with_mode = [&](std::filesystem::perms mode) {
        return [&, mode](const std::filesystem::path& path) {
            std::ofstream(path) << key_set;
            std::filesystem::permissions(path, mode);
        };
    };
    using std::filesystem::perms;
    // Read bits for group and others are accepted; only write access by someone else is refused. A
    // link is refused even when it points at a good file, and it gets the system's too-many-links
    // error.
    const std::vector<Case> cases = {
        {"private", with_mode(perms::owner_read | perms::owner_write), ""},
        {"readable by all", with_mode(perms::owner_read | perms::owner_write | perms::group_read | perms::others_read), ""},
        {"writable by every user", with_mode(perms::owner_read | perms::owner_write | perms::others_write),
         "jwks read failed: it is writable by every user"},
        {"a link to a good one",
         [&](const std::filesystem::path& path) {
             with_mode(perms::owner_read | perms::owner_write)(path.string() + ".real");
             std::filesystem::create_symlink(path.string() + ".real", path);
         },
         "jwks read failed: Too many levels of symbolic links (os error 40)"},
        {"another user's",
         [&](const std::filesystem::path& path) {
             with_mode(perms::owner_read | perms::owner_write | perms::group_read | perms::others_read)(path);
             // Id 65534 stands for another user and group here. Changing a file's owner needs
             // root, hence the case's root flag.
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         "jwks read failed: it belongs to another user", true},
        {"writable by a group of others",
         [&](const std::filesystem::path& path) {
             with_mode(perms::owner_read | perms::owner_write | perms::group_read | perms::group_write)(path);
             // The owner stays the test user, and only the group moves to another id, so the
             // refusal comes from the group write bit alone.
             ASSERT_EQ(::chown(path.c_str(), ::geteuid(), 65534), 0);
         },
         "jwks read failed: it is writable by other members of its group", true},
        {"writable by another user through its access list",
         [&](const std::filesystem::path& path) {
             with_mode(perms::owner_read | perms::owner_write)(path);
             // The mode bits stay private while the access list grants write to another user. The
             // check must look past the mode bits to refuse this.
             ASSERT_EQ(std::system(("setfacl -m u:65534:rw '" + path.string() + "'").c_str()), 0);
         },
         "jwks read failed: it is writable by another user through its access control list", true},
        {"a folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
         "jwks read failed: Is a directory (os error 21)"},
        {"missing", [](const std::filesystem::path&) {}, "jwks read failed: No such file or directory (os error 2)"},
        {"not a key set", [](const std::filesystem::path& path) { std::ofstream(path) << "<html>"; },
         "jwks parse failed: expected value at line 1 column 1"},
        {"too large", [](const std::filesystem::path& path) { std::ofstream(path) << std::string(65'537, ' '); },
         "jwks read failed: larger than the limit"},
    };
    testing::TempFolder folder("qv-jwks-file");
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "skipped: " << c.name << " (a file of another user or group needs root to make)\n";
            continue;
        }
        // Each case gets its own file name in the shared folder, so a file made by one case cannot
        // change another's result.
        const auto path = folder / (std::string(c.name) + ".jwks.json");
        c.make(path);
        auto keys = read_jwks_file(path);
        if (c.error.empty()) {
            ASSERT_TRUE(keys) << c.name << ": " << keys.error();
            ASSERT_EQ(keys->size(), 1u) << c.name;
            // A signature from the same pair must verify, which shows that x and y were decoded
            // into a working point.
            EXPECT_TRUE((*keys)[0].verify("m", pair.sign("m"))) << c.name;
        } else {
            ASSERT_FALSE(keys) << c.name;
            EXPECT_EQ(keys.error(), c.error) << c.name;
        }
    }
}

// The folders on the way count too: one that another user may change would let them put
// another of the user's files at the name. The user's own link to a folder is followed.
TEST(ReadJwksFile, OnlyThroughFoldersNobodyElseMayChange) {
    TestKeyPair pair;
    const std::string key_set = R"({"keys":[)" + jwk_json(pair.x_b64(), pair.y_b64()) + "]}";
    using std::filesystem::perms;
    testing::TempFolder folder("qv-jwks-way");
    const auto put = [&](const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << key_set;
        std::filesystem::permissions(path, perms::owner_read | perms::owner_write);
    };

    put(folder / "own" / "deeper" / "k.jwks.json");
    // A folder link owned by the user is followed, and the file beneath it reads normally.
    std::filesystem::create_directory_symlink(folder / "own", folder / "link");
    auto through_link = read_jwks_file(folder / "link" / "deeper" / "k.jwks.json");
    ASSERT_TRUE(through_link) << through_link.error();
    EXPECT_EQ(through_link->size(), 1u);

    put(folder / "open" / "deeper" / "k.jwks.json");
    // perms::all makes "open" writable by every user, and the error names that folder rather than
    // the file.
    std::filesystem::permissions(folder / "open", perms::all);
    auto below_open = read_jwks_file(folder / "open" / "deeper" / "k.jwks.json");
    ASSERT_FALSE(below_open);
    EXPECT_EQ(below_open.error(),
              "jwks read failed: " + (folder / "open").string() + " is writable by every user, on the way to it");

    if (::geteuid() != 0) {
        std::cout << "skipped: another user's link on the way (needs root to make)\n";
        return;
    }
    // lchown changes the owner of the link itself, not of its target. The link's owner alone is
    // enough for refusal even though the target folder is the user's.
    std::filesystem::create_directory_symlink(folder / "own", folder / "theirs");
    ASSERT_EQ(::lchown((folder / "theirs").c_str(), 65534, 65534), 0);
    auto through_theirs = read_jwks_file(folder / "theirs" / "deeper" / "k.jwks.json");
    ASSERT_FALSE(through_theirs);
    EXPECT_EQ(through_theirs.error(),
              "jwks read failed: " + (folder / "theirs").string() + " belongs to another user, on the way to it");
}

#endif

TEST(FetchJwks, NotFoundStatusWithAKeySetIsSuccess) {
    // A 404 whose body is a valid key set still succeeds, because the status is never examined; an
    // empty key list counts as a success.
    LoopbackHttpServer server([](const std::string&) { return LoopbackHttpServer::response("404 Not Found", R"({"keys":[]})"); });
    auto keys = fetch_jwks(server.url("/jwks"));
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_TRUE(keys->empty());
    ASSERT_EQ(server.requests().size(), 1u);
    // Exactly one plain GET request is sent for the path in the URL.
    EXPECT_TRUE(server.requests()[0].starts_with("GET /jwks HTTP/1.1\r\n"));
}

TEST(FetchJwks, BadKeyIsSkippedWithOneLineAndTheOthersKeepTheirOrder) {
    TestKeyPair first, second, third;
    // The third key claims to be RSA: neither type nor curve is looked at.
    std::string body = R"({"keys":[)" + jwk_json(first.x_b64(), first.y_b64()) + "," +
                       jwk_json("abcde!", second.y_b64()) + "," +
                       jwk_json(third.x_b64(), third.y_b64(), R"("kty":"RSA","alg":"RS256")") + "]}";
    LoopbackHttpServer server([&](const std::string&) { return LoopbackHttpServer::response("200 OK", body); });
    std::string url = server.url("/api/auth/bridge/jwks");

    ::testing::internal::CaptureStderr();
    auto keys = fetch_jwks(url);
    std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(keys) << keys.error();
    ASSERT_EQ(keys->size(), 2u);
    // Only the second key is reported, by its source URL. "abcde!" fails on '!', symbol 33 at
    // offset 5, and the first and third keys keep their order.
    EXPECT_EQ(err, "[bridge] bad EC key in " + url + ": Base64 error: Invalid symbol 33, offset 5.\n");
    auto message = std::string("signed");
    EXPECT_TRUE((*keys)[0].verify(message, first.sign(message)));
    EXPECT_TRUE((*keys)[1].verify(message, third.sign(message)));
}

TEST(FetchJwks, BadYIsSkippedAndOddSizedPointStaysAsADeadKey) {
    TestKeyPair pair;
    // A bad y is reported like a bad x; a coordinate of the wrong size still makes a key (that
    // verifies nothing) since decoded lengths are not examined.
    std::string body = R"({"keys":[)" + jwk_json(pair.x_b64(), "Zh") + "," + jwk_json("AAAA", pair.y_b64()) + "]}";
    LoopbackHttpServer server([&](const std::string&) { return LoopbackHttpServer::response("200 OK", body); });
    ::testing::internal::CaptureStderr();
    auto keys = fetch_jwks(server.url("/k"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(keys) << keys.error();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_FALSE((*keys)[0].verify("m", pair.sign("m")));
    // "Zh" fails on its final 'h', symbol 104 at offset 1. The "AAAA" key decodes to a point of
    // the wrong size and stays in the list.
    EXPECT_EQ(err, "[bridge] bad EC key in " + server.url("/k") + ": Base64 error: Invalid last symbol 104, offset 1.\n");
}

TEST(FetchJwks, FailureTexts) {
    LoopbackHttpServer not_json([](const std::string&) { return LoopbackHttpServer::response("200 OK", "<html>"); });
    auto parse = fetch_jwks(not_json.url("/"));
    ASSERT_FALSE(parse);
    EXPECT_TRUE(parse.error().starts_with("jwks parse failed: error decoding response body: ")) << parse.error();

    LoopbackHttpServer no_keys([](const std::string&) { return LoopbackHttpServer::response("200 OK", R"({"key":[]})"); });
    auto missing = fetch_jwks(no_keys.url("/"));
    ASSERT_FALSE(missing);
    // A JSON object without "keys" is a parse failure that names the missing field.
    EXPECT_TRUE(missing.error().starts_with("jwks parse failed: error decoding response body: missing field `keys`"))
        << missing.error();

    // The head arrives, the body breaks off: a read failure, reported with the parse failures.
    LoopbackHttpServer cut_short([](const std::string&) {
        return std::optional<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"keys\":");
    });
    auto truncated = fetch_jwks(cut_short.url("/"));
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().starts_with("jwks parse failed: error decoding response body")) << truncated.error();

    // A port with no listener makes the connection fail, which is reported as a GET failure with
    // the request URL.
    std::string refused = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/jwks";
    auto get = fetch_jwks(refused);
    ASSERT_FALSE(get);
    EXPECT_TRUE(get.error().starts_with("jwks GET failed: error sending request for url (" + refused + ")")) << get.error();

    // An empty URL cannot be sent at all and is also reported as a GET failure.
    auto empty = fetch_jwks("");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("jwks GET failed: ")) << empty.error();
}

TEST(FetchJwks, SilentServerIsBoundedByTheFetchLimit) {
    LoopbackHttpServer silent([](const std::string&) { return std::nullopt; });
    // The server never answers, so the 300 ms limit ends the fetch, and it is reported like a
    // failed send rather than hanging the test.
    auto keys = fetch_jwks(silent.url("/jwks"), std::chrono::milliseconds(300));
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().starts_with("jwks GET failed: error sending request for url (")) << keys.error();
}

}  // namespace
}  // namespace vantrel
