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

// Relative entries name folders beside whatever folder the one who looks works in: left out of
// the search and out of a child's PATH, the rest kept in order.
TEST(ProgramSearchFolders, OnlyAbsoluteEntriesAreSearchedOrPassedOn) {
    struct Case {
        std::string path;
        List searched;
        std::optional<std::string> child;
    };
#ifdef _WIN32
    const Case cases[] = {
        {"C:\\tools;D:\\bin", {"C:\\tools", "D:\\bin"}, "C:\\tools;D:\\bin"},
        {";C:\\tools;.;bin;\\rooted;\"C:\\a;b\";", {"C:\\tools", "C:\\a;b"}, "C:\\tools;\"C:\\a;b\""},
        {".;bin", {}, std::nullopt},
        {"", {}, std::nullopt},
    };
#else
    const Case cases[] = {
        {"/usr/bin:/bin", {"/usr/bin", "/bin"}, "/usr/bin:/bin"},
        {":/usr/bin::.:bin:./x:/bin:", {"/usr/bin", "/bin"}, "/usr/bin:/bin"},
        {".:bin", {}, std::nullopt},
        {"", {}, std::nullopt},
    };
#endif
    for (const auto& c : cases) {
        EXPECT_EQ(program_search_folders(c.path), c.searched) << c.path;
        EXPECT_EQ(child_path_value(c.path), c.child) << c.path;
    }
}

}  // namespace
}  // namespace vantrel
