/*
 * Tests resolve_program and pathext_extensions against real folders made under a temporary root.
 * TempDirs creates PATH folders holding empty files, and path_of joins them into a PATH value.
 * Each test compares the returned vector or error text exactly. The cases cover vectors left
 * unchanged, which file wins across folders and extensions, the counts in not-found messages,
 * relative PATH entries, and the refusal of cmd.exe shim arguments. The relative-entry test
 * changes the process's working folder and restores it.
 */
#include "bridge/agent_program.h"

#include <fstream>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "testing/test_files.h"

namespace vantrel {
namespace {

using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

// Every folder a TempDirs makes sits under its one TempFolder root.
class TempDirs {
public:
    // A PATH folder of its own, holding empty files of these names.
    std::string dir(const std::string& name, const Argv& files = {}) {
        const auto folder = root_ / name;
        fs::create_directories(folder);
        // Each file is created empty: only its name and folder matter to the search.
        for (const auto& f : files) std::ofstream(folder / f) << "";
        return folder.string();
    }

private:
    testing::TempFolder root_{"agent-program"};
};

// Joins folders with ':', so {"/a", "/b"} gives "/a:/b" and an empty list gives "".
std::string path_of(const Argv& dirs) {
    std::string out;
    for (const auto& d : dirs) out += (out.empty() ? "" : ":") + d;
    return out;
}

TEST(ResolveProgram, VectorsThatNeedNoSearchComeBackUnchanged) {
    const std::optional<std::string> path = "/nonexistent-dir";
    // None of these has a program to look up: an empty vector, a first element that is not wt
    // (wtx.exe, wt.exe.bak), or wt with no program after its options and subcommand. PATH names no
    // real folder, so any search would fail.
    for (const Argv& argv : {Argv{}, Argv{"agent", "--resume"}, Argv{"wt"}, Argv{"wt", "-w", "0", "nt"},
                             Argv{"wt", "--"}, Argv{"C:\\tools\\wtx.exe", "agent"}, Argv{"wt.exe.bak", "agent"}}) {
        auto out = resolve_program(argv, path, std::nullopt);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(*out, argv);
    }
}

TEST(ResolveProgram, FindsTheProgramThatWindowsTerminalRuns) {
    TempDirs t;
    const auto empty = t.dir("empty");
    const auto shims = t.dir("shims", {"agent.cmd", "nt.exe", "prog.com", "-weird.bat"});
    const auto later = t.dir("later", {"agent.exe", "agent.EXE"});

    struct Case {
        Argv argv;
        std::string path;
        std::size_t position;
        std::string expect;
    };
    // Each case gives the index of the element to be replaced and the full path expected there,
    // built with '/'. Every other element must come back unchanged.
    const Case cases[] = {
        // a .cmd when no .exe/.com exists anywhere; its options pass the shim test
        {{"WT.EXE", "-W", "0", "NT", "-D", "C:\\work", "agent", "--x"}, path_of({empty, shims}), 6,
         shims + "/agent.cmd"},
        // an .exe later on PATH wins over the .cmd earlier on it
        {{"WT.EXE", "-W", "0", "NT", "-D", "C:\\work", "agent", "--x"}, path_of({empty, shims, later}), 6,
         later + "/agent.exe"},
        // a subcommand is recognised only once
        {{"wt", "nt", "nt"}, shims, 2, shims + "/nt.exe"},
        {{"wt", "--title=x", "prog"}, shims, 2, shims + "/prog.com"},
        {{"wt", "--title", "x", "prog"}, shims, 3, shims + "/prog.com"},
        {{"wt", "--", "-weird"}, shims, 2, shims + "/-weird.bat"},
        {{"C:/Program Files/WindowsApps/wt", "new-tab", "-p", "Dev", "agent.EXE", "a&b"}, later, 4,
         later + "/agent.EXE"},
    };
    for (const auto& c : cases) {
        auto out = resolve_program(c.argv, c.path, std::nullopt);
        ASSERT_TRUE(out.has_value()) << out.error();
        auto expected = c.argv;
        // In the first case, element 6, "agent", becomes shims + "/agent.cmd"; "-W 0", "NT" and
        // "-D C:\work" are wt's own and are skipped.
        expected[c.position] = c.expect;
        EXPECT_EQ(*out, expected);
    }
}

TEST(ResolveProgram, DirectoriesAndKnownExtensionsOutsideThePassesAreNotFound) {
    TempDirs t;
    const auto dir = t.dir("d", {"tool.ps1"});
    // A folder with a program's name must not count as a find; with PATHEXT .PS1 listed, tool.ps1
    // is still not found.
    fs::create_directory(fs::path(dir) / "agent.exe");  // a folder is no program
    auto out = resolve_program({"wt", "tool.ps1"}, dir, ".PS1;.EXE");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(),
              "the agent program `tool.ps1` was not found on this machine: searched 1 PATH directories with "
              "PATHEXT .PS1;.EXE");
    out = resolve_program({"wt", "agent"}, dir, std::nullopt);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(),
              "the agent program `agent` was not found on this machine: searched 1 PATH directories with "
              "PATHEXT .COM;.EXE;.BAT;.CMD");
}

