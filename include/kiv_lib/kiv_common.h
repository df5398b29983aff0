// Types and helpers shared by the components. Plain values; no state, no lock.
#ifndef KIV_LIB_KIV_COMMON_H_
#define KIV_LIB_KIV_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

#include "kiv/kiv.h"

// A (GPU or entity index, field) pair: the key of per-field state. Orders by GPU index first.
struct KivFieldKey {
  uint32_t gpu_index;
  kiv_field_t field_id;

  bool operator<(const KivFieldKey& other) const {
    return std::tie(gpu_index, field_id) < std::tie(other.gpu_index, other.field_id);
  }
  bool operator==(const KivFieldKey& other) const {
    return gpu_index == other.gpu_index && field_id == other.field_id;
  }
};

// A (GPU group id, field group id) pair: the key of one watch.
typedef std::pair<uint32_t, uint32_t> KivFieldGroupKey;

// Current readings of counter fields by (GPU, field): what a job start, stop or query passes on to
// the cache manager's job statistics. An absent entry counts as not read.
typedef std::map<KivFieldKey, uint64_t> kiv_gpu_gauges_t;

// Bootstrap library: copies at most size - 1 characters of src and always terminates dest.
// A size of 0 writes nothing; a null src gives an empty text.
void strncpy_with_null(char* dest, const char* src, size_t size);

#endif  // KIV_LIB_KIV_COMMON_H_
