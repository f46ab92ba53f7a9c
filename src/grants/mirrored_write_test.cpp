#include "grants/mirrored_write.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/forwarding_file_system.h"
#include "testing/test_files.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Kind = MirroredWrite::Kind;

// The program ending at one step of a write: the step's file work is done or not, and nothing
// after it runs (an exception stands for the end; the ledger store of the next "run" is new).
struct Ended {};

class EndsAt : public testing::ForwardingFileSystem {
public:
    enum class Step { None, BeforeReplacing, AfterReplacing };
    std::expected<void, int> rename(const FilePlace& from, const FilePlace& to) override {
        if (step == Step::BeforeReplacing) throw Ended{};
        auto renamed = ForwardingFileSystem::rename(from, to);
        if (step == Step::AfterReplacing) throw Ended{};
        return renamed;
    }
    Step step = Step::None;
};

class MirroredWriteTest : public ::testing::Test {
protected:
    // A mirrored write of `content` as a run of the program whose store is `store`.
    std::expected<MirroredWrite, MirroredWriteFailure> write(MirrorLedgerStore& store, const fs::path& name,
                                                             std::string_view content, FileSystem& files) {
        return mirrored_write(store, ledger_file_, dir_ / name, key(name), content, files);
    }
    Kind write_in_a_new_run(const fs::path& name, std::string_view content) {
        MirrorLedgerStore store;
        return write(store, name, content, system_file_system()).value().kind;
    }
    // The program ends at `step` of a mirrored write of `content`.
    void end_while_writing(const fs::path& name, std::string_view content, EndsAt::Step step) {
        MirrorLedgerStore store;
        EndsAt ends;
        ends.step = step;
        EXPECT_THROW((void)write(store, name, content, ends), Ended);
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
    fs::rename(dir_ / "a.md", dir_ / "moved.md");
    MirrorLedgerStore store;
    carry_ledger_entry(store, ledger_file_, key("a.md"), key("moved.md"), dir_ / "moved.md");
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

}  // namespace
}  // namespace vantrel
