// The knobs of the fake system-management library: the KIV_FAKE_ environment variables,
// parsed all at once into one plain record. No state and no lock; safe from any thread.
#ifndef KIV_FAKE_JOVSMI_FAKEKNOBS_H_
#define KIV_FAKE_JOVSMI_FAKEKNOBS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "jovsmi/jovsmi.h"

namespace kiv_fake {

constexpr uint32_t kMaxFakeGpus = 128;

struct FakeKnobs {
  uint32_t gpus = 1;        // sockets listed, one GPU each
  uint32_t partitions = 1;  // processors per socket, all GPUs
  std::string fail_function;  // returns fail_status and does nothing else; empty: none
  jovsmi_status_t fail_status = JOVSMI_STATUS_SUCCESS;
  std::string unfilled_function;  // returns success and writes nothing; empty: none
  bool long_strings = false;      // market_name and asic_serial fill their buffers, unterminated
  std::array<uint16_t, JOVSMI_MAX_NUM_GFX_CLKS> gfxclks{};  // megahertz, holes already applied
  uint32_t cper_count = 0;                  // error records there are
  std::optional<uint64_t> cper_qfid;        // the one fault identifier of every record
  std::optional<uint32_t> cper_length;      // record length each header claims
  std::optional<uint64_t> cper_bytes;       // at most this many bytes of record data returned
};

// Reads every variable of `environment` (a null-terminated array of "NAME=value" texts) whose
// name begins "KIV_FAKE_". When all of them are well formed, fills *knobs and returns true.
// Otherwise leaves *knobs as it was, appends one line per refused variable (an unknown name
// included) to *errors and returns false: a knob is never half applied.
bool read_fake_knobs(char* const* environment, FakeKnobs* knobs, std::string* errors);

// Whether `name` is a function of the library that KIV_FAKE_FAIL and KIV_FAKE_UNFILLED may name.
bool is_fake_function(const std::string& name);

}  // namespace kiv_fake

#endif  // KIV_FAKE_JOVSMI_FAKEKNOBS_H_
