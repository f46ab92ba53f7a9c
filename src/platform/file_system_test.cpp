#include "platform/file_system.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

FileSystem& files = system_file_system();

TEST(FileSystem, PlacesInAnOpenFolderFollowTheFolderNotItsName) {
    testing::TempFolder dir("qv-fs");
    fs::create_directories(dir / "a");
    auto folder = files.open_folder(dir / "a");
    ASSERT_TRUE(folder);
    fs::rename(dir / "a", dir / "b");
    fs::create_directories(dir / "a");  // a new folder under the old name

    ASSERT_TRUE(files.write_file({*folder, "note.txt"}, "kept", false));
    ASSERT_TRUE(files.create_folders({*folder, "x/y"}));
    ASSERT_TRUE(files.rename({*folder, "note.txt"}, {*folder, "x/y/note.txt"}));
    EXPECT_EQ(testing::read_file(dir / "b" / "x" / "y" / "note.txt"), "kept");
    EXPECT_TRUE(fs::is_empty(dir / "a"));
    EXPECT_EQ(read_whole_file({*folder, "x/y/note.txt"}).value(), "kept");
    EXPECT_EQ(files.status({*folder, ""})->kind, FileKind::Folder);
}

TEST(FileSystem, FolderCreationListingAndErrors) {
    testing::TempFolder dir("qv-fs");
    ASSERT_TRUE(files.create_folders(dir / "p" / "q" / "."));
    ASSERT_TRUE(files.create_folders(dir / "p"));  // already there
    std::ofstream(dir / "p" / "file") << "abc";
    fs::create_directory_symlink(dir / "p" / "q", dir / "p" / "link");

    EXPECT_EQ(files.create_folders(dir / "p" / "file" / "r").error(), ENOTDIR);
    EXPECT_EQ(files.create_folders(dir / "p" / "file").error(), ENOTDIR);
    EXPECT_EQ(files.status(dir / "p" / "file")->size, 3u);
    EXPECT_EQ(files.status(dir / "p" / "link")->kind, FileKind::Folder);  // followed
    EXPECT_EQ(files.status(dir / "none").error(), ENOENT);
    EXPECT_EQ(files.list_folder(dir / "p" / "file").error(), ENOTDIR);

    auto listed = files.list_folder(dir / "p");
    ASSERT_TRUE(listed);
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& entry : *listed) seen.emplace_back(entry.name.string(), entry.is_folder);
    // A link to a folder is no folder of the listing.
    EXPECT_THAT(seen, UnorderedElementsAre(std::pair<std::string, bool>{"q", true},
                                           std::pair<std::string, bool>{"file", false},
                                           std::pair<std::string, bool>{"link", false}));

    ASSERT_TRUE(files.append_to_file(dir / "log", "a"));
    ASSERT_TRUE(files.append_to_file(dir / "log", "b"));
    EXPECT_EQ(testing::read_file(dir / "log"), "ab");
    EXPECT_EQ(fs::status(dir / "log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FileSystem, ReadableFileTakesRegularFilesOnly) {
    testing::TempFolder dir("qv-files");
    std::ofstream(dir / "plain") << "0123456789";
    auto file = files.open_regular(dir / "plain");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size().value(), 10u);
    char buffer[8];
    EXPECT_EQ(file->read_at(6, buffer).value(), 4u);  // fewer only where the file ends
    EXPECT_EQ(std::string_view(buffer, 4), "6789");
    // Just written, so in memory: the same bytes without waiting, where the system can tell.
    if (auto cached = file->read_cached_at(6, buffer); cached || cached.error() != WOULD_WAIT) {
        EXPECT_EQ(cached.value(), 4u);
        EXPECT_EQ(std::string_view(buffer, 4), "6789");
    }
    auto status = file->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size, 10u);
    EXPECT_EQ(status->kind, FileKind::Regular);
    EXPECT_EQ(read_regular_file(dir / "plain").value(), "0123456789");

    EXPECT_EQ(files.open_regular(dir / "missing").error(), ENOENT);
    EXPECT_EQ(files.open_regular(dir.path()).error(), EISDIR);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(files.open_regular(dir / "pipe").error(), NOT_A_REGULAR_FILE);  // returns at once
    EXPECT_EQ(file_error_text(NOT_A_REGULAR_FILE), "not a regular file");
    EXPECT_EQ(file_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(FileSystem, ReadsAndListingsUpToALimit) {
    testing::TempFolder dir("qv-files");
    std::ofstream(dir / "ten") << "0123456789";
    fs::create_directory(dir / "sub");
    struct Case {
        fs::path path;
        std::size_t limit;
        std::expected<std::string, int> read;
    } cases[] = {
        {dir / "ten", 10, "0123456789"},
        {dir / "ten", 9, std::unexpected(TOO_LARGE)},
        {dir / "ten", 0, std::unexpected(TOO_LARGE)},
        // No size to tell beforehand: the limit is met while reading.
        {"/proc/self/status", 8, std::unexpected(TOO_LARGE)},
        {dir / "sub", 100, std::unexpected(EISDIR)},
    };
    for (const auto& c : cases) EXPECT_EQ(read_regular_file_up_to(c.path, c.limit), c.read) << c.path << " " << c.limit;
    EXPECT_THAT(read_regular_file_up_to("/proc/self/status", 1 << 20).value(), ::testing::StartsWith("Name:"));

    // Two entries: the listing of a folder of no more than the limit, else TOO_LARGE.
    EXPECT_EQ(files.list_folder_up_to(dir.path(), 2).value().size(), 2u);
    EXPECT_EQ(files.list_folder_up_to(dir.path(), 1).error(), TOO_LARGE);
    EXPECT_EQ(files.list_folder_up_to(dir / "ten", 5).error(), ENOTDIR);
}

TEST(FileSystem, NewFilesAndRenamesNeverReplace) {
    testing::TempFolder dir("qv-files");
    ASSERT_TRUE(files.create_file(dir / "new", "abc", /*sync=*/false));
    EXPECT_EQ(testing::read_file(dir / "new"), "abc");
    EXPECT_EQ((fs::status(dir / "new").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(files.create_file(dir / "new", "xyz", false).error(), EEXIST);
    EXPECT_EQ(testing::read_file(dir / "new"), "abc");

    // A link is never followed: a planted link cannot send the bytes elsewhere.
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(files.create_file(dir / "link", "xyz", false).error(), EEXIST);
    EXPECT_FALSE(fs::exists(dir / "target"));

    ASSERT_TRUE(files.create_file(dir / "other", "def", false));
    EXPECT_EQ(files.rename_no_replace(dir / "other", dir / "new").error(), EEXIST);
    EXPECT_EQ(testing::read_file(dir / "new"), "abc");
    ASSERT_TRUE(files.rename_no_replace(dir / "other", dir / "moved"));
    EXPECT_EQ(testing::read_file(dir / "moved"), "def");
    EXPECT_FALSE(fs::exists(dir / "other"));
}

// Pipes and devices are refused before any byte moves: opening a pipe would wait for its other
// end, and a device such as /dev/zero reads without end.
TEST(FileSystem, ReadsAndWritesTakeRegularFilesOnly) {
    testing::TempFolder dir("qv-files");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::string out;
    EXPECT_EQ(files.read_file(dir / "pipe", out).error(), NOT_A_REGULAR_FILE);
    EXPECT_EQ(files.read_file("/dev/zero", out).error(), NOT_A_REGULAR_FILE);
    EXPECT_EQ(files.read_file(dir.path(), out).error(), EISDIR);
    EXPECT_EQ(files.write_file("/dev/null", "x", false).error(), NOT_A_REGULAR_FILE);
    EXPECT_EQ(files.append_to_file(dir / "pipe", "x").error(), ENXIO);  // no reader: no wait either

    // A log in a shared folder: a link planted at its name is not appended through.
    std::ofstream(dir / "precious") << "precious";
    fs::create_symlink(dir / "precious", dir / "log");
    EXPECT_EQ(files.append_to_file(dir / "log", "line").error(), ELOOP);
    EXPECT_EQ(testing::read_file(dir / "precious"), "precious");
    EXPECT_EQ(open_append_stream(dir / "log").error(), ELOOP);
    EXPECT_EQ(open_append_stream(dir / "pipe").error(), ENXIO);
    EXPECT_EQ(files.link_status(dir / "precious")->owned_by_user, true);

    // Nor is a file that another user made there first (only root can make one here).
    if (::geteuid() != 0) return;
    std::ofstream(dir / "theirs") << "theirs";
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(files.link_status(dir / "theirs")->owned_by_user, false);
    EXPECT_EQ(files.append_to_file(dir / "theirs", "line").error(), OWNED_BY_ANOTHER_USER);
    EXPECT_EQ(open_append_stream(dir / "theirs").error(), OWNED_BY_ANOTHER_USER);
    EXPECT_EQ(testing::read_file(dir / "theirs"), "theirs");
}

// A folder opened as itself is the folder at that name, never what a link there leads to; its
// identity is the one its status gives, and another folder under the same name has another.
TEST(FileSystem, FoldersOpenedAsThemselvesAndTheirIdentity) {
    testing::TempFolder dir("qv-files");
    fs::create_directories(dir / "a");
    std::ofstream(dir / "file") << "f";
    fs::create_directory_symlink(dir / "a", dir / "link");
    const FileIdentity a = files.status(dir / "a")->identity;

    auto opened = files.open_folder_itself(dir / "a");
    ASSERT_TRUE(opened);
    EXPECT_EQ(files.status(FilePlace::within(*opened, {}))->identity, a);
    EXPECT_EQ(files.status(dir / "link")->identity, a);  // followed
    EXPECT_NE(files.link_status(dir / "link")->identity, a);
    EXPECT_EQ(files.open_folder_itself(dir / "link").error(), NOT_A_FOLDER);
    EXPECT_EQ(files.open_folder_itself(dir / "file").error(), NOT_A_FOLDER);
    EXPECT_EQ(files.open_folder_itself(dir / "none").error(), ENOENT);
    EXPECT_EQ(file_error_text(NOT_A_FOLDER), "not a folder");

    fs::rename(dir / "a", dir / "b");
    fs::create_directories(dir / "a");
    EXPECT_NE(files.status(dir / "a")->identity, a);
    EXPECT_EQ(files.status(dir / "b")->identity, a);
}

// A write in place goes only into the user's own file: another user's file, writable or not,
// stays as it was. Making a file of another owner takes root.
TEST(FileSystem, WritesInPlaceOnlyIntoTheUsersOwnFiles) {
    testing::TempFolder dir("qv-files");
    ASSERT_TRUE(files.write_own_file(dir / "new", "created"));
    EXPECT_EQ(testing::read_file(dir / "new"), "created");
    ASSERT_TRUE(files.write_own_file(dir / "new", "again"));
    EXPECT_EQ(testing::read_file(dir / "new"), "again");
    EXPECT_EQ(files.write_own_file(dir.path(), "x").error(), EISDIR);

    if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to make";
    std::ofstream(dir / "theirs") << "theirs";
    ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0666), 0);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(files.write_own_file(dir / "theirs", "mine").error(), OWNED_BY_ANOTHER_USER);
    EXPECT_EQ(testing::read_file(dir / "theirs"), "theirs");
    ASSERT_TRUE(files.write_file(dir / "theirs", "written", false));  // the plain write does not ask
    EXPECT_EQ(file_error_text(OWNED_BY_ANOTHER_USER), "it belongs to another user");
}

// A write in place that stops half-way (here at the file size limit, as a full disk or the
// program's end would stop it) leaves the old bytes after the new ones written so far: the file
// is never shorter than both its old and its new content.
TEST(FileSystem, AWriteInPlaceCutShortLeavesTheFileNoShorter) {
    testing::TempFolder dir("qv-files");
    const std::string old_content(8192, 'o');
    std::ofstream(dir / "doc", std::ios::binary) << old_content;
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    auto* const ignored = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = files.write_own_file(dir / "doc", std::string(16384, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, ignored);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), EFBIG);
    EXPECT_EQ(testing::read_file(dir / "doc"), std::string(4096, 'n') + std::string(4096, 'o'));

    // Whole, a shorter content leaves nothing of the old after it.
    ASSERT_TRUE(files.write_own_file(dir / "doc", "short"));
    EXPECT_EQ(testing::read_file(dir / "doc"), "short");
}

