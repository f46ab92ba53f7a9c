#include "grants/grants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "grants/atomic_write.h"
#include "grants/file_move.h"
#include "platform/os_error.h"
#include "testing/forwarding_file_system.h"
#include "testing/os_codes.h"
#include "testing/test_files.h"
#include "text/path_text.h"
#include "text/text_forms.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Claims caller(std::string sub = "u1", std::optional<std::string> org = "o1", std::string project = "p42") {
    return Claims{std::move(sub), std::move(org), std::move(project), 0};
}

class GrantCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = base_ / "root";
        fs::create_directories(root_ / "sub");
        fs::create_directories(base_ / "outside");
        fs::create_directories(base_ / "root2");
        std::ofstream(root_ / "file.txt") << "x";
        canonical_root_ = system_file_system().canonical(root_).value();  // \\?\C:\... on Windows
        add("g", {Scope::Read, Scope::Write});
    }
    void add(const std::string& id, std::vector<Scope> scopes, Clock::time_point created = Clock::now(),
             std::optional<fs::path> root = std::nullopt) {
        insert_grant(store_, id,
                     Grant{grant_root(path_text(root ? *root : root_)).value(), std::move(scopes), "u1", "o1", "p42",
                           created});
    }

    std::string outcome(std::string_view path, Scope scope = Scope::Write, std::string_view id = "g",
                        const Claims& who = caller()) {
        auto r = check_grant(store_, id, path, scope, who);
        if (!r) return r.error().debug_form();
        return path_text(r->path);
    }

    // The resolved form of a path below the root, as the check gives it.
    std::string in_root(std::string_view relative) const {
        return path_text((canonical_root_ / path_from_utf8(relative)).make_preferred());
    }

    testing::TempFolder base_{"qv-grants"};
    fs::path root_, canonical_root_;
    GrantStore store_;
};

TEST_F(GrantCheckTest, PathFormsAndDangerousTargets) {
    const std::string R = path_text(canonical_root_);
    struct Case {
        std::string path;
        Scope scope;
        std::string expected;  // a debug form, or the resolved path
    };
    const std::vector<Case> cases = {
        {".git/config", Scope::Write, "DangerousTarget"},
        {"sub/.VSCode/settings.json", Scope::Write, "DangerousTarget"},
        {"sub\\.Idea\\x", Scope::Write, "DangerousTarget"},
        {"tools/run.PS1", Scope::Write, "DangerousTarget"},
        {"a.exe", Scope::Write, "DangerousTarget"},
        {".hg", Scope::Write, "DangerousTarget"},
        {"lib.dll/.", Scope::Write, "DangerousTarget"},
        {"notes.sh.txt", Scope::Write, in_root("notes.sh.txt")},
        {".sh", Scope::Write, in_root(".sh")},
        {"x.ps1xml", Scope::Write, in_root("x.ps1xml")},
        {".github/x.yml", Scope::Write, in_root(".github/x.yml")},
        {"run.sh/..", Scope::Write, "Path(ParentEscape)"},
        {".git/config", Scope::Read, in_root(".git/config")},
        {"a.exe", Scope::Read, in_root("a.exe")},
        // The dangerous-target test comes before the form of the path.
        {"../.git/x", Scope::Write, "DangerousTarget"},
        {"..\\.git\\x", Scope::Write, "DangerousTarget"},
        {"C:.git", Scope::Write, "DangerousTarget"},
        {"\\\\server\\.git\\x", Scope::Write, "Path(Absolute)"},  // the share's name is no folder
        {"//server/share/.git/x", Scope::Write, "DangerousTarget"},
        {"../.git/x", Scope::Read, "Path(ParentEscape)"},
        {"", Scope::Write, "Path(Empty)"},
        {std::string("a\0b", 3), Scope::Read, "Path(Nul)"},
        {"C:x", Scope::Read, "Path(Absolute)"},
        {"c:/x", Scope::Read, "Path(Absolute)"},
        {"//x", Scope::Read, "Path(Absolute)"},
        {"\\\\server\\share\\x", Scope::Read, "Path(Absolute)"},
        {"/x", Scope::Read, "Path(Absolute)"},
        {"\\x", Scope::Read, "Path(Absolute)"},
        {"/", Scope::Read, "Path(Absolute)"},
        {"a/../b", Scope::Read, "Path(ParentEscape)"},
        {"a\\..\\b", Scope::Read, "Path(ParentEscape)"},
        {"..", Scope::Read, "Path(ParentEscape)"},
        {".", Scope::Read, R},
        {"./a", Scope::Read, in_root("a")},
        {"a/./b", Scope::Read, in_root("a/b")},
        {"sub\\x.md", Scope::Write, in_root("sub/x.md")},
        {"sub//x.md/", Scope::Write, in_root("sub/x.md")},
        {"file.txt", Scope::Read, in_root("file.txt")},
        {"new/deeper/f.md", Scope::Write, in_root("new/deeper/f.md")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.path, c.scope), c.expected) << "path: " << c.path;
    }
    EXPECT_FALSE(fs::exists(root_ / "new")) << "the check must create nothing";
}

