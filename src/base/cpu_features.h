#pragma once

// What this x86 processor offers the tool's faster paths; everything false
// on other processors. Asked once, when first needed: the compiler's own
// feature check would link a constructor that runs a dozen CPUID leaves in
// every run, and in a virtual machine each one traps to the host for
// microseconds.
struct CpuFeatures {
    bool ssse3 = false;
    bool sse41 = false;
    bool pclmul = false;
};

const CpuFeatures& cpu_features();
