/*
 * gavoprofiler.h - C interface of the vendor's profiler library, as far as the profiler-derived
 * fields use it: the agent and counter records that the counter sampler hands out, and the
 * library's initialisation query. The runtime calls made around the profiler (start, shut-down,
 * status texts) are the HSA runtime's own, declared in hsa/hsa.h; nothing here repeats them.
 *
 * Records are plain values: an agent's name is held in the record itself, so a copy of an agent
 * list never points into the storage of whoever produced it.
 */
#ifndef GAVOPROFILER_GAVOPROFILER_H_
#define GAVOPROFILER_GAVOPROFILER_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GAVOPROFILER_AGENT_NAME_SIZE 64 /* bytes of an agent's name, terminator included */

/* Opaque handle of one profiler agent (one GPU or partition as the profiler sees it). */
typedef struct gavoprofiler_agent_id_t {
  uint64_t handle;
} gavoprofiler_agent_id_t;

/* One agent as the profiler lists it. */
typedef struct gavoprofiler_agent_v0_t {
  gavoprofiler_agent_id_t id;
  char name[GAVOPROFILER_AGENT_NAME_SIZE]; /* instruction-set name, terminated */
  uint32_t simd_per_cu;                    /* SIMD units per compute unit */
  uint32_t location_id;                    /* bus location */
  uint64_t gpu_id;                         /* the kernel driver's identifier of the device */
} gavoprofiler_agent_v0_t;

/* One sampled value of one instance of a counter. */
typedef struct gavoprofiler_counter_record_t {
  double counter_value;
} gavoprofiler_counter_record_t;

/* Whether the library is initialised: returns 0 when the query worked, and then *status is 1
 * for an initialised library. */
int gavoprofiler_is_initialized(int* status);

#ifdef __cplusplus
}
#endif

#endif /* GAVOPROFILER_GAVOPROFILER_H_ */