TEST_F(GrantCheckTest, RefusalOrderAndIdentity) {
    EXPECT_EQ(outcome("a", Scope::Read, "nope"), "UnknownGrant");
    EXPECT_EQ(outcome("a", Scope::Read, "g", caller("u2")), "AccountMismatch");
    EXPECT_EQ(outcome("a", Scope::Read, "g", caller("u1", std::nullopt)), "AccountMismatch");
    EXPECT_EQ(outcome("a", Scope::Read, "g", caller("u1", "o1", "P42")), "AccountMismatch");
    EXPECT_EQ(outcome("a", Scope::Git, "g"), "ScopeNotGranted");

    // Identity is checked before scope, scope before the path.
    EXPECT_EQ(outcome("../x", Scope::Git, "g", caller("u2")), "AccountMismatch");
    EXPECT_EQ(outcome("../x", Scope::Git, "g"), "ScopeNotGranted");

    insert_grant(store_, "none", Grant{grant_root(path_text(root_)).value(), parse_scopes({"READ", "admin"}), "u1",
                                       std::nullopt, "p42", Clock::now()});
    EXPECT_EQ(outcome(".", Scope::Read, "none", caller("u1", std::nullopt)), "ScopeNotGranted");
    EXPECT_EQ(outcome(".", Scope::Read, "none", caller("u1", "o1")), "AccountMismatch");
}

