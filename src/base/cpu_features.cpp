#include "base/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

CpuFeatures ask_processor()
{
    CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
#ifdef __x86_64__
    // Every 64-bit processor has leaf 1: no need to ask for the highest first.
    __cpuid(1, eax, ebx, ecx, edx);
#else
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return features;
#endif
    features.ssse3 = (ecx & bit_SSSE3) != 0;
    features.sse41 = (ecx & bit_SSE4_1) != 0;
    features.pclmul = (ecx & bit_PCLMUL) != 0;
#endif
    return features;
}

} // namespace

const CpuFeatures& cpu_features()
{
    static const CpuFeatures features = ask_processor();
    return features;
}
