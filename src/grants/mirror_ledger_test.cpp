#include "grants/mirror_ledger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/os_error.h"
#include "testing/forwarding_file_system.h"
#include "testing/os_codes.h"
#include "testing/test_files.h"
#include "text/path_text.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

TEST(ContentTag, Fnv1a64WithLength) {
    EXPECT_EQ(content_tag(""), "fnv1a64:cbf29ce484222325:0");
    EXPECT_EQ(content_tag("abc"), "fnv1a64:e71fa2190541574b:3");
    EXPECT_EQ(content_tag(std::string("\0", 1)), "fnv1a64:af63bd4c8601b7df:1");
}

TEST(MirrorKey, CaseAndSlashInsensitive) {
    EXPECT_EQ(mirror_key("/home/Ann/Notes/A.md"), "\\home\\ann\\notes\\a.md");
    EXPECT_EQ(mirror_key("\\\\?\\C:\\Users\\Ann\\X.md"), "c:\\users\\ann\\x.md");
    EXPECT_EQ(mirror_key("\\\\?\\UNC\\Srv\\Share"), "unc\\srv\\share");
    EXPECT_EQ(mirror_key(path_from_utf8("/ДОК/Ünï.md")), "\\док\\ünï.md");
    EXPECT_EQ(mirror_key(path_from_utf8("/a\xFF")), "\\a\xEF\xBF\xBD");
#ifndef _WIN32
    // Full Unicode mapping: a final sigma only at the end of a word (a full stop does not end
    // it), Cyrillic, and a dotted capital I that lowercases to two code points. Windows' own
    // case mapping does neither.
    EXPECT_EQ(mirror_key(path_from_utf8("/ΟΔΟΣ/ΣΑΣ.md")), "\\οδος\\σασ.md");
    EXPECT_EQ(mirror_key(path_from_utf8("/ДОК/İ")), "\\док\\i\xCC\x87");
#endif
}

TEST(MirrorVerdict, FiveOutcomes) {
    using K = MirrorVerdict::Kind;
    const std::string a = "A", edited = "A'";
    EXPECT_EQ(mirror_verdict(std::nullopt, "B", content_tag(a)), (MirrorVerdict{K::New, {}}));
    EXPECT_EQ(mirror_verdict(a, "A", std::nullopt), (MirrorVerdict{K::Unchanged, {}}));
    EXPECT_EQ(mirror_verdict(a, "A", "bogus"), (MirrorVerdict{K::Unchanged, {}}));
    EXPECT_EQ(mirror_verdict(std::string(), "", std::nullopt), (MirrorVerdict{K::Unchanged, {}}));
    EXPECT_EQ(mirror_verdict(a, "B", std::nullopt), (MirrorVerdict{K::Refuse, REASON_NO_RECORD}));
    EXPECT_EQ(mirror_verdict(a, "B", content_tag(a)), (MirrorVerdict{K::Overwrite, {}}));
    // The tag of what is on disk decides, not the new content's tag.
    EXPECT_EQ(mirror_verdict(edited, "B", content_tag(a)), (MirrorVerdict{K::Refuse, REASON_CHANGED_ON_DISK}));
    EXPECT_EQ(mirror_verdict(edited, "B", content_tag("B")), (MirrorVerdict{K::Refuse, REASON_CHANGED_ON_DISK}));
}

class LedgerFileTest : public ::testing::Test {
protected:
    testing::TempFolder dir_{"qv-ledger"};
};

TEST_F(LedgerFileTest, SavesTheExactLayoutAndReadsItBack) {
    auto path = dir_ / "data" / "mirror-ledger.json";
    ASSERT_TRUE(save_ledger(path, {}));  // creates the folder
    EXPECT_EQ(read_file(path), "{}");

    MirrorLedger ledger = {{"c:\\b\\é.md", "fnv1a64:cbf29ce484222325:0"},
                           {"\\home\\a\"q\x01.md", "fnv1a64:e71fa2190541574b:3"},
                           {"Z", "t\n"}};
    ASSERT_TRUE(save_ledger(path, ledger));
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"Z\": \"t\\n\",\n"
              "  \"\\\\home\\\\a\\\"q\\u0001.md\": \"fnv1a64:e71fa2190541574b:3\",\n"
              "  \"c:\\\\b\\\\é.md\": \"fnv1a64:cbf29ce484222325:0\"\n"
              "}");
    EXPECT_EQ(load_ledger(path), ledger);
    EXPECT_FALSE(fs::exists(dir_ / "data" / ".mirror-ledger.json.qv-tmp"));
    EXPECT_EQ(ledger_path(dir_.path()), dir_ / "mirror-ledger.json");
    EXPECT_EQ(ledger_path(std::nullopt), std::nullopt);
}