// Two names exchanged in one step: each then names the other's file, a link among them moved
// itself; with a name missing nothing changes.
TEST(FileSystem, ExchangesTwoFilesInOneStep) {
    testing::TempFolder dir("qv-files");
    std::ofstream(dir / "a") << "A";
    std::ofstream(dir / "b") << "B";
    const FileIdentity a = files.status(dir / "a")->identity;
    auto root = files.open_folder(dir.path());
    ASSERT_TRUE(root);
    ASSERT_TRUE(files.exchange(FilePlace::within(*root, "a"), FilePlace::within(*root, "b")));
    EXPECT_EQ(testing::read_file(dir / "a"), "B");
    EXPECT_EQ(testing::read_file(dir / "b"), "A");
    EXPECT_EQ(files.status(dir / "b")->identity, a);

    fs::create_symlink("a", dir / "link");
    ASSERT_TRUE(files.exchange(dir / "link", dir / "b"));
    EXPECT_EQ(fs::read_symlink(dir / "b"), "a");
    EXPECT_EQ(testing::read_file(dir / "link"), "A");

    EXPECT_EQ(files.exchange(dir / "a", dir / "none").error(), ENOENT);
    EXPECT_EQ(testing::read_file(dir / "a"), "B");
    EXPECT_FALSE(fs::exists(dir / "none"));
    EXPECT_EQ(file_error_text(CANNOT_EXCHANGE), "the file system cannot exchange two files in one step");
}