TEST_F(GrantCheckTest, ExpiresAfterExactlyThirtyMinutes) {
    const auto created = Clock::now();
    add("t", {Scope::Read}, created);
    // An expired grant is refused before identity and path are looked at.
    EXPECT_TRUE(check_grant(store_, "t", ".", Scope::Read, caller(), created + GRANT_LIFETIME).has_value());
    auto late = check_grant(store_, "t", "..", Scope::Read, caller("other"),
                            created + GRANT_LIFETIME + std::chrono::nanoseconds(1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().debug_form(), "Expired");

    // A second grant of the same folder expires on its own clock.
    add("t2", {Scope::Read}, created + std::chrono::seconds(10));
    EXPECT_TRUE(check_grant(store_, "t2", ".", Scope::Read, caller(),
                            created + GRANT_LIFETIME + std::chrono::seconds(1)).has_value());
}

TEST_F(GrantCheckTest, LinksLeadingOutsideAreRefused) {
    fs::create_directory_symlink(base_ / "outside", root_ / "out");
    fs::create_directory_symlink(base_ / "root2", root_ / "twin");  // "root2" only starts like "root"
    fs::create_directory_symlink(root_ / "sub", root_ / "inner");
    std::ofstream(base_ / "outside" / "secret") << "s";
    fs::create_symlink(base_ / "outside" / "secret", root_ / "secret-link");

    EXPECT_EQ(outcome("out", Scope::Read), "Path(Escape)");
    EXPECT_EQ(outcome("out/secret", Scope::Read), "Path(Escape)");
    EXPECT_EQ(outcome("out/new/file.md", Scope::Write), "Path(Escape)");
    EXPECT_EQ(outcome("twin/x", Scope::Write), "Path(Escape)");
    EXPECT_EQ(outcome("secret-link", Scope::Read), "Path(Escape)");
    EXPECT_EQ(outcome("inner/x.md", Scope::Write), (canonical_root_ / "sub" / "x.md").string());

    // A grant root given through a link is the folder the link led to when the grant was made;
    // pointing the link elsewhere afterwards does not move the grant.
    fs::create_directory_symlink(root_, base_ / "root-link");
    add("via-link", {Scope::Read, Scope::Write}, Clock::now(), base_ / "root-link");
    EXPECT_EQ(outcome("sub", Scope::Read, "via-link"), (canonical_root_ / "sub").string());
    fs::remove(base_ / "root-link");
    fs::create_directory_symlink(base_ / "outside", base_ / "root-link");
    EXPECT_EQ(outcome("secret", Scope::Read, "via-link"), (canonical_root_ / "secret").string());
    auto write = check_grant(store_, "via-link", "new.md", Scope::Write, caller());
    ASSERT_TRUE(write);
    ASSERT_TRUE(write_file_atomic(write->place(), "granted"));
    EXPECT_EQ(testing::read_file(root_ / "new.md"), "granted");
    EXPECT_FALSE(fs::exists(base_ / "outside" / "new.md"));
}

#ifndef _WIN32
// In a granted folder that others may write in (sticky, like /tmp), a link that another user
// planted is not followed: a write through it would land in the file it names, one of the
// user's own. The user's own links there resolve as anywhere. Links of another owner take root
// to make.
TEST_F(GrantCheckTest, LinksPlantedByAnotherUserInASharedFolderAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another owner need root to make";
    ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);
    std::ofstream(root_ / "important.txt") << "the user's";
    fs::create_symlink("important.txt", root_ / "b.txt");
    ASSERT_EQ(::lchown((root_ / "b.txt").c_str(), 65534, 65534), 0);
    fs::create_symlink("important.txt", root_ / "c.txt");

    const std::string refused = "Path(Io(\"ancestor: " + path_text(canonical_root_ / "b.txt") +
                                std::string(LINK_OF_ANOTHER_USER_REFUSAL) + "\"))";
    EXPECT_EQ(outcome("b.txt", Scope::Write), refused);
    EXPECT_EQ(outcome("b.txt", Scope::Read), refused);
    EXPECT_EQ(outcome("c.txt", Scope::Write), in_root("important.txt"));
    EXPECT_EQ(outcome("new.txt", Scope::Write), in_root("new.txt"));

    // The same where the system applies the rule itself (fs.protected_symlinks = 1): it refuses
    // to follow the planted link, and the check does not take the link's name for a new file, nor
    // the system's refusal for the reason.
    struct KernelRule : testing::ForwardingFileSystem {
        std::expected<FileStatus, int> status(const FilePlace& place) override {
            if (place.path.filename() == "b.txt") return std::unexpected(EACCES);
            return ForwardingFileSystem::status(place);
        }
    } kernel_rule;
    for (Scope scope : {Scope::Write, Scope::Read}) {
        auto r = check_grant(store_, "g", "b.txt", scope, caller(), Clock::now(), kernel_rule);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().debug_form(), refused);
    }
}

