/*
 * Exercises the server log readers on a log file that the test writes in steps, checking that only
 * lines after a recorded size count. Each append is followed by calls from the same offset,
 * showing that earlier lines are ignored and later ones found.
 */
#include "pg/server_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/test_files.h"

namespace vantrel {
namespace {

TEST(ServerLog, LastFatalLineSinceTheServerStarted) {
    testing::TempFolder folder("vantrel-serverlog");
    const auto log = folder.path() / "qv_pg.log";
    // A missing log reads as size 0 and yields no fatal line.
    EXPECT_EQ(server_log_size(log), 0u);
    EXPECT_EQ(last_fatal_line(log, 0), std::nullopt);

    const std::string older = "2026-09-23 10:00:00.000 UTC [10] FATAL:  an older server's reason\n";
    std::ofstream(log, std::ios::binary) << older;
    // The offset just past the older line hides that line, while offset 0 still finds it.
    const auto from = server_log_size(log);
    EXPECT_EQ(from, older.size());
    EXPECT_EQ(last_fatal_line(log, from), std::nullopt);
    EXPECT_EQ(last_fatal_line(log, 0), "FATAL: an older server's reason");

    std::ofstream(log, std::ios::binary | std::ios::app)
        << "2026-09-23 10:00:01.000 UTC [11] PANIC:  could not write to file \"pg_wal/xlogtemp.11\": No space left "
           "on device\r\n"
        << "2026-09-23 10:00:01.100 UTC [12] LOG:  all server processes terminated; reinitializing\n"
        << "2026-09-23 10:00:02.000 UTC [13] FATAL:  the database system is in recovery mode\n"
        << "2026-09-23 10:00:02.100 UTC [14] FATAL:  the database system is not yet accepting connections\n";
    // The PANIC line wins over the later FATAL lines because those begin with the not-ready
    // prefix; its trailing carriage return is stripped.
    EXPECT_EQ(last_fatal_line(log, from),
              "PANIC: could not write to file \"pg_wal/xlogtemp.11\": No space left on device");
    EXPECT_FALSE(old_shared_memory_in_use(log, from));

    std::ofstream(log, std::ios::binary | std::ios::app) << "FATAL:  pre-existing shared memory block (key 1, ID 2) is still in use\n"
                                      << "FATAL:  bad \xff byte " << std::string(500, 'x') << "\n";
    EXPECT_TRUE(old_shared_memory_in_use(log, from));
    auto cut = last_fatal_line(log, from);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->starts_with("FATAL: bad \xEF\xBF\xBD byte xxx")) << *cut;
    // The invalid byte becomes a three-byte replacement character, so 400 characters take 402
    // bytes.
    EXPECT_EQ(cut->size(), 400u + 2);  // 400 characters, one of them three bytes long

    // A log cut down since (by hand) is read from its start.
    std::ofstream(log) << "FATAL:  after the cut\n";
    // The offset now exceeds the file's size, so reading restarts at byte 0.
    EXPECT_EQ(last_fatal_line(log, from + 1000), "FATAL: after the cut");
}

}  // namespace
}  // namespace vantrel