// Places confined to a folder reach nothing outside it, whether the kernel resolves beneath the
// folder or the walk over each name does: a folder swapped for a link, a link at the name
// itself, a ".." and an absolute path all fail with LEAVES_FOLDER, and nothing outside changes.
TEST(FileSystem, ConfinedPlacesNeverLeaveTheirFolder) {
    for (FileSystem* system : {&system_file_system(), &walking_file_system()}) {
        FileSystem& fsys = *system;
        testing::TempFolder dir("qv-confined");
        fs::create_directories(dir / "root" / "sub");
        fs::create_directories(dir / "outside");
        std::ofstream(dir / "root" / "sub" / "in.txt") << "in";
        std::ofstream(dir / "outside" / "in.txt") << "out";
        auto root = fsys.open_folder(dir / "root");
        ASSERT_TRUE(root);
        auto at = [&](const char* path) { return FilePlace::within(*root, path); };

        // Inside, every operation works as on any folder.
        EXPECT_EQ(read_whole_file(at("sub/in.txt"), fsys).value(), "in");
        ASSERT_TRUE(fsys.create_folders(at("sub/new/deeper")));
        ASSERT_TRUE(fsys.write_file(at("sub/new/deeper/f.txt"), "f", false));
        ASSERT_TRUE(fsys.rename(at("sub/new/deeper/f.txt"), at("g.txt")));
        EXPECT_EQ(fsys.status(at("g.txt"))->size, 1u);
        EXPECT_EQ(fsys.list_folder(at(""))->size(), 2u);

        // No link is followed beneath the folder, not even one that stays inside it: the paths
        // confined are resolved already, so a link there was put in the way since.
        fs::create_symlink(dir / "root" / "g.txt", dir / "root" / "inner-link.txt");
        EXPECT_EQ(read_whole_file(at("inner-link.txt"), fsys).error(), LEAVES_FOLDER);
        EXPECT_EQ(fsys.write_own_file(at("inner-link.txt"), "x").error(), LEAVES_FOLDER);

        fs::rename(dir / "root" / "sub", dir / "root" / "sub.real");
        fs::create_directory_symlink(dir / "outside", dir / "root" / "sub");
        fs::create_symlink(dir / "outside" / "in.txt", dir / "root" / "link.txt");
        const std::string before = testing::read_file(dir / "outside" / "in.txt");
        std::string out;
        for (const char* path : {"sub/in.txt", "link.txt", "../outside/in.txt", "sub.real/../../outside/in.txt"}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(fsys.read_file(at(path), out).error(), LEAVES_FOLDER);
            EXPECT_EQ(fsys.write_file(at(path), "x", false).error(), LEAVES_FOLDER);
            EXPECT_EQ(fsys.status(at(path)).error(), LEAVES_FOLDER);
            EXPECT_EQ(fsys.open_regular(at(path)).error(), LEAVES_FOLDER);
        }
        const auto absolute = (dir / "outside" / "in.txt").string();
        EXPECT_EQ(fsys.read_file(at(absolute.c_str()), out).error(), LEAVES_FOLDER);
        EXPECT_EQ(fsys.create_file(at("sub/new.txt"), "x", false).error(), LEAVES_FOLDER);
        EXPECT_EQ(fsys.create_folders(at("sub/made")).error(), LEAVES_FOLDER);
        EXPECT_EQ(fsys.list_folder(at("sub")).error(), LEAVES_FOLDER);
        EXPECT_EQ(fsys.open_folder(at("sub")).error(), LEAVES_FOLDER);
        EXPECT_EQ(fsys.remove_file(at("sub/in.txt")).error(), LEAVES_FOLDER);
        EXPECT_EQ(fsys.rename(at("g.txt"), at("sub/g.txt")).error(), LEAVES_FOLDER);
        EXPECT_EQ(fsys.rename_no_replace(at("sub/in.txt"), at("h.txt")).error(), LEAVES_FOLDER);
        // The link itself is the folder's: its own status, its removal and a rename of it work.
        EXPECT_EQ(fsys.link_status(at("link.txt"))->kind, FileKind::Link);
        ASSERT_TRUE(fsys.remove_file(at("link.txt")));

        EXPECT_EQ(testing::read_file(dir / "outside" / "in.txt"), before);
        EXPECT_FALSE(fs::exists(dir / "outside" / "g.txt"));
        EXPECT_FALSE(fs::exists(dir / "outside" / "new.txt"));
        EXPECT_FALSE(fs::exists(dir / "outside" / "made"));
        EXPECT_TRUE(fs::exists(dir / "outside" / "in.txt"));
    }
}