// One folder down the rule is the same, in whatever folder the link stands: one of the other
// user's own, or one of the user's that the other may write in through a group or an access list
// (which no mode bit shows). Each link on the way is judged by its owner, also one that a link of
// the user's own leads to; the refusal names it. Links of the user's and plain files in the other
// user's folder resolve as ever.
TEST_F(GrantCheckTest, LinksOfAnotherUserAreRefusedInAnyFolderBeneathTheRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another owner need root to make";
    constexpr uid_t other = 65534;
    const fs::path theirs = root_ / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
    std::ofstream(theirs / "plain.txt") << "theirs";
    auto plant = [&](const fs::path& at, const fs::path& to) {
        fs::create_symlink(to, at);
        ASSERT_EQ(::lchown(at.c_str(), other, other), 0);
    };
    plant(theirs / "b.txt", "../file.txt");
    plant(theirs / "abs.txt", canonical_root_ / "file.txt");
    plant(theirs / "up", "..");
    plant(root_ / "sub" / "b.txt", "../file.txt");  // in a folder of the user's
    fs::create_symlink("theirs", root_ / "mine");
    fs::create_symlink("file.txt", root_ / "own.txt");

    auto refused = [&](const fs::path& link) {
        return "Path(Io(\"ancestor: " + path_text(canonical_root_ / link) + std::string(LINK_OF_ANOTHER_USER_REFUSAL) +
               "\"))";
    };
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"theirs/b.txt", "theirs/b.txt"},     {"theirs/abs.txt", "theirs/abs.txt"},
        {"theirs/up/file.txt", "theirs/up"},  {"theirs/up/new/x.md", "theirs/up"},
        {"sub/b.txt", "sub/b.txt"},           {"mine/b.txt", "theirs/b.txt"},
        {"mine/up/own.txt", "theirs/up"},
    };
    for (const auto& [path, link] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(outcome(path, Scope::Write), refused(link));
        EXPECT_EQ(outcome(path, Scope::Read), refused(link));
    }
    EXPECT_EQ(outcome("theirs/plain.txt", Scope::Write), in_root("theirs/plain.txt"));
    EXPECT_EQ(outcome("mine/new.txt", Scope::Write), in_root("theirs/new.txt"));
    EXPECT_EQ(outcome("own.txt", Scope::Write), in_root("file.txt"));
    EXPECT_EQ(outcome("theirs/b.txt/x", Scope::Write), refused("theirs/b.txt"));
}
#endif

// The granted folder is the one found when the grant was made. Renamed away and replaced by
// something else under its name, every path of the grant leaves it: Path(Escape), and nothing
// is resolved in what took its place. Back in place, it is granted again.
TEST_F(GrantCheckTest, ARootReplacedAfterTheGrantIsRefusedAsAnEscape) {
    std::ofstream(base_ / "outside" / "file.txt") << "outside";
    struct Replacement {
        const char* name;
        std::function<void()> put;
    };
    const std::vector<Replacement> replacements = {
        {"another folder", [&] { fs::create_directory(root_); }},
        {"a file", [&] { std::ofstream(root_) << "file"; }},
#ifndef _WIN32
        {"a link to another folder", [&] { fs::create_directory_symlink(base_ / "outside", root_); }},
        {"a link to a file", [&] { fs::create_symlink(base_ / "outside" / "file.txt", root_); }},
#endif
    };
    for (const auto& r : replacements) {
        SCOPED_TRACE(r.name);
        fs::rename(root_, base_ / "moved");
        r.put();
        for (auto [path, scope] : {std::pair{".", Scope::Read}, {"file.txt", Scope::Read}, {"new.md", Scope::Write},
                                   {"sub/new.md", Scope::Write}}) {
            EXPECT_EQ(outcome(path, scope), "Path(Escape)") << path;
        }
        fs::remove(root_);
        fs::rename(base_ / "moved", root_);
        EXPECT_EQ(outcome("file.txt", Scope::Read), in_root("file.txt"));
    }
    EXPECT_EQ(testing::read_file(base_ / "outside" / "file.txt"), "outside");
}

