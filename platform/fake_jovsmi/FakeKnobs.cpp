// Parsing of the fake library's KIV_FAKE_ variables. Every variable is checked before any is
// applied, so that a typing mistake in one knob cannot leave a scenario running half set up.
#include "FakeKnobs.h"

#include <cstring>
#include <functional>
#include <vector>

#include "fake_values.h"

namespace kiv_fake {

namespace {

// The prefix that selects which environment entries read_fake_knobs examines. sizeof less one is
// its length without the terminating zero, which is what strncmp compares.
constexpr const char kPrefix[] = "KIV_FAKE_";

// The names KIV_FAKE_FAIL and KIV_FAKE_UNFILLED may use, searched linearly by is_fake_function. A
// name must match exactly, case included, the function name that FAKE_CALL passes as __func__.
const char* const kFunctions[] = {
    "jovsmi_init",
    "jovsmi_shut_down",
    "jovsmi_get_socket_handles",
    "jovsmi_get_processor_handles",
    "jovsmi_get_processor_type",
    "jovsmi_get_gpu_accelerator_partition_profile",
    "jovsmi_get_gpu_accelerator_partition_profile_config",
    "jovsmi_get_gpu_qef_info",
    "jovsmi_get_gpu_asic_info",
    "jovsmi_get_clk_freq",
    "jovsmi_get_clock_info",
    "jovsmi_get_temp_metric",
    "jovsmi_get_power_info",
    "jovsmi_get_energy_count",
    "jovsmi_get_pcie_info",
    "jovsmi_get_gpu_activity",
    "jovsmi_get_gpu_memory_usage",
    "jovsmi_get_gpu_memory_total",
    "jovsmi_get_utilization_count",
    "jovsmi_get_gpu_vram_info",
    "jovsmi_get_gpu_busy_percent",
    "jovsmi_get_gpu_bad_page_info",
    "jovsmi_get_gpu_bad_page_threshold",
    "jovsmi_gpu_torv_error_status",
    "jovsmi_gpu_validate_ras_eeprom",
    "jovsmi_get_violation_status",
    "jovsmi_get_gpu_metrics_info",
    "jovsmi_get_gpu_pci_throughput",
    "jovsmi_get_gpu_ecc_status",
    "jovsmi_get_gpu_ecc_count",
    "jovsmi_get_gpu_cper_entries",
    "jovsmi_get_qfids_from_cper",
    "jovsmi_gpu_counter_group_supported",
    "jovsmi_get_gpu_available_counters",
    "jovsmi_gpu_create_counter",
    "jovsmi_gpu_control_counter",
    "jovsmi_gpu_read_counter",
    "jovsmi_gpu_destroy_counter",
    "jovsmi_topo_get_numa_node_number",
    "jovsmi_topo_get_link_weight",
    "jovsmi_get_minmax_bandwidth_between_processors",
    "jovsmi_topo_get_link_type",
    "jovsmi_is_P2P_accessible",
    "jovsmi_get_gpu_torv_link_status",
};

// Pairs a status's spelled-out name with its value, so parse_status can accept a knob in either
// form.
struct NamedStatus {
  const char* name;
  jovsmi_status_t status;
};

// The names parse_status accepts, compared whole and case-sensitively. Any other status must be
// given as a decimal number.
const NamedStatus kStatuses[] = {
    {"JOVSMI_STATUS_SUCCESS", JOVSMI_STATUS_SUCCESS},
    {"JOVSMI_STATUS_INVAL", JOVSMI_STATUS_INVAL},
    {"JOVSMI_STATUS_NOT_SUPPORTED", JOVSMI_STATUS_NOT_SUPPORTED},
    {"JOVSMI_STATUS_API_FAILED", JOVSMI_STATUS_API_FAILED},
    {"JOVSMI_STATUS_NO_PERM", JOVSMI_STATUS_NO_PERM},
    {"JOVSMI_STATUS_FILE_ERROR", JOVSMI_STATUS_FILE_ERROR},
    {"JOVSMI_STATUS_OUT_OF_RESOURCES", JOVSMI_STATUS_OUT_OF_RESOURCES},
    {"JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS", JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS},
    {"JOVSMI_STATUS_INIT_ERROR", JOVSMI_STATUS_INIT_ERROR},
    {"JOVSMI_STATUS_NOT_FOUND", JOVSMI_STATUS_NOT_FOUND},
    {"JOVSMI_STATUS_MORE_DATA", JOVSMI_STATUS_MORE_DATA},
    {"JOVSMI_STATUS_NO_DATA", JOVSMI_STATUS_NO_DATA},
    {"JOVSMI_STATUS_UNEXPECTED_DATA", JOVSMI_STATUS_UNEXPECTED_DATA},
    {"JOVSMI_STATUS_CORRUPTED_EEPROM", JOVSMI_STATUS_CORRUPTED_EEPROM},
    {"JOVSMI_STATUS_UNKNOWN_ERROR", JOVSMI_STATUS_UNKNOWN_ERROR},
};

// A plain decimal number from 0 to max: digits only, no sign, no spaces, no overflow.
bool parse_decimal(const std::string& text, uint64_t max, uint64_t* out) {
  // An empty value is refused rather than read as 0.
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // value <= (max - digit) / 10 is exactly the condition for value * 10 + digit to stay within
    // max, so the test refuses before anything can exceed it. With max 128, "128" passes at 12 <=
    // 12, but "129" fails at 12 > 11. The first test keeps max - digit from wrapping when a digit
    // exceeds max.
    if (digit > max || value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Accepts a status by its full name or as a plain decimal number. On refusal *out is left
// unchanged.
bool parse_status(const std::string& text, jovsmi_status_t* out) {
  for (const NamedStatus& s : kStatuses) {
    if (text == s.name) {
      *out = s.status;
      return true;
    }
  }
  uint64_t number = 0;
  // A name is tried first. Otherwise any decimal that fits 32 bits is taken, so statuses without a
  // listed name can still be forced.
  if (!parse_decimal(text, 0xFFFFFFFFu, &number)) return false;
  *out = static_cast<jovsmi_status_t>(number);
  return true;
}

// Parsed values before they are combined; the clock list and its holes meet only at the end.
struct Parsed {
  FakeKnobs knobs;
  // Set only by an accepted KIV_FAKE_GFXCLKS. While it is empty, the defaults that read_fake_knobs
  // fills in stay.
  std::optional<std::array<uint16_t, JOVSMI_MAX_NUM_GFX_CLKS>> gfxclks;
  // How many leading clocks become holes. It is applied after the list, so the holes overwrite
  // whichever clocks are in force.
  uint32_t gfxclk_holes = 0;
};

// Parses one knob's value into *p; returns the reason for refusing it, empty when accepted.
using KnobParser = std::function<std::string(const std::string& value, Parsed* p)>;

// Returns an empty reason on success. parse_decimal writes *out only on success, so on failure
// *out keeps whatever the caller initialised it to.
std::string decimal_knob(const std::string& value, uint64_t max, uint64_t* out) {
  if (parse_decimal(value, max, out)) return std::string();
  return "expected a decimal number from 0 to " + std::to_string(max);
}

struct Knob {
  const char* name;
  KnobParser parse;
};

// Built on the first call as a function-local static, which the language initialises once even
// when first calls run concurrently. read_fake_knobs searches it linearly by exact name.
const std::vector<Knob>& knob_table() {
  static const std::vector<Knob> table = {
      {"KIV_FAKE_GPUS",
       [](const std::string& v, Parsed* p) {
         uint64_t n = 0;
         std::string why = decimal_knob(v, kMaxFakeGpus, &n);
         // Stored even when refused, with n then still 0. A refusal makes read_fake_knobs discard
         // the whole Parsed, so the value is never installed.
         p->knobs.gpus = static_cast<uint32_t>(n);
         return why;
       }},
      {"KIV_FAKE_PARTITIONS",
       [](const std::string& v, Parsed* p) {
         uint64_t n = 0;
         // Zero partitions is refused here, unlike zero GPUs, so the divisions by knobs.partitions
         // in the library never see 0.
         if (!parse_decimal(v, JOVSMI_MAX_NUM_XCP, &n) || n == 0) {
           return "expected a decimal number from 1 to " + std::to_string(JOVSMI_MAX_NUM_XCP);
         }
         p->knobs.partitions = static_cast<uint32_t>(n);
         return std::string();
       }},
      {"KIV_FAKE_FAIL",
       [](const std::string& v, Parsed* p) {
         // The first '=' splits the value. Anything after it, further '=' included, goes to
         // parse_status, which refuses it unless it is a listed name or a decimal.
         const size_t eq = v.find('=');
         if (eq == std::string::npos) {
           return std::string("expected a library function name, '=', then a status");
         }
         const std::string function = v.substr(0, eq);
         if (!is_fake_function(function)) {
           return "\"" + function + "\" is not a function of the library";
         }
         // The status is written into *p only after the function name has passed is_fake_function,
         // and the name itself is stored last.
         if (!parse_status(v.substr(eq + 1), &p->knobs.fail_status)) {
           return "\"" + v.substr(eq + 1) +
                  "\" is neither a JOVSMI_STATUS_ name nor a decimal number up to 4294967295";
         }
         p->knobs.fail_function = function;
         return std::string();
       }},
      {"KIV_FAKE_UNFILLED",
       [](const std::string& v, Parsed* p) {
         // Not compared with KIV_FAKE_FAIL here. read_fake_knobs compares the two once every
         // variable is parsed, so the order of the variables does not matter.
         if (!is_fake_function(v)) return "\"" + v + "\" is not a function of the library";
         p->knobs.unfilled_function = v;
         return std::string();
       }},
      {"KIV_FAKE_LONG_STRINGS",
       [](const std::string& v, Parsed* p) {
         // Only the exact texts "0" and "1" are accepted, so "true" and " 1" are refused.
         if (v != "0" && v != "1") return std::string("expected 0 or 1");
         p->knobs.long_strings = v == "1";
         return std::string();
       }},
      {"KIV_FAKE_GFXCLKS",
       [](const std::string& v, Parsed* p) {
         std::array<uint16_t, JOVSMI_MAX_NUM_GFX_CLKS> clocks{};
         size_t start = 0;
         // Exactly clocks.size() numbers are required. Every number but the last must be followed
         // by a comma, and the last must not be. So a list one number short is refused at the
         // first number with no comma after it, and a trailing comma is refused at the last
         // number.
         for (size_t i = 0; i < clocks.size(); ++i) {
           const size_t comma = v.find(',', start);
           const bool last = i + 1 == clocks.size();
           if (last != (comma == std::string::npos)) {
             return "expected " + std::to_string(clocks.size()) +
                    " decimal numbers up to 65535 separated by commas";
           }
           uint64_t mhz = 0;
           // The last part runs to the end of the text. Empty parts, as in "1,,2", are refused by
           // parse_decimal.
           const std::string part = v.substr(start, last ? std::string::npos : comma - start);
           if (!parse_decimal(part, 0xFFFF, &mhz)) {
             return "\"" + part + "\" is not a decimal number up to 65535";
           }
           clocks[i] = static_cast<uint16_t>(mhz);
           // After the last number, comma is npos and start wraps, but the loop ends before start
           // is read again.
           start = comma + 1;
         }
         // The optional is set only once every number has passed.
         p->gfxclks = clocks;
         return std::string();
       }},
      {"KIV_FAKE_GFXCLK_HOLES",
       [](const std::string& v, Parsed* p) {
         uint64_t n = 0;
         // The whole list may be holes; 0 means none.
         std::string why = decimal_knob(v, JOVSMI_MAX_NUM_GFX_CLKS, &n);
         p->gfxclk_holes = static_cast<uint32_t>(n);
         return why;
       }},
      {"KIV_FAKE_CPER_COUNT",
       [](const std::string& v, Parsed* p) {
         uint64_t n = 0;
         std::string why = decimal_knob(v, 65535, &n);
         p->knobs.cper_count = static_cast<uint32_t>(n);
         return why;
       }},
      {"KIV_FAKE_CPER_QFID",
       [](const std::string& v, Parsed* p) {
         uint64_t n = 0;
         std::string why = decimal_knob(v, UINT64_MAX, &n);
         // Only an accepted value engages the optional. Without the variable it stays empty, which
         // the library writes as a record carrying no fault identifier.
         if (why.empty()) p->knobs.cper_qfid = n;
         return why;
       }},
      {"KIV_FAKE_CPER_LENGTH",
       [](const std::string& v, Parsed* p) {
         uint64_t n = 0;
         std::string why = decimal_knob(v, UINT32_MAX, &n);
         // Any 32-bit length is accepted here, including lengths shorter than a header, which
         // jovsmi_get_qfids_from_cper then refuses to read.
         if (why.empty()) p->knobs.cper_length = static_cast<uint32_t>(n);
         return why;
       }},
      {"KIV_FAKE_CPER_BYTES",
       [](const std::string& v, Parsed* p) {
         uint64_t n = 0;
         std::string why = decimal_knob(v, UINT64_MAX, &n);
         // An empty optional means the record data returned is never cut short.
         if (why.empty()) p->knobs.cper_bytes = n;
         return why;
       }},
  };
  return table;
}

}  // namespace

// Exact, case-sensitive comparison against each entry of kFunctions.
bool is_fake_function(const std::string& name) {
  for (const char* f : kFunctions) {
    if (name == f) return true;
  }
  return false;
}

bool read_fake_knobs(char* const* environment, FakeKnobs* knobs, std::string* errors) {
  Parsed parsed;
  // Every clock gets the table's default before any knob is read. An accepted KIV_FAKE_GFXCLKS
  // replaces all of them only at the end.
  parsed.knobs.gfxclks.fill(static_cast<uint16_t>(fake_values::Gpu0::GFX_CLK_MHZ));
  bool ok = true;
  // A null environment, or one without KIV_FAKE_ entries, yields the defaults and true.
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    // Entries are parsed in environment order. If one name appears twice and both values are
    // accepted, the later value wins.
    if (std::strncmp(*entry, kPrefix, sizeof(kPrefix) - 1) != 0) continue;
    const std::string text(*entry);
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    // An entry with no '=' gets an empty value, which every knob's parser refuses.
    const std::string value = eq == std::string::npos ? std::string() : text.substr(eq + 1);
    // Kept when no table entry matches, so an unknown KIV_FAKE_ name is refused like a malformed
    // value.
    std::string why = "not a variable of this library (misspelt?)";
    for (const Knob& knob : knob_table()) {
      if (name == knob.name) {
        why = knob.parse(value, &parsed);
        break;
      }
    }
    // Parsing continues after a refusal, so every bad variable gets its own line in *errors.
    if (!why.empty()) {
      ok = false;
      errors->append("kiv_fake_jovsmi: refusing " + name + "=\"" + value + "\": " + why + "\n");
    }
  }
  // The clash between the two function knobs is checked only when every variable passed on its
  // own, so it is reported only once the individual errors are gone. An empty fail_function never
  // clashes.
  if (ok && !parsed.knobs.fail_function.empty() &&
      parsed.knobs.fail_function == parsed.knobs.unfilled_function) {
    ok = false;
    errors->append("kiv_fake_jovsmi: refusing KIV_FAKE_FAIL and KIV_FAKE_UNFILLED: both name " +
                   parsed.knobs.fail_function + "\n");
  }
  if (!ok) return false;

  // The list is applied first, then the holes. With KIV_FAKE_GFXCLK_HOLES=2, the first two entries
  // become 0xFFFF whichever list, given or default, is in force.
  if (parsed.gfxclks) parsed.knobs.gfxclks = *parsed.gfxclks;
  for (uint32_t i = 0; i < parsed.gfxclk_holes; ++i) parsed.knobs.gfxclks[i] = 0xFFFF;
  *knobs = parsed.knobs;
  return true;
}

}  // namespace kiv_fake
