/*
 * gavo_runtime.h - the three calls of the GPU runtime that the profiler-derived fields make
 * around the profiler: start, shut down and a status's text. The runtime counts its starts;
 * each successful hsa_init is matched by exactly one hsa_shut_down.
 */
#ifndef GAVOPROFILER_GAVO_RUNTIME_H_
#define GAVOPROFILER_GAVO_RUNTIME_H_

#include <stdint.h>

#ifdef __cplusplus
#define GAVO_RUNTIME_ENUM_BASE : uint32_t
extern "C" {
#else
#define GAVO_RUNTIME_ENUM_BASE
#endif

typedef enum GAVO_RUNTIME_ENUM_BASE {
  HSA_STATUS_SUCCESS = 0x0,
  HSA_STATUS_ERROR = 0x1000,
  HSA_STATUS_ERROR_NOT_INITIALIZED = 0x100B, /* shut down without a start */
} hsa_status_t;

hsa_status_t hsa_init(void);
hsa_status_t hsa_shut_down(void);
/* A constant text for `status` in *status_string. */
hsa_status_t hsa_status_string(hsa_status_t status, const char** status_string);

#ifdef __cplusplus
}
#endif

#endif /* GAVOPROFILER_GAVO_RUNTIME_H_ */
