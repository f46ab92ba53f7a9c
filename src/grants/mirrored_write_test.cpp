#include "grants/mirrored_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "grants/file_move.h"
#include "testing/forwarding_file_system.h"
#include "testing/os_codes.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Kind = MirroredWrite::Kind;

// A save as editors make it: the new content written beside the file, then renamed over it.
void save_as_an_editor(const fs::path& file, std::string_view content) {
    const auto beside = file.parent_path() / ("." + file.filename().string() + ".swp");
    std::ofstream(beside, std::ios::binary | std::ios::trunc) << content;
    fs::rename(beside, file);
}

std::vector<std::string> temporary_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().ends_with(".qv-tmp") || e.path().filename().string().ends_with(".swap"))
            names.push_back(e.path().filename().string());
    }
    return names;
}

// The program ending at one step of a write or a move: the step's file work is done or not,
// and nothing after it runs (an exception stands for the end; the ledger store of the next
// "run" is new).
struct Ended {};

class EndsAt : public testing::ForwardingFileSystem {
public:
    enum class Step { None, BeforeReplacing, AfterReplacing };
    // The step that puts the file in its place: an exchange with the file there, or a rename to
    // a name where none stands (a new file, a moved one).
    std::expected<void, int> exchange(const FilePlace& a, const FilePlace& b) override {
        return ending([&] { return ForwardingFileSystem::exchange(a, b); });
    }
    std::expected<void, int> rename_no_replace(const FilePlace& from, const FilePlace& to) override {
        return ending([&] { return ForwardingFileSystem::rename_no_replace(from, to); });
    }
    Step step = Step::None;

private:
    template <class F>
    std::expected<void, int> ending(F replace) {
        if (step == Step::BeforeReplacing) throw Ended{};
        auto done = replace();
        if (step == Step::AfterReplacing) throw Ended{};
        return done;
    }
};

class MirroredWriteTest : public ::testing::Test {
protected:
    // A mirrored write of `content` as a run of the program whose store is `store`.
    std::expected<MirroredWrite, MirroredWriteFailure> write(MirrorLedgerStore& store, const fs::path& name,
                                                             std::string_view content, FileSystem& files) {
        return mirrored_write(store, ledger_file_, dir_ / name, key(name), content, files);
    }
    Kind write_in_a_new_run(const fs::path& name, std::string_view content, FileSystem& files = system_file_system()) {
        MirrorLedgerStore store;
        return write(store, name, content, files).value().kind;
    }
    // The program ends at `step` of a mirrored write of `content`.
    void end_while_writing(const fs::path& name, std::string_view content, EndsAt::Step step) {
        MirrorLedgerStore store;
        EndsAt ends;
        ends.step = step;
        EXPECT_THROW((void)write(store, name, content, ends), Ended);
    }
    // A move by the bridge, as the move route makes it, in a run of its own.
    std::expected<MoveMethod, MoveFailure> move(const fs::path& from, const fs::path& to,
                                               FileSystem& files = system_file_system()) {
        MirrorLedgerStore store;
        LedgerMove records(store, ledger_file_, key(from), key(to), dir_ / from, files);
        auto moved = move_file(dir_ / from, dir_ / to, files);
        (void)records.finish(moved.has_value());
        return moved;
    }
    std::string key(const fs::path& name) const { return mirror_key(dir_ / name); }
    MirrorLedger ledger() const { return load_ledger(ledger_file_); }

    testing::TempFolder dir_{"qv-mirrored"};
    fs::path ledger_file_ = dir_ / "data" / "mirror-ledger.json";
};

// The program ends after the file was replaced and before the ledger was: the file is known as
// the mirror's own at the next mirrored write, and a move after such an end carries the tag of
// what the file holds.
TEST_F(MirroredWriteTest, AWriteThatReachedTheDiskButNotTheLedgerIsTheMirrorsOwn) {
    ASSERT_EQ(write_in_a_new_run("a.md", "A"), Kind::Written);
    end_while_writing("a.md", "B", EndsAt::Step::AfterReplacing);
    EXPECT_EQ(testing::read_file(dir_ / "a.md"), "B");
    EXPECT_EQ(ledger().at(key("a.md")), content_tag("A"));

    EXPECT_EQ(write_in_a_new_run("a.md", "C"), Kind::Written);
    EXPECT_EQ(testing::read_file(dir_ / "a.md"), "C");
    EXPECT_EQ(ledger(), (MirrorLedger{{key("a.md"), content_tag("C")}}));

    end_while_writing("a.md", "D", EndsAt::Step::AfterReplacing);
    ASSERT_TRUE(move("a.md", "moved.md"));
    EXPECT_EQ(ledger(), (MirrorLedger{{key("moved.md"), content_tag("D")}}));
    EXPECT_EQ(write_in_a_new_run("moved.md", "E"), Kind::Written);

    // The first write of a new file, ended the same way.
    end_while_writing("new.md", "N", EndsAt::Step::AfterReplacing);
    EXPECT_EQ(write_in_a_new_run("new.md", "N2"), Kind::Written);
}

