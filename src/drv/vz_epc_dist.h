/*
 * Path of the EPC four-DCS distance kernels: scalar or SSE4.1 (equal to the
 * bit), picked per kernel by the CPU check and by which is faster.
 */
#ifndef VZ_EPC_DIST_H
#define VZ_EPC_DIST_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0: by the CPU check and the measured choice; 1 scalar; 2 SSE4.1 where the
 * CPU has it (tests and benchmarks). */
void epc_dist_force_path(int path);

#ifdef __cplusplus
}
#endif

#endif