// The count is of PATH folders searched: 2 for path_of({a, b}), 0 when PATH is unset. The PATHEXT
// part echoes the raw value, or the default when it is unset.
TEST(ResolveProgram, NotFoundMessages) {
    TempDirs t;
    const auto a = t.dir("a", {"agent.exe"});
    const auto b = t.dir("b");
    struct Case {
        Argv argv;
        std::optional<std::string> path, pathext;
        std::string message;
    };
    const Case cases[] = {
        {{"wt", "", "x"}, path_of({a, b}), std::nullopt,
         "the agent program `` was not found on this machine: searched 2 PATH directories with PATHEXT "
         ".COM;.EXE;.BAT;.CMD"},
        {{"wt", "agent"}, std::nullopt, std::nullopt,
         "the agent program `agent` was not found on this machine: searched 0 PATH directories with PATHEXT "
         ".COM;.EXE;.BAT;.CMD"},
        // a PATHEXT that lists neither .exe nor .com nor a shim finds nothing
        {{"wt", "Agent"}, a, " ; ;.", "the agent program `Agent` was not found on this machine: searched 1 PATH "
                                      "directories with PATHEXT  ; ;."},
    };
    for (const auto& c : cases) {
        auto out = resolve_program(c.argv, c.path, c.pathext);
        ASSERT_FALSE(out.has_value()) << c.message;
        EXPECT_EQ(out.error(), c.message);
    }
}

// Relative entries name folders beside the bridge's own working folder: never searched, nor
// counted as searched.
TEST(ResolveProgram, RelativePathEntriesAreNotSearched) {
    TempDirs t;
    const auto here = t.dir("here", {"agent.exe"});
    t.dir("here/bin", {"agent.exe"});
    const auto elsewhere = t.dir("elsewhere");
    const auto before = fs::current_path();
    fs::current_path(here);
    // The empty entry, "." and "bin" are relative, so only `elsewhere` is searched and counted,
    // and it holds nothing. The agent.exe in `here` and `here/bin` is never found.
    auto out = resolve_program({"wt", "agent"}, ":.:bin:" + elsewhere, std::nullopt);
    // Restored before the assertions, so a failing assertion cannot leave the working folder
    // changed.
    fs::current_path(before);
    ASSERT_FALSE(out.has_value()) << (*out)[1];
    EXPECT_EQ(out.error(),
              "the agent program `agent` was not found on this machine: searched 1 PATH directories with "
              "PATHEXT .COM;.EXE;.BAT;.CMD");
}

TEST(ResolveProgram, ShimArgumentsAreRefusedAfterTheProgramOnly) {
    // The first "a&b" is the value of wt's -d and comes before the program, so only the last
    // argument is refused.
    const auto refused = resolve_program({"wt", "-d", "a&b", "C:\\tools\\agent.bat", "ok", "a&b\n"}, std::nullopt,
                                         std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "`C:\\tools\\agent.bat` is a cmd.exe shim and the argument \"a&b\\n\" carries characters cmd.exe "
              "would re-interpret (['\"', '%', '^', '&', '|', '<', '>', '!', '\\r', '\\n']) \u2014 refusing rather "
              "than launching a shredded prompt");

    // absolute: not looked for, so it need not exist
    auto ok = resolve_program({"wt", "C:\\tools\\agent.bat", "ab"}, std::nullopt, std::nullopt);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, (Argv{"wt", "C:\\tools\\agent.bat", "ab"}));

    // Each character is refused alone, for a UNC path with an uppercase .CMD extension.
    for (const std::string arg : {"\"", "%PATH%", "^", "|", "<", ">", "!", "\r"})
        EXPECT_FALSE(resolve_program({"wt", "\\\\srv\\share\\x.CMD", arg}, std::nullopt, std::nullopt).has_value())
            << arg;
    // An .exe is no shim, so "a&b" passes.
    EXPECT_TRUE(resolve_program({"wt", "C:/x/agent.exe", "a&b"}, std::nullopt, std::nullopt).has_value());
}

TEST(PathextExtensions, SplitsTrimsLowercasesAndKeepsOnlyDottedPieces) {
    // " .COM " is trimmed, ".Exe" lowercased, the empty piece, "exe" with no dot and "." are
    // dropped, and ".bat" and ".BAT" both stay.
    EXPECT_EQ(pathext_extensions(" .COM ;.Exe;;exe;.;.bat;.BAT"), (Argv{".com", ".exe", ".bat", ".bat"}));
    EXPECT_EQ(pathext_extensions(""), Argv{});
}

}  // namespace
}  // namespace vantrel
