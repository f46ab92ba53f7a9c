/*
 * Exercises trust_path and file_trust on layouts made on disk. Each table case is built by a shell
 * script in its own numbered folder, then walked, and its refusal is compared by place, kind and
 * writer. Other tests check what a trusted end holds and how access lists and masks are read. One
 * test runs in a child dropped to a fresh account, to show that a private group stops being
 * private once another account takes it as its primary group.
 */
#include "platform/file_trust.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another local user, and a group of others that the user is not alone in.
constexpr int OTHER_USER = 65534;
// Given to chgrp and setfacl as a number; the cases expect a file that this group may write to
// count as writable by others.
constexpr int SHARED_GROUP = 4242;

// Layouts made as root (the test's user) with entries of another user and a shared group, as
// the system's lookups would meet them.
class PathTrustTest : public ::testing::Test {
protected:
    // Only root can give an entry to another user or to a group it is not in, so without root
    // every test of this fixture is skipped before it makes anything.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "entries of another user need root";
    }

    // Runs a shell script in the base folder; the test fails when it does.
    void sh(const std::string& script) {
        // With set -e the first failing command ends the script with a nonzero status, so a layout
        // made only in part fails the test instead of being walked.
        ProcessSpec spec{{"sh", "-c", "set -e\n" + script}};
        spec.cwd = base_.path();
        auto ran = run_process(spec, 60s);
        // A fatal assertion in a helper leaves only the helper: the calling test records the
        // failure and goes on.
        ASSERT_TRUE(ran && ran->exit_code == 0) << script << "\n" << (ran ? ran->err : ran.error());
    }

    fs::path base() const { return base_.path(); }

    testing::TempFolder base_{"vantrel-trust"};
};

// The refusal a case expects; writer stays None for faults that are not about writers, since it is
// compared for every fault.
struct Fault {
    std::string where;  // below the base folder
    PathFault fault;
    OtherWriter writer = OtherWriter::None;
};

struct PathCase {
    std::string name;
    std::string layout;  // shell, in the base folder
    std::string path;    // below the base folder
    TrustWanted wanted;
    std::optional<Fault> fault;  // none: trusted
};

// Positional as kind, may_be_missing, sticky_will_do: MAYBE_FILE lets a missing end pass when only
// the user could make it, and STICKY_FOLDER accepts a sticky folder that others may write.
const TrustWanted FILE_WANTED{FileKind::Regular, false, false};
const TrustWanted MAYBE_FILE{FileKind::Regular, true, false};
const TrustWanted FOLDER_WANTED{FileKind::Folder, false, false};
const TrustWanted STICKY_FOLDER{FileKind::Folder, false, true};

