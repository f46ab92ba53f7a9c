/*
 * Feature detection for cpu_features, run a single time through a function-local static.
 */
#include "text/cpu_features.h"

namespace vantrel {

namespace {

CpuFeatures detected_features() {
    CpuFeatures features;
#if defined(__x86_64__)
    // Only x86-64 builds ask the processor; elsewhere avx2 keeps its false default.
    features.avx2 = __builtin_cpu_supports("avx2");
#endif
    return features;
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detected_features();
    return features;
}

}  // namespace vantrel