// Canonical paths follow links as Linux's protected_symlinks has it, whatever the system's own
// setting: in a sticky folder that others may write in, only a link of the user's own or of the
// folder's owner; elsewhere any. Another user may have planted a link there to make the user's
// writes land in a file of the user's own. Links of another owner take root to make.
TEST(FileSystem, CanonicalPathsFollowLinksOfSharedFoldersOnlyByTheKernelsRule) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another owner need root to make";
    constexpr uid_t other = 65534;
    testing::TempFolder dir("qv-sticky");
    std::ofstream(dir / "important.txt") << "the user's";
    fs::create_directories(dir / "folder");
    auto folder_at = [&](const char* name, mode_t mode, uid_t owner) {
        fs::create_directories(dir / name);
        ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
        ASSERT_EQ(::chown((dir / name).c_str(), owner, owner), 0);
    };
    folder_at("shared", 01777, ::geteuid());
    folder_at("theirs", 01777, other);
    folder_at("open", 0777, ::geteuid());
    auto link_at = [&](const fs::path& at, const fs::path& to, uid_t owner) {
        fs::create_symlink(to, at);
        ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
    };
    link_at(dir / "shared" / "planted.txt", dir / "important.txt", other);
    link_at(dir / "shared" / "planted-folder", dir / "folder", other);
    link_at(dir / "shared" / "mine.txt", dir / "important.txt", ::geteuid());
    link_at(dir / "shared" / "via-planted.txt", "planted.txt", ::geteuid());
    link_at(dir / "theirs" / "owners.txt", dir / "important.txt", other);
    link_at(dir / "open" / "planted.txt", dir / "important.txt", other);

    const auto important = fs::canonical(dir / "important.txt");
    struct Case {
        const char* path;
        std::optional<fs::path> resolved;  // absent: refused with EACCES
    };
    const std::vector<Case> cases = {
        {"shared/planted.txt", std::nullopt},
        {"shared/planted-folder/new.txt", std::nullopt},
        {"shared/via-planted.txt", std::nullopt},
        {"shared/mine.txt", important},
        {"theirs/owners.txt", important},
        {"open/planted.txt", important},
        {"shared/../open/./planted.txt", important},
        {"folder", fs::canonical(dir / "folder")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto resolved = files.canonical(dir / c.path);
        if (c.resolved) {
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_EQ(*resolved, *c.resolved);
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(), EACCES);
        }
    }
    EXPECT_EQ(files.canonical(dir / "missing").error(), ENOENT);
    EXPECT_EQ(files.canonical("").error(), ENOENT);
    EXPECT_EQ(files.canonical(dir / "important.txt" / "x").error(), ENOTDIR);
}

