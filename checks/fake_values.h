// The readings that the outside fake system-management library (libkiv_fake_jovsmi) gives
// GPU 0, in the library's own units. The fake library reports them and check_field_values
// compares what the metric fetcher makes of them, so one table binds both. Constants only.
#ifndef KIV_CHECKS_FAKE_VALUES_H_
#define KIV_CHECKS_FAKE_VALUES_H_

#include <cstdint>

namespace fake_values {

struct Gpu0 {
  static constexpr int64_t TEMP_EDGE_C = 30;
  static constexpr int64_t TEMP_HOTSPOT_C = 40;
  static constexpr int64_t TEMP_MEM_C = 50;
  static constexpr int64_t VOLTAGE_MV = 800;
  static constexpr int64_t SOCKET_POWER_W = 100;
  static constexpr int64_t GFX_ACTIVITY_PCT = 11;
  static constexpr int64_t UMC_ACTIVITY_PCT = 61;
  static constexpr int64_t VCN_ACTIVITY_PCT = 87;
  static constexpr int64_t GFX_CLK_MHZ = 1000;
  static constexpr int64_t MEM_CLK_MHZ = 900;
  static constexpr int64_t SOC_CLK_MHZ = 150;
  static constexpr int64_t VRAM_USED_GIB = 1;
  static constexpr int64_t VRAM_TOTAL_GIB = 64;
  static constexpr int64_t PCIE_BANDWIDTH_MBPS = 1100;
  static constexpr int64_t PCI_SENT_BYTES = 1500;
  static constexpr int64_t PCI_RECEIVED_BYTES = 2000;
  static constexpr int64_t ECC_UMC_CORRECTABLE = 3;
  static constexpr int64_t PCIE_SPEED_MTS = 16000;
  static constexpr int64_t PCIE_MAX_SPEED_MTS = 32000;
  static constexpr int64_t PCIE_REPLAYS = 6;
  static constexpr int64_t PCIE_REPLAY_ROLLOVERS = 2;
  // Retired pages: the first reserved, the others pending.
  static constexpr int64_t RETIRED_PAGES = 3;
  static constexpr int64_t RETIRED_PAGE_LIMIT = 512;

  // Event counters: a started counter of event type t reads EVENT_COUNT_BASE + t events
  // over EVENT_RUNNING_NS nanoseconds of running time, so a wrong event type shows in the
  // count; a counter that was never started reads 0 over 0 ns.
  static constexpr int64_t EVENT_COUNT_BASE = 1000;
  static constexpr int64_t EVENT_RUNNING_NS = 2000000000;
  // Counters the library can run at once per GPU and event group.
  static constexpr int64_t EVENT_COUNTERS_PER_GROUP = 4;
};

}  // namespace fake_values

#endif  // KIV_CHECKS_FAKE_VALUES_H_
