/*
 * Reports, computed once per process, whether the running CPU supports SSE4.1.
 */
#include "algo/vz_cpu.h"

int vz_cpu_sse41(void)
{
    static const int has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.1") ? 1 : 0;
    }();
    return has;
}
