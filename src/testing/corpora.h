// The published conformance corpora some tests read: data the checkout does not hold, found
// beside it (VANTREL_CORPORA_DIR). Where one is absent its test skips, except under CI (CI=true),
// where the absence fails the run: a run that silently skipped them would read as complete.
// Tests only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace vantrel::testing {

inline bool corpora_required() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

}  // namespace vantrel::testing

// Ends the test unless the corpus file or folder exists: a skip, or a failure under CI.
#define REQUIRE_CORPUS(path, what)                                                                  \
    do {                                                                                            \
        if (!std::filesystem::exists(path)) {                                                       \
            if (::vantrel::testing::corpora_required()) FAIL() << what << " not found at " << (path); \
            GTEST_SKIP() << what << " not found at " << (path);                                     \
        }                                                                                           \
    } while (0)