// A write may not reach a repository or editor folder by any way: not through the grant's root
// lying in one, nor through a link inside the grant that leads into one. Reading stays allowed.
TEST_F(GrantCheckTest, RepositoryFoldersAreRefusedForWritesWhereverTheyAre) {
    fs::create_directories(root_ / ".git" / "hooks");
    std::ofstream(root_ / ".git" / "config") << "[core]";
    fs::create_symlink(".git/config", root_ / "notes.txt");
    add("git-folder", {Scope::Read, Scope::Write}, Clock::now(), root_ / ".git");
    add("hooks", {Scope::Read, Scope::Write}, Clock::now(), root_ / ".git" / "hooks");

    EXPECT_EQ(outcome("config", Scope::Write, "git-folder"), "DangerousTarget");
    EXPECT_EQ(outcome("new.txt", Scope::Write, "hooks"), "DangerousTarget");
    EXPECT_EQ(outcome(".", Scope::Write, "git-folder"), "DangerousTarget");
    EXPECT_EQ(outcome("notes.txt", Scope::Write), "DangerousTarget");
    EXPECT_EQ(outcome("config", Scope::Read, "git-folder"), (canonical_root_ / ".git" / "config").string());
    EXPECT_EQ(outcome("notes.txt", Scope::Read), (canonical_root_ / ".git" / "config").string());
}

// The check resolves names; by the time the caller uses them, a folder of the grant may have
// been swapped for a link to somewhere else. What the check gives reaches nothing outside.
TEST_F(GrantCheckTest, TheGrantedPlaceStaysInsideWhateverChangesAfterTheCheck) {
    std::ofstream(root_ / "sub" / "inside.txt") << "inside";
    std::ofstream(base_ / "outside" / "inside.txt") << "outside";
    auto write = check_grant(store_, "g", "sub/new.txt", Scope::Write, caller());
    auto read = check_grant(store_, "g", "sub/inside.txt", Scope::Read, caller());
    ASSERT_TRUE(write && read);
    EXPECT_EQ(write->path, canonical_root_ / "sub" / "new.txt");
    EXPECT_EQ(write->relative, fs::path("sub") / "new.txt");

    fs::rename(root_ / "sub", root_ / "sub.real");
    fs::create_directory_symlink(base_ / "outside", root_ / "sub");

    FileSystem& files = system_file_system();
    EXPECT_EQ(read_whole_file(read->place()).error(), LEAVES_FOLDER);
    EXPECT_EQ(files.create_folders(write->place().parent()).error(), LEAVES_FOLDER);
    auto written = write_file_atomic(write->place(), "escaped?");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().os_code, LEAVES_FOLDER);
    EXPECT_FALSE(fs::exists(base_ / "outside" / "new.txt"));
    EXPECT_EQ(testing::read_file(base_ / "outside" / "inside.txt"), "outside");

    // The root itself is held open: renaming it away keeps the place on the granted folder.
    fs::remove(root_ / "sub");
    fs::rename(root_ / "sub.real", root_ / "sub");
    fs::rename(root_, base_ / "moved-root");
    fs::create_directory_symlink(base_ / "outside", root_);
    EXPECT_EQ(read_whole_file(read->place()).value(), "inside");
}

TEST_F(GrantCheckTest, DeletedRootIsAnIoRefusal) {
    fs::remove_all(root_);
    auto r = check_grant(store_, "g", "a.md", Scope::Write, caller());
    ASSERT_FALSE(r);
#ifdef _WIN32
    EXPECT_EQ(r.error().debug_form(), "Path(Io(" + debug_quoted("root: " + os_error_text(testing::NOT_FOUND_CODE)) + "))");
#else
    EXPECT_EQ(r.error().debug_form(), "Path(Io(\"root: No such file or directory (os error 2)\"))");
#endif
}