TEST_F(PathTrustTest, EveryFolderAndLinkOnTheWayCounts) {
    const std::string shared = std::to_string(SHARED_GROUP), other = std::to_string(OTHER_USER);
    const std::vector<PathCase> cases = {
        {"the user's own file", "mkdir -p a && touch a/f", "a/f", FILE_WANTED, std::nullopt},
        {"the user's own group alone may write (umask 002)", "mkdir -p a && touch a/f && chmod -R g+w a", "a/f",
         FILE_WANTED, std::nullopt},
        {"a folder higher up that a group of others may write",
         "mkdir -p team/conf && touch team/conf/f && chgrp " + shared + " team && chmod 2775 team", "team/conf/f",
         FILE_WANTED, Fault{"team", PathFault::Writer, OtherWriter::Group}},
        {"a folder higher up that every user may write", "mkdir -p open/conf && touch open/conf/f && chmod 777 open",
         "open/conf/f", FILE_WANTED, Fault{"open", PathFault::Writer, OtherWriter::Everyone}},
        {"a folder of another user", "mkdir -p theirs/conf && touch theirs/conf/f && chown " + other + " theirs",
         "theirs/conf/f", FILE_WANTED, Fault{"theirs", PathFault::Writer, OtherWriter::Owner}},
        {"\"..\" goes up from where a link leads, not from the link's folder",
         "mkdir -p home team/conf && touch home/extra.cfg team/extra.cfg && ln -s ../team/conf home/cfg && chgrp " +
             shared + " team && chmod 2775 team",
         "home/cfg/../extra.cfg", MAYBE_FILE, Fault{"team", PathFault::Writer, OtherWriter::Group}},
        {"\"..\" after a link of the user's, into the user's own folder",
         "mkdir -p home mine/conf && touch mine/extra.cfg && ln -s ../mine/conf home/cfg", "home/cfg/../extra.cfg",
         FILE_WANTED, std::nullopt},
        {"an absolute link starts again from the root", "mkdir -p a && touch a/f && ln -s \"$PWD/a/f\" l", "l",
         FILE_WANTED, std::nullopt},
        {"a link that names nothing", "ln -s nowhere/f dangling", "dangling", MAYBE_FILE,
         Fault{"dangling", PathFault::DanglingLink}},
        {"a link that names nothing, in a sticky folder",
         "mkdir s && chmod 1777 s && ln -s ../gone s/l", "s/l", MAYBE_FILE, Fault{"s/l", PathFault::DanglingLink}},
        {"another user's link", "mkdir -p a && touch a/f && ln -s a/f l && chown -h " + other + " l", "l", FILE_WANTED,
         Fault{"l", PathFault::Writer, OtherWriter::Owner}},
        {"another user's link, on the way", "mkdir -p a/b && touch a/b/f && ln -s a l && chown -h " + other + " l",
         "l/b/f", FILE_WANTED, Fault{"l", PathFault::Writer, OtherWriter::Owner}},
        {"links in a loop", "ln -s y x && ln -s x y", "x", FILE_WANTED, Fault{"x", PathFault::TooManyLinks}},
        {"the user's file in a sticky folder", "mkdir s && chmod 1777 s && touch s/mine", "s/mine", FILE_WANTED,
         std::nullopt},
        {"another user's file in a sticky folder", "mkdir s && chmod 1777 s && touch s/theirs && chown " + other +
             " s/theirs", "s/theirs", FILE_WANTED, Fault{"s/theirs", PathFault::Writer, OtherWriter::Owner}},
        {"a file still missing where others may make it", "mkdir s && chmod 1777 s", "s/later", MAYBE_FILE,
         Fault{"s", PathFault::Writer, OtherWriter::Everyone}},
        {"a file still missing where only the user may make it", "mkdir a", "a/later", MAYBE_FILE, std::nullopt},
        {"a folder still missing where only the user may make it", "mkdir a", "a/b/later", MAYBE_FILE, std::nullopt},
        {"a sticky folder wanted itself", "mkdir s && chmod 1777 s", "s", FOLDER_WANTED,
         Fault{"s", PathFault::Writer, OtherWriter::Everyone}},
        {"a sticky folder wanted as what holds the user's entries", "mkdir s && chmod 1777 s", "s", STICKY_FOLDER,
         std::nullopt},
        {"a file on the way", "touch f", "f/g", MAYBE_FILE, Fault{"f", PathFault::NotAFolder}},
        {"a pipe", "mkfifo p", "p", FILE_WANTED, Fault{"p", PathFault::NotARegularFile}},
        {"a folder where a file is wanted", "mkdir a", "a", FILE_WANTED, Fault{"a", PathFault::NotARegularFile}},
        {"another user's name written into the access list of a file",
         "touch f && setfacl -m u:" + other + ":rw f", "f", FILE_WANTED,
         Fault{"f", PathFault::Writer, OtherWriter::ListedUser}},
        {"another group written into the access list of a folder on the way",
         "mkdir -p a && touch a/f && setfacl -m g:" + shared + ":rwx a", "a/f", FILE_WANTED,
         Fault{"a", PathFault::Writer, OtherWriter::ListedGroup}},
        {"the owning group allowed to write through the access list",
         "touch f && chgrp " + shared + " f && setfacl -m g::rw,u:" + other + ":r f", "f", FILE_WANTED,
         Fault{"f", PathFault::Writer, OtherWriter::Group}},
        {"an access list whose mask takes the others' writing away",
         "touch f && setfacl -m u:" + other + ":rw,g:" + shared + ":rw f && setfacl -m m::r f", "f", FILE_WANTED,
         std::nullopt},
        {"an access list that lets others read only", "touch f && setfacl -m u:" + other + ":r f", "f", FILE_WANTED,
         std::nullopt},
        {"a default access list (only entries made later get it)",
         "mkdir a && touch a/f && setfacl -d -m u:" + other + ":rwx a", "a/f", FILE_WANTED, std::nullopt},
    };
    for (const auto& c : cases) {
        // The index comes from c's place in the vector, so the first case is built in case0 and
        // the third in case2.
        const fs::path dir = base() / ("case" + std::to_string(&c - cases.data()));
        fs::create_directory(dir);
        // The script starts in the case folder, so relative names in a layout land there and
        // "$PWD" in the absolute-link case expands to it.
        sh("cd '" + dir.string() + "'\n" + c.layout);
        auto walked = trust_path(dir / c.path, c.wanted);
        if (!c.fault) {
            EXPECT_TRUE(walked) << c.name << ": " << (walked ? "" : walked.error().where.string());
            continue;
        }
        // Fatal, because reading error() from a trusted result below would be undefined; a path
        // wrongly trusted ends the test at that case.
        ASSERT_FALSE(walked) << c.name;
        // The expected place is joined to the case folder as written, so for
        // "home/cfg/../extra.cfg" the refusal must name team, the folder that ".." reaches after
        // the link.
        EXPECT_EQ(walked.error().where, dir / c.fault->where) << c.name;
        EXPECT_EQ(walked.error().fault, c.fault->fault) << c.name;
        EXPECT_EQ(walked.error().writer, c.fault->writer) << c.name;
    }
}