// The program ends before the file was replaced: the file keeps the old content and the old
// entry vouches for it. The guard stays as strict as before: the user's edit after such an end
// is still refused.
TEST_F(MirroredWriteTest, AWriteThatNeverReachedTheDiskLeavesTheOldEntry) {
    ASSERT_EQ(write_in_a_new_run("a.md", "A"), Kind::Written);
    end_while_writing("a.md", "B", EndsAt::Step::BeforeReplacing);
    EXPECT_EQ(testing::read_file(dir_ / "a.md"), "A");
    EXPECT_EQ(write_in_a_new_run("a.md", "C"), Kind::Written);
    EXPECT_EQ(ledger(), (MirrorLedger{{key("a.md"), content_tag("C")}}));

    end_while_writing("a.md", "D", EndsAt::Step::BeforeReplacing);
    std::ofstream(dir_ / "a.md", std::ios::trunc) << "the user's edit";
    MirrorLedgerStore store;
    auto refused = write(store, "a.md", "E", system_file_system());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, Kind::Refused);
    EXPECT_EQ(refused->reason, REASON_CHANGED_ON_DISK);
    EXPECT_EQ(testing::read_file(dir_ / "a.md"), "the user's edit");
    EXPECT_EQ(ledger(), (MirrorLedger{{key("a.md"), content_tag("C")}}));
}

// A ledger as the program wrote it before pending entries existed is read and used as it is.
TEST_F(MirroredWriteTest, ALedgerOfTheEarlierFormatIsUsedAsItIs) {
    std::ofstream(dir_ / "a.md") << "A";
    std::ofstream(dir_ / "b.md") << "the user's";
    fs::create_directories(ledger_file_.parent_path());
    MirrorLedger earlier = {{key("a.md"), content_tag("A")}, {key("b.md"), content_tag("B")}};
    std::ofstream(ledger_file_, std::ios::binary) << serialize_ledger(earlier);

    EXPECT_EQ(write_in_a_new_run("a.md", "A2"), Kind::Written);
    EXPECT_EQ(write_in_a_new_run("b.md", "B2"), Kind::Refused);
    EXPECT_EQ(write_in_a_new_run("b.md", "the user's"), Kind::Unchanged);
    EXPECT_EQ(ledger(), (MirrorLedger{{key("a.md"), content_tag("A2")}, {key("b.md"), content_tag("the user's")}}));
}

// The user saves the file at one moment of a mirrored write; the file system can exchange two
// files in one step, or not. The ledger as the write's check of the file finds it is kept.
class UserSaves : public testing::ForwardingFileSystem {
public:
    enum class Moment {
        Never,
        WhileTheNewContentIsWritten,  // after the first look, before the check
        BeforeTheExchange,            // after the check
        AlsoBeforeItIsPutBack,        // and again while the save that came out goes back
        InPlaceBeforeTheExchange,     // an edit of the file itself, not a new one
        // The same, of the same length and within one tick of the clock that times writes (the
        // time of the last write stays as it was).
        SameLengthInPlaceBeforeTheExchange,
        // Through a handle that the editor opened before the exchange: into the file that came
        // out, after the first look at it, after its bytes were compared, or while the ledger is
        // saved, before it goes.
        InPlaceAfterTheExchange,
        InPlaceAfterItWasCompared,
        InPlaceWhileTheLedgerIsSaved,
        BeforeTheNewFileIsPlaced,     // a file made where there was none
    };
    UserSaves(fs::path file, fs::path ledger_file, Moment moment, bool can_exchange)
        : file_(std::move(file)), ledger_file_(std::move(ledger_file)), moment_(moment), can_exchange_(can_exchange) {}