// The temporary file of a save is made new (a link planted at its name is not followed), flushed
// before it replaces the ledger, and gone after a failed save.
TEST_F(LedgerFileTest, SavesThroughAFreshFlushedTemporaryFile) {
    testing::TempFolder outside{"qv-outside"};
    std::ofstream(outside / "precious") << "precious";
    auto path = dir_ / "mirror-ledger.json";
#ifdef _WIN32
    // Links need a privilege on Windows, and Wine makes none: a stale leftover stands there instead.
    std::ofstream(dir_ / ".mirror-ledger.json.qv-tmp") << "stale leftover";
#else
    fs::create_symlink(outside / "precious", dir_ / ".mirror-ledger.json.qv-tmp");
#endif

    struct Recording : testing::ForwardingFileSystem {
        std::expected<void, int> write_file(const FilePlace& place, std::string_view bytes, bool sync) override {
            writes.emplace_back(place.path.filename().string(), sync);
            return ForwardingFileSystem::write_file(place, bytes, sync);
        }
        std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync, NewFileAccess access,
                                             std::optional<fs::perms> permissions) override {
            writes.emplace_back(place.path.filename().string(), sync);
            return ForwardingFileSystem::create_file(place, bytes, sync, access, permissions);
        }
        std::expected<void, int> rename(const FilePlace& from, const FilePlace& to) override {
            if (fail_rename) return std::unexpected(EIO);
            return ForwardingFileSystem::rename(from, to);
        }
        std::vector<std::pair<std::string, bool>> writes;
        bool fail_rename = false;
    } files;
    ASSERT_TRUE(save_ledger(path, {{"k", "v"}}, files));
    EXPECT_EQ(read_file(outside / "precious"), "precious");
    EXPECT_EQ(load_ledger(path), (MirrorLedger{{"k", "v"}}));
    EXPECT_EQ(files.writes, (std::vector<std::pair<std::string, bool>>{{".mirror-ledger.json.qv-tmp", true}}));

    files.fail_rename = true;
    ASSERT_FALSE(save_ledger(path, {{"k", "w"}}, files));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ".mirror-ledger.json.qv-tmp")));
    EXPECT_EQ(load_ledger(path), (MirrorLedger{{"k", "v"}}));
}

// A save that fails on a full disk leaves the file behind what the mirror wrote. The store holds
// the ledger instead: later uses read the held record, not the lagging file, and save it again
// until there is room.
TEST_F(LedgerFileTest, AFailedSaveIsHeldAndSavedAgainAtTheNextUse) {
    struct FullDisk : testing::ForwardingFileSystem {
        std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync, NewFileAccess access,
                                             std::optional<fs::perms> permissions) override {
            if (full) return std::unexpected(testing::NO_SPACE_CODE);
            return ForwardingFileSystem::create_file(place, bytes, sync, access, permissions);
        }
        bool full = false;
    } files;
    MirrorLedgerStore store(files);
    const auto path = dir_ / "mirror-ledger.json";
    const MirrorLedger before = {{"a", content_tag("old")}};
    ASSERT_TRUE(store.save(path, before));

    files.full = true;
    MirrorLedger ledger = store.load(path);
    ledger["a"] = content_tag("A");
    auto saved = store.save(path, ledger);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().description(), os_error_text(testing::NO_SPACE_CODE));
    EXPECT_EQ(load_ledger(path), before);
    EXPECT_TRUE(store.unsaved(path));
    // The next mirrored write of "a", which holds A, finds the record of A and may overwrite it.
    EXPECT_EQ(mirror_verdict(std::string("A"), "B", store.load(path).at("a")),
              (MirrorVerdict{MirrorVerdict::Kind::Overwrite, {}}));
    EXPECT_TRUE(store.load(dir_ / "elsewhere.json").empty());  // held for its own path only

    ledger["b"] = content_tag("B");  // a second change, on a disk still full
    ASSERT_FALSE(store.save(path, ledger));
    EXPECT_EQ(store.load(path), ledger);

    files.full = false;
    ASSERT_TRUE(store.save(path, store.load(path)));
    EXPECT_FALSE(store.unsaved(path));
    EXPECT_EQ(load_ledger(path), ledger);
    // The file is the record again: an edit of it counts.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "{}";
    EXPECT_TRUE(store.load(path).empty());
}

TEST_F(LedgerFileTest, AnythingButAnObjectOfStringsIsEmpty) {
    fs::create_directories(dir_.path());
    auto path = dir_ / "mirror-ledger.json";
    EXPECT_TRUE(load_ledger(path).empty());  // missing
    const std::vector<std::string> bad = {"",       "not json", "[]",  "\"x\"",       "{\"a\": 1}",
                                          "{\"a\": \"x\"} trailing", "{\"a\": null}", "{\"a\": \"\xFF\"}",
                                          "\xEF\xBB\xBF{\"a\": \"x\"}", "{\"a\": \"x\"} // note", "{\"a\": \"\\ud800\"}"};
    for (const auto& text : bad) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_TRUE(load_ledger(path).empty()) << text;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << " \n{ \"k\" : \"v\" }\n ";
    EXPECT_EQ(load_ledger(path), (MirrorLedger{{"k", "v"}}));
}

}  // namespace
}  // namespace vantrel
