#include "platform/path_list.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using List = std::vector<std::string>;

TEST(SplitPathList, KeepsEveryEntryEmptyOnesIncluded) {
    EXPECT_EQ(split_path_list(""), List{""});
    EXPECT_EQ(split_path_list("/usr/bin:/bin"), (List{"/usr/bin", "/bin"}));
    EXPECT_EQ(split_path_list(":/bin:"), (List{"", "/bin", ""}));
}

}  // namespace
}  // namespace vantrel