    std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync, NewFileAccess access,
                                         std::optional<fs::perms> permissions) override {
        auto made = ForwardingFileSystem::create_file(place, bytes, sync, access, permissions);
        if (moment_ == Moment::WhileTheNewContentIsWritten && place.path.filename() == staged_name()) save("saved");
        if (moment_ == Moment::InPlaceWhileTheLedgerIsSaved && exchanges_ == 1 && !edited_ &&
            place.path.filename() != staged_name())
            edit_through_the_handle("old, and more", /*keep_time=*/false);
        return made;
    }
    std::expected<ReadableFile, int> open_regular(const FilePlace& place) override {
        if (place.path == file_ && !ledger_at_the_check) {
            ledger_at_the_check = load_ledger(ledger_file_);
            if (keeps_a_handle(moment_)) editor_.open(file_, std::ios::in | std::ios::out | std::ios::binary);
        }
        if (place.path.filename() == staged_name()) came_out_opened_ = true;
        return ForwardingFileSystem::open_regular(place);
    }
    // The looks at what came out of the exchange: the edit lands just after the first, or just
    // before the last one that follows the comparison of its bytes.
    std::expected<FileStatus, int> link_status(const FilePlace& place) override {
        const bool came_out = place.path.filename() == staged_name() && exchanges_ == 1 && !edited_;
        if (came_out && moment_ == Moment::InPlaceAfterItWasCompared && came_out_opened_)
            edit_through_the_handle("old, and more", /*keep_time=*/false);
        auto status = ForwardingFileSystem::link_status(place);
        if (came_out && moment_ == Moment::InPlaceAfterTheExchange) edit_through_the_handle("OLD", /*keep_time=*/true);
        return status;
    }
    std::expected<void, int> exchange(const FilePlace& a, const FilePlace& b) override {
        ++exchanges_;
        if (exchanges_ == 1 && (moment_ == Moment::BeforeTheExchange || moment_ == Moment::AlsoBeforeItIsPutBack))
            save("saved");
        if (exchanges_ == 2 && moment_ == Moment::AlsoBeforeItIsPutBack) save("saved again");
        if (exchanges_ == 1 && moment_ == Moment::InPlaceBeforeTheExchange)
            std::ofstream(file_, std::ios::binary | std::ios::trunc) << "edited in place";
        if (exchanges_ == 1 && moment_ == Moment::SameLengthInPlaceBeforeTheExchange) {
            const auto written = fs::last_write_time(file_);
            std::ofstream(file_, std::ios::binary | std::ios::trunc) << "OLD";
            fs::last_write_time(file_, written);
        }
        if (!can_exchange_) return std::unexpected(CANNOT_EXCHANGE);
        return ForwardingFileSystem::exchange(a, b);
    }
    std::expected<void, int> rename_no_replace(const FilePlace& from, const FilePlace& to) override {
        if (moment_ == Moment::BeforeTheNewFileIsPlaced) save("saved");
        return ForwardingFileSystem::rename_no_replace(from, to);
    }

    std::optional<MirrorLedger> ledger_at_the_check;

    // The editor holds the file open from the check on.
    static bool keeps_a_handle(Moment moment) {
        return moment == Moment::InPlaceAfterTheExchange || moment == Moment::InPlaceAfterItWasCompared ||
               moment == Moment::InPlaceWhileTheLedgerIsSaved;
    }

private:
    fs::path staged_name() const { return "." + file_.filename().string() + ".qv-tmp"; }
    void save(std::string_view content) { save_as_an_editor(file_, content); }
    // Into the file that the exchange brought out, now at the staged file's name.
    void edit_through_the_handle(std::string_view content, bool keep_time) {
        const fs::path came_out = file_.parent_path() / staged_name();
        std::optional<fs::file_time_type> written;
        if (keep_time) written = fs::last_write_time(came_out);
        editor_.seekp(0);
        editor_ << content;
        editor_.flush();
        if (written) fs::last_write_time(came_out, *written);
        edited_ = true;
    }

    fs::path file_, ledger_file_;
    Moment moment_;
    bool can_exchange_;
    int exchanges_ = 0;
    std::fstream editor_;  // opened at the check, as an editor keeps the file it shows
    bool came_out_opened_ = false, edited_ = false;
};