TEST_F(PathTrustTest, TheEndIsHeldAsItWasFound) {
    sh("mkdir -p a/b && echo in > a/b/f && ln -s a/b l");
    // l/f resolves to a/b/f. The result holds a/b open with the name f, and the file can be read
    // through that place; its identity is that of a/b/f itself.
    auto file = trust_path(base() / "l/f", FILE_WANTED);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->exists);
    EXPECT_EQ(file->name, "f");
    EXPECT_EQ(read_whole_file(FilePlace(file->folder, file->name)).value(), "in\n");
    EXPECT_EQ(file->identity, system_file_system().status(base() / "a/b/f")->identity);

    // ".." goes up from a/b, the folder the link reached, so the end is a rather than the base
    // folder.
    auto folder = trust_path(base() / "l/..", FOLDER_WANTED);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->identity, system_file_system().status(base() / "a")->identity);

    // The missing end passes only because may_be_missing is set; the same path with FILE_WANTED is
    // refused.
    auto missing = trust_path(base() / "a/b/none", MAYBE_FILE);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->exists);
    EXPECT_EQ(missing->name, "none");
    EXPECT_FALSE(trust_path(base() / "a/b/none", FILE_WANTED));
}

// The system's own folders belong to root, and sticky /tmp holds the user's own: both pass.
TEST(PathTrust, SystemFoldersPass) {
    EXPECT_TRUE(trust_path("/usr/bin", FOLDER_WANTED));
    EXPECT_TRUE(trust_path("/tmp", STICKY_FOLDER));
    EXPECT_FALSE(trust_path("relative/path", FILE_WANTED));
}

TEST_F(PathTrustTest, FileTrustReadsTheAccessList) {
    const std::string other = std::to_string(OTHER_USER);
    // plain has no named entries, and listed lets another user write. masked names the same user
    // with rw but sets a mask of r, which limits that entry to reading.
    sh("touch plain listed masked && chmod 644 plain && setfacl -m u:" + other + ":rw listed && setfacl -m u:" + other +
       ":rw,m::r masked");
    // value() throws when the check fails, which fails the test.
    auto writer = [&](const char* name) { return file_trust(FilePlace(base() / name)).value().writer; };
    EXPECT_EQ(writer("plain"), OtherWriter::None);
    EXPECT_EQ(writer("listed"), OtherWriter::ListedUser);
    EXPECT_EQ(writer("masked"), OtherWriter::None);
}

// A group of the user's alone is no other writer; it stops being the user's alone when another
// account has it as its primary group (`useradd -N -g`), which the group database does not list.
TEST_F(PathTrustTest, APrivateGroupSharedAsAnotherAccountsPrimaryGroupIsOthers) {
    if (::access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "accounts are made with useradd";
    // Both names carry the process id, so runs in other processes do not clash over them.
    const std::string owner = "qvt-own-" + std::to_string(::getpid()), sharer = "qvt-prim-" + std::to_string(::getpid());
    // Removed in this order: the group goes with its owner once no account has it as primary.
    struct Accounts {
        std::vector<std::string> names;
        // Runs on every way out of the test body, a failed assertion included; the result of
        // userdel is ignored.
        ~Accounts() {
            for (auto name = names.rbegin(); name != names.rend(); ++name)
                (void)run_process(ProcessSpec{{"userdel", *name}}, 60s);
        }
    } accounts;
    sh("useradd -M -U -s /usr/sbin/nologin " + owner);
    accounts.names.push_back(owner);
    // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied out
    // at once.
    const passwd* account = ::getpwnam(owner.c_str());
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    // The base folder is opened to others so that the dropped child can reach the file. The
    // trailing colon gives home and the file the owner's login group, and mode 664 lets that group
    // write.
    sh("chmod 755 . && mkdir -p home && touch home/.gitconfig && chown -R " + owner + ": home && chmod 664 "
       "home/.gitconfig");

    // The check as the owner, in a child of that account alone: 0 trusted, 1 writable by their
    // group, 2 anything else.
    const fs::path file = base() / "home" / ".gitconfig";
    // Runs in the forked child of EXPECT_EXIT. Groups are dropped before the user id, since after
    // setresuid the child is no longer root and could not change them. Exit code 3 marks a failed
    // drop.
    auto check_as_owner = [&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            std::_Exit(3);
        auto walked = trust_path(file, FILE_WANTED);
        if (walked) std::_Exit(0);
        std::_Exit(walked.error().fault == PathFault::Writer && walked.error().writer == OtherWriter::Group ? 1 : 2);
    };
    // Only the owner has the group, so the group-writable file is trusted.
    EXPECT_EXIT(check_as_owner(), ::testing::ExitedWithCode(0), "");

    // -N makes no group for the new account, and -g gives it the owner's group as its primary
    // group.
    sh("useradd -M -N -g " + owner + " -s /usr/sbin/nologin " + sharer);
    accounts.names.push_back(sharer);
    EXPECT_EXIT(check_as_owner(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace vantrel
