/*
 * Checks is_json_content_type against strings that should be accepted and strings that should be
 * refused, and against an absent header. A failing case prints the header text that caused it.
 */
#include "json/records.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel {
namespace {

TEST(ContentType, AcceptsJsonMediaTypesOnly) {
    for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/problem+json", "application/vnd.api+json", "application/json;charset=\"utf-8\"",
                           "application/json\t;  foo=bar;"}) {
        EXPECT_TRUE(is_json_content_type(std::string_view(ok))) << ok;
    }
    // Each bad case is refused by a different check: the type, the subtype or its suffix, a
    // missing "/", a parameter without "=", a space before "/", a byte outside visible ASCII, and
    // an unclosed quoted value.
    for (const char* bad : {"text/json", "application/x-json", "text/plain", "application/json+xml+", "application",
                            "application/", "/json", "application/json; charset", "application/jsonp",
                            "application/json\x80", "application /json", "", "application/json;charset=\"x"}) {
        EXPECT_FALSE(is_json_content_type(std::string_view(bad))) << bad;
    }
    EXPECT_FALSE(is_json_content_type(std::nullopt));
}

}  // namespace
}  // namespace vantrel