// Whenever the user saves during a mirrored write, their save is never replaced unseen: the
// write is refused (409) and the newest save stays, whether the save came before the check,
// between the check and the replacement, or while a save that came out of the replacement was
// put back. Without an exchange the last look comes just before the rename.
TEST_F(MirroredWriteTest, AUsersSaveDuringTheWriteIsNeverReplaced) {
    using Moment = UserSaves::Moment;
    struct Case {
        const char* name;
        Moment moment;
        bool can_exchange;
        bool exists;  // the file exists before the write
        Kind kind;
        std::string_view after;
    };
    const Case cases[] = {
        {"no save", Moment::Never, true, true, Kind::Written, "new"},
        {"no save, a new file", Moment::Never, true, false, Kind::Written, "new"},
        {"no save, no exchange", Moment::Never, false, true, Kind::Written, "new"},
        {"while the new content is written", Moment::WhileTheNewContentIsWritten, true, true, Kind::Refused, "saved"},
        {"between the check and the exchange", Moment::BeforeTheExchange, true, true, Kind::Refused, "saved"},
        {"again while it goes back", Moment::AlsoBeforeItIsPutBack, true, true, Kind::Refused, "saved again"},
        // Of another length: the time of a write may not tell two writes apart within a tick.
        {"in place before the exchange", Moment::InPlaceBeforeTheExchange, true, true, Kind::Refused,
         "edited in place"},
        {"in place, same length and time", Moment::SameLengthInPlaceBeforeTheExchange, true, true, Kind::Refused,
         "OLD"},
        {"in place, same length and time, no exchange", Moment::SameLengthInPlaceBeforeTheExchange, false, true,
         Kind::Refused, "OLD"},
        {"in place after the exchange", Moment::InPlaceAfterTheExchange, true, true, Kind::Refused, "OLD"},
        {"in place after it was compared", Moment::InPlaceAfterItWasCompared, true, true, Kind::Refused,
         "old, and more"},
        {"in place while the ledger is saved", Moment::InPlaceWhileTheLedgerIsSaved, true, true, Kind::Refused,
         "old, and more"},
        {"before a new file is placed", Moment::BeforeTheNewFileIsPlaced, true, false, Kind::Refused, "saved"},
        {"before the rename, no exchange", Moment::BeforeTheExchange, false, true, Kind::Refused, "saved"},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        // Windows lets no one replace a file that a program holds open as the editor here does.
        if (UserSaves::keeps_a_handle(c.moment)) continue;
#endif
        SCOPED_TRACE(c.name);
        const fs::path name = std::string("doc-") + std::to_string(&c - cases) + ".md";
        std::optional<std::string> entry;
        if (c.exists) {
            ASSERT_EQ(write_in_a_new_run(name, "old"), Kind::Written);
            entry = content_tag("old");
        }
        UserSaves files(dir_ / name, ledger_file_, c.moment, c.can_exchange);
        MirrorLedgerStore store(files);
        auto done = write(store, name, "new", files);
        ASSERT_TRUE(done) << done.error().io.description();
        EXPECT_EQ(done->kind, c.kind);
        EXPECT_FALSE(done->unsaved);
        EXPECT_EQ(testing::read_file(dir_ / name), c.after);
        EXPECT_EQ(temporary_files(dir_.path()), std::vector<std::string>{});
        // The ledger's saves lie before the check, not between it and the replacement.
        ASSERT_TRUE(files.ledger_at_the_check);
        EXPECT_EQ(files.ledger_at_the_check->at(pending_key(key(name))), content_tag("new"));
        const MirrorLedger now = ledger();
        EXPECT_FALSE(now.contains(pending_key(key(name))));
        if (c.kind == Kind::Written) entry = content_tag("new");
        EXPECT_EQ(now.contains(key(name)) ? std::optional(now.at(key(name))) : std::nullopt, entry);
    }
}

// Publications of files take turns by the file's name, and names share the turns, so some files
// share theirs with the ledger: a write of such a file, new or replaced, gives its turn up before
// it saves the ledger, and ends.
TEST_F(MirroredWriteTest, AWriteWhoseTurnIsTheLedgersEnds) {
    MirrorLedgerStore store;
    for (int i = 0; i < 64; ++i) {
        const fs::path name = "n-" + std::to_string(i) + ".md";
        for (std::string_view content : {"new", "replaced"}) {
            auto done = write(store, name, content, system_file_system());
            ASSERT_TRUE(done) << name;
            EXPECT_EQ(done->kind, Kind::Written) << name;
        }
    }
    EXPECT_EQ(temporary_files(dir_.path()), std::vector<std::string>{});
}

