"""Cases for check_unity_names: each writes two or three small source files into a folder of a
scratch src/ and says which names the check must report (none when the files may live together).
Run with pytest; ctest runs it as unity_names.cases."""
import pathlib
import subprocess
import sys

import pytest

CHECK = pathlib.Path(__file__).resolve().parent / "check_unity_names"

CASES = {
    "a helper with the same signature in two files": (
        {"text/a.cpp": "namespace vantrel { namespace {\nbool has_avx2() { return true; }\n} }",
         "text/b.cpp": "namespace vantrel {\nnamespace {\n\nbool has_avx2() {\n    return false;\n}\n}  // namespace\n}"},
        ["has_avx2"]),
    "a helper with other parameters, which would quietly overload": (
        {"text/a.cpp": "namespace {\nint parse(const char* p) { return *p; }\n}",
         "text/b.cpp": "namespace {\n[[nodiscard]] int parse(std::string_view text,\n          int base = 10) { return 0; }\n}"},
        ["parse"]),
    "static functions and variables, const and constexpr ones at namespace scope": (
        {"log/a.cpp": "static std::mutex guard;\nstatic void flush(int) {}\nnamespace vantrel {\n"
                      "constexpr std::size_t LIMIT = 4;\nconst char* const NAME = \"a\";\n}",
         "log/b.cpp": "namespace vantrel {\nstatic std::mutex guard;\nstatic void flush() {}\n"
                      "constexpr auto LIMIT = std::size_t{8};\nconst char* const NAME{\"b\"};\n}"},
        ["LIMIT", "NAME", "flush", "guard"]),
    "types, plain enumerators, templates and variables with brace initialisers": (
        {"http/a.cpp": "namespace {\nstruct Phase { int step; };\nenum Level { LOW, HIGH };\n"
                       "template <class T, int N = 2>\nT twice(T v) { return v * N; }\n"
                       "std::atomic<int> counter{0};\n}",
         "http/b.cpp": "namespace vantrel { namespace {\nenum class Phase : int { Head, Body };\n"
                       "enum { HIGH = 3, OTHER };\ntemplate <typename U>\nconstexpr U twice(U u) { return u + u; }\n"
                       "auto counter = [] { return 1; };\n} }"},
        ["HIGH", "Phase", "counter", "twice"]),
    "an alias that stands for another type": (
        {"pg/a.cpp": "namespace {\nusing Clock = std::chrono::steady_clock;\n}",
         "pg/b.cpp": "namespace vantrel {\nusing Clock = std::chrono::system_clock;\n}"},
        ["Clock"]),
    "a test class made twice by the same suite and name": (
        {"json/a_test.cpp": "namespace {\nTEST(Reader, Nests) { EXPECT_TRUE(true); }\n}",
         "json/b_test.cpp": "namespace vantrel {\nTEST(Reader, Nests) {\n}\n}"},
        ["Reader_Nests_Test"]),
    "names that never meet or are not file-local": (
        {
            # the same alias with one meaning; named-namespace functions (one definition rule, not
            # a batch's); members defined out of their class; a pointer to const (not const);
            # locals, parameters and members of bodies; names in comments and strings
            "grants/a.cpp": "namespace fs = std::filesystem;\nnamespace vantrel {\nusing Clock = std::chrono::steady_clock;\n"
                            "const char* prefix = \"x\";\nint shared(int);\nvoid Store::save() { int tmp = 0; }\nstruct Store::Impl {};\n"
                            "const std::string& label() { static std::string text; return text; }\n"
                            "// static void commented() {}\nconst char* q = \"namespace { void quoted() {} }\";\n}",
            "grants/b.cpp": "namespace fs = std::filesystem;\nnamespace vantrel {\nusing Clock = std::chrono::steady_clock;\n"
                            "const char* prefix = \"y\";\nint shared(int x) { return x; }\nvoid Ledger::save() { int tmp = 1; }\n"
                            "struct Store;\nclass Store::Rows : public Base {};\nvoid run() { struct Local { int tmp; }; auto f = [](int text) { return text; }; }\n"
                            "static_assert(sizeof(int) == 4);\nextern \"C\" void entry();\n"
                            "void commented() {}\nvoid quoted() {}\n}",
            # a test file, and implementations for other builds, beside a program file
            "grants/a_test.cpp": "namespace {\nvoid helper() {}\nconstexpr int LIMIT = 1;\n}",
            "grants/c.cpp": "namespace {\nvoid helper() {}\nconstexpr int LIMIT = 2;\n}",
            "grants/store-posix.cpp": "namespace {\nint last_error() { return errno; }\n}",
            "grants/store-win32.cpp": "namespace {\nint last_error() { return GetLastError(); }\n}",
            "grants/store-gtk.cpp": "namespace {\nvoid helper() {}\n}",
        },
        []),
}


@pytest.mark.parametrize("files, clashes", CASES.values(), ids=CASES.keys())
def test_reports_exactly_the_shared_file_local_names(tmp_path, files, clashes):
    for relative, text in files.items():
        path = tmp_path / "src" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text + "\n")
    run = subprocess.run([sys.executable, str(CHECK), str(tmp_path)], capture_output=True, text=True)
    reported = sorted({line.split("'")[1] for line in run.stdout.splitlines() if line.startswith("src/")})
    assert reported == clashes, run.stdout
    assert run.returncode == (1 if clashes else 0), run.stdout + run.stderr

