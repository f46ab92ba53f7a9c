// The processor's vector instructions, by which the text helpers choose their fastest loops.
// Asked of the processor once, at the first call; then read by any thread. All false on a
// processor other than x86-64.
#pragma once

namespace vantrel {

struct CpuFeatures {
    bool avx2 = false;
    bool bmi = false;  // BMI1 (tzcnt, blsr)
};

const CpuFeatures& cpu_features();

}  // namespace vantrel
