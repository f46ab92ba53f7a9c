#include "local/text_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

TEST(CollectLines, LineFeedsAndCarriageReturns) {
    struct Case {
        std::string text;
        std::vector<std::string_view> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a\r\nb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\n\n", {"a", ""}},
        {"\n", {""}},
        {"a\rb\r\r\n", {"a\rb\r"}},  // one carriage return at most goes with the line feed
        {"a\nb\r", {"a", "b\r"}},    // a last line without a line feed keeps its carriage return
    };
    for (const Case& c : cases) EXPECT_EQ(collect_lines(c.text), c.lines) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace vantrel