// A ledger that cannot be saved at all (a full disk): the write is done, and says that its record
// is held in memory only. A pending record that reached the disk stands in for a last save that
// failed, which then goes unsaid.
TEST_F(MirroredWriteTest, AWriteTellsWhenItsRecordIsOnNoDisk) {
    struct FullLedgerDisk : testing::ForwardingFileSystem {
        std::expected<void, int> create_file(const FilePlace& place, std::string_view bytes, bool sync,
                                             NewFileAccess access, std::optional<fs::perms> permissions) override {
            if (place.path.filename() == ".mirror-ledger.json.qv-tmp" && saves_left-- <= 0)
                return std::unexpected(testing::NO_SPACE_CODE);
            return ForwardingFileSystem::create_file(place, bytes, sync, access, permissions);
        }
        int saves_left = 0;
    };
    FullLedgerDisk full;
    MirrorLedgerStore store(full);
    auto written = write(store, "a.md", "A", full);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->kind, Kind::Written);
    EXPECT_EQ(written->unsaved, file_error_text(testing::NO_SPACE_CODE));
    EXPECT_EQ(testing::read_file(dir_ / "a.md"), "A");

    // The record held in memory vouches for the file within this run.
    auto unchanged = write(store, "a.md", "A", full);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->kind, Kind::Unchanged);
    EXPECT_TRUE(unchanged->unsaved);

    full.saves_left = 1;  // room for the pending record only
    auto again = write(store, "a.md", "B", full);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, Kind::Written);
    EXPECT_FALSE(again->unsaved);
    EXPECT_EQ(write_in_a_new_run("a.md", "C"), Kind::Written);  // the pending record settles
}

// The program ends during a move by the bridge: moved, the file is the mirror's own at its new
// place; not moved, it stays so at its old place. A move that the user makes, without the
// bridge, stays a change the mirror did not make.
TEST_F(MirroredWriteTest, AMoveEndedByTheProgramsEndLeavesNoFalseConflict) {
    ASSERT_EQ(write_in_a_new_run("a.md", "A"), Kind::Written);
    EndsAt ends;
    ends.step = EndsAt::Step::AfterReplacing;
    EXPECT_THROW((void)move("a.md", "b.md", ends), Ended);
    EXPECT_EQ(testing::read_file(dir_ / "b.md"), "A");
    EXPECT_EQ(write_in_a_new_run("b.md", "B"), Kind::Written);

    ends.step = EndsAt::Step::BeforeReplacing;
    EXPECT_THROW((void)move("b.md", "c.md", ends), Ended);
    EXPECT_FALSE(fs::exists(dir_ / "c.md"));
    EXPECT_EQ(write_in_a_new_run("b.md", "B2"), Kind::Written);
    fs::rename(dir_ / "b.md", dir_ / "e.md");  // the user's own move
    EXPECT_EQ(write_in_a_new_run("e.md", "E"), Kind::Refused);
    EXPECT_EQ(testing::read_file(dir_ / "e.md"), "B2");

    // A move that fails leaves the destination's records as they were.
    std::ofstream(dir_ / "d.md") << "there";
    ASSERT_EQ(write_in_a_new_run("f.md", "F"), Kind::Written);
    const MirrorLedger before = ledger();
    EXPECT_EQ(move("f.md", "d.md").error().step, MoveFailure::Step::DestinationExists);
    EXPECT_EQ(ledger(), before);
}

// A moved file that cannot be read while its pending record is settled (a lock, a fault of the
// disk) takes that record along unsettled: the mirror's own write, which the file holds, is
// settled at its new place rather than taken for a change on disk.
TEST_F(MirroredWriteTest, AnUnreadableMovedFileTakesItsPendingRecordAlong) {
    ASSERT_EQ(write_in_a_new_run("a.md", "A"), Kind::Written);
    end_while_writing("a.md", "B", EndsAt::Step::AfterReplacing);
    struct Unreadable : testing::ForwardingFileSystem {
        std::expected<void, int> read_file(const FilePlace& place, std::string& out) override {
            if (place.path.filename() == "a.md") return std::unexpected(EIO);
            return ForwardingFileSystem::read_file(place, out);
        }
    } unreadable;
    ASSERT_TRUE(move("a.md", "moved.md", unreadable));
    EXPECT_EQ(ledger(), (MirrorLedger{{key("moved.md"), content_tag("A")},
                                      {pending_key(key("moved.md")), content_tag("B")}}));
    EXPECT_EQ(write_in_a_new_run("moved.md", "C"), Kind::Written);
    EXPECT_EQ(ledger(), (MirrorLedger{{key("moved.md"), content_tag("C")}}));
}

}  // namespace
}  // namespace vantrel