// Roots and paths arrive as UTF-8 text. Every step from the grant to the file must keep names
// outside ASCII as they are; on Windows a path made from narrow text would be read in the ANSI
// code page and name some other file, or none.
TEST(GrantedPlaces, NamesOutsideAsciiAreWrittenReadListedAndMoved) {
    testing::TempFolder base("qv-grants");
    const fs::path root = base / path_from_utf8("Résumé 文档");
    fs::create_directories(root);
    GrantStore store;
    insert_grant(store, "g", Grant{grant_root(path_text(root)).value(), {Scope::Read, Scope::Write}, "u1", "o1", "p42",
                                   Clock::now()});
    FileSystem& files = system_file_system();

    auto target = check_grant(store, "g", "Ελληνικά/naïve.md", Scope::Write, caller());
    ASSERT_TRUE(target) << target.error().debug_form();
    EXPECT_EQ(path_text(target->path.filename()), "naïve.md");
    ASSERT_TRUE(files.create_folders(target->place().parent()));
    ASSERT_TRUE(write_file_atomic(target->place(), "über"));
    EXPECT_EQ(testing::read_file(root / path_from_utf8("Ελληνικά") / path_from_utf8("naïve.md")), "über");

    auto read = check_grant(store, "g", "Ελληνικά\\naïve.md", Scope::Read, caller());
    ASSERT_TRUE(read);
    EXPECT_EQ(read_regular_file(read->place()).value(), "über");

    auto folder = check_grant(store, "g", "Ελληνικά", Scope::Read, caller());
    ASSERT_TRUE(folder);
    auto entries = files.list_folder(folder->place());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(path_text(entries->front().name), "naïve.md");

    auto moved = check_grant(store, "g", "Документы/移动.md", Scope::Write, caller());
    ASSERT_TRUE(moved);
    ASSERT_TRUE(files.create_folders(moved->place().parent()));
    EXPECT_EQ(move_file(read->place(), moved->place()).value(), MoveMethod::Renamed);
    EXPECT_EQ(testing::read_file(root / path_from_utf8("Документы") / path_from_utf8("移动.md")), "über");
    EXPECT_FALSE(fs::exists(root / path_from_utf8("Ελληνικά") / path_from_utf8("naïve.md")));
}

// Grants are never renewed, so once expired they are dropped now and then: the store holds
// about as many grants as are alive, however many were made (here one a second for a day, of
// which half an hour's worth are alive at any time).
TEST(GrantStore, ExpiredGrantsAreDroppedAsNewOnesArrive) {
    GrantStore store;
    const auto start = Clock::now();
    const int alive = static_cast<int>(GRANT_LIFETIME / std::chrono::seconds(1)) + 1;
    std::size_t largest = 0;
    const int made = 24 * 3600;
    for (int i = 0; i < made; ++i) {
        const auto now = start + std::chrono::seconds(i);
        insert_grant(store, "g" + std::to_string(i), Grant{GrantRoot{}, {Scope::Read}, "u1", "o1", "p42", now}, now);
        largest = std::max(largest, store.grants.size());
    }
    EXPECT_LE(largest, 2u * alive);
    // None that is alive was dropped.
    for (int i = made - alive; i < made; ++i) EXPECT_TRUE(store.grants.contains("g" + std::to_string(i))) << i;

    // A grant that has expired but is not dropped yet is still refused as expired.
    const auto late = start + std::chrono::seconds(made) + GRANT_LIFETIME;
    auto check = check_grant(store, "g" + std::to_string(made - 1), ".", Scope::Read, caller(), late);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().debug_form(), "Expired");
}

TEST(GrantErrorDebugForm, EscapesIoText) {
    GrantError e{GrantError::Kind::Path,
                 PathError{PathError::Kind::Io, std::string("a\"b\\c\td\re\nf\0g\x01h\xC2\xA0i\xC3\xA9j\xFFk", 23)}};
    EXPECT_EQ(e.debug_form(), "Path(Io(\"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h\\u{a0}i\xC3\xA9j\xEF\xBF\xBDk\"))");
    EXPECT_EQ((GrantError{GrantError::Kind::Path, PathError{PathError::Kind::Escape, {}}}).debug_form(), "Path(Escape)");
}

TEST(ParseScopes, ExactWordsInOrderWithRepeats) {
    EXPECT_EQ(parse_scopes({"read", "READ", "write", " read", "git", "read", "admin"}),
              (std::vector<Scope>{Scope::Read, Scope::Write, Scope::Git, Scope::Read}));
    EXPECT_TRUE(parse_scopes({}).empty());
}

}  // namespace
}  // namespace vantrel
