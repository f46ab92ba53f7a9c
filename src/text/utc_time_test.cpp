/*
 * Checks both forms at fixed times: the epoch, two times before it that print as the epoch, the
 * leap days of 2000 and 2024, and the last second of 9999, the last year with four digits.
 */
#include "text/utc_time.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(UtcTime, ExtendedFormAndBasicStamp) {
    struct Case {
        std::int64_t seconds;
        const char* extended;
        const char* stamp;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z", "19700101T000000Z"},
        {-1, "1970-01-01T00:00:00Z", "19700101T000000Z"},  // before the epoch: the epoch
        {-5'000'000'000, "1970-01-01T00:00:00Z", "19700101T000000Z"},
        {951'782'400, "2000-02-29T00:00:00Z", "20000229T000000Z"},
        {1'709'212'455, "2024-02-29T13:14:15Z", "20240229T131415Z"},
        {253'402'300'799, "9999-12-31T23:59:59Z", "99991231T235959Z"},
    };
    for (const Case& c : cases) {
        // Streaming the seconds names the failing case.
        EXPECT_EQ(extended_time(c.seconds), c.extended) << c.seconds;
        EXPECT_EQ(basic_stamp(c.seconds), c.stamp) << c.seconds;
    }
}

}  // namespace
}  // namespace vantrel