// Beneath a granted folder a link is followed only when it is the user's or root's: another
// user's stops the walk wherever it stands and names itself, also when a link of the user's own
// led there, and whatever the folder's mode. The path to the folder itself follows the kernel's
// rule, as canonical() does.
TEST(FileSystem, CanonicalPathsBeneathAFolderFollowOnlyLinksOfTheUserOrRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another owner need root to make";
    constexpr uid_t other = 65534;
    testing::TempFolder dir("qv-beneath");
    const fs::path granted = dir / "granted";
    fs::create_directories(granted / "theirs");
    fs::create_directories(dir / "elsewhere");
    ASSERT_EQ(::chown((granted / "theirs").c_str(), other, other), 0);
    std::ofstream(granted / "important.txt") << "the user's";
    auto link_at = [&](const fs::path& at, const fs::path& to, uid_t owner) {
        fs::create_symlink(to, at);
        ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
    };
    link_at(granted / "theirs" / "b.txt", "../important.txt", other);
    link_at(granted / "mine", "theirs", ::geteuid());
    link_at(granted / "out", dir / "elsewhere", ::geteuid());
    link_at(dir / "elsewhere" / "back", granted / "important.txt", other);
    link_at(dir / "via-theirs", granted, other);  // on the way to the folder, not beneath it
    const fs::path real = fs::canonical(granted);

    struct Case {
        fs::path folder, below;
        fs::path resolved;  // or
        fs::path refused;   // the link refused
    };
    const std::vector<Case> cases = {
        {granted, "theirs/b.txt", {}, real / "theirs" / "b.txt"},
        {granted, "mine/b.txt", {}, real / "theirs" / "b.txt"},
        {granted, "out/back", {}, fs::canonical(dir / "elsewhere") / "back"},
        {granted, "mine", real / "theirs", {}},
        {granted, "", real, {}},
        {dir / "via-theirs", "important.txt", real / "important.txt", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + " / " + c.below.string());
        auto resolved = files.canonical_beneath(c.folder, c.below);
        if (c.refused.empty()) {
            ASSERT_TRUE(resolved) << resolved.error().code;
            EXPECT_EQ(*resolved, c.resolved);
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().code, LINK_OF_ANOTHER_USER);
            EXPECT_EQ(resolved.error().link, c.refused);
        }
    }
    EXPECT_EQ(files.canonical_beneath(granted, "missing").error().code, ENOENT);
    EXPECT_EQ(file_error_text(LINK_OF_ANOTHER_USER), "a link of another user");
}

}  // namespace
}  // namespace vantrel
