// The processor's vector instructions, by which the text helpers choose their fastest loops.
// Asked of the processor once, at the first call; then read by any thread. All false on a
// processor other than x86-64.
#pragma once

namespace vantrel {

struct CpuFeatures {
    bool avx2 = false;
};

const CpuFeatures& cpu_features();

// Which loop a text helper runs: the widest vector unit the processor has, or a narrower one,
// which tests hold against the widest. A unit the processor lacks gives the next narrower one.
enum class VectorUnit { Best, Sse2, Scalar };

}  // namespace vantrel
