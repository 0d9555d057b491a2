// Run-time choice of the SSE4.1 paths of the depth filters.
#ifndef VZ_CPU_H
#define VZ_CPU_H

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when this CPU runs the *_sse41 paths; checked once. */
int vz_cpu_sse41(void);

#ifdef __cplusplus
}
#endif

#endif
