// Stand-in for the system-management library on a machine without a GPU: the session opens
// and closes, the socket list is empty, and every query of a device answers that it is not
// supported. A check program that defines a function itself replaces this one, which is why
// the stand-in is a shared library. It keeps no state, so every call is thread-safe.
#include <jovsmi/jovsmi.h>

namespace {

// JOVSMI_STATUS_INVAL when any required pointer is null, else JOVSMI_STATUS_NOT_SUPPORTED.
template <typename... Ptrs>
jovsmi_status_t unsupported(const Ptrs*... required) {
  // A right fold over the pointers with false as its seed; it stops at the first null one. For
  // unsupported(sent, received, max_pkt_sz) with only received null, the result is true and the
  // call gets INVAL.
  const bool any_null = ((required == nullptr) || ... || false);
  // Pointers are checked first, so a null output is reported as INVAL and never as NOT_SUPPORTED;
  // in neither case is anything written through them.
  return any_null ? JOVSMI_STATUS_INVAL : JOVSMI_STATUS_NOT_SUPPORTED;
}

}  // namespace

extern "C" {

// ---- Session and discovery ----------------------------------------------------------------

jovsmi_status_t jovsmi_init(uint64_t /*init_flags*/) { return JOVSMI_STATUS_SUCCESS; }

// Nothing is held between calls, so this succeeds even without a prior init, or when called twice.
jovsmi_status_t jovsmi_shut_down(void) { return JOVSMI_STATUS_SUCCESS; }

// socket_handles is never read or written, so it may be null, and an array the caller passes in
// keeps its contents.
jovsmi_status_t jovsmi_get_socket_handles(uint32_t* socket_count,
                                          jovsmi_socket_handle* /*socket_handles*/) {
  // Only the count is required, and it is the only value written.
  if (socket_count == nullptr) return JOVSMI_STATUS_INVAL;
  *socket_count = 0;
  // A count of 0 means a caller that sizes its handle array from it allocates nothing and never
  // asks for processors by a real socket.
  return JOVSMI_STATUS_SUCCESS;
}

// No socket exists, so no handle names one.
jovsmi_status_t jovsmi_get_processor_handles(jovsmi_socket_handle /*socket_handle*/,
                                             uint32_t* processor_count,
                                             jovsmi_processor_handle* /*processor_handles*/) {
  // processor_handles is left out of the check, so a count-only call with a null array still gets
  // NOT_SUPPORTED; *processor_count is not written, unlike the socket count.
  return unsupported(processor_count);
}

jovsmi_status_t jovsmi_get_processor_type(jovsmi_processor_handle /*processor_handle*/,
                                          jovsmi_processor_type_t* processor_type) {
  // *processor_type keeps whatever the caller put there.
  return unsupported(processor_type);
}

// ---- Partitions ---------------------------------------------------------------------------

jovsmi_status_t jovsmi_get_gpu_accelerator_partition_profile(
    jovsmi_processor_handle /*processor_handle*/, jovsmi_accelerator_partition_profile_t* profile,
    uint32_t* partition_id) {
  // Both outputs are required: a null profile or a null partition_id gives INVAL.
  return unsupported(profile, partition_id);
}

jovsmi_status_t jovsmi_get_gpu_accelerator_partition_profile_config(
    jovsmi_processor_handle /*processor_handle*/,
    jovsmi_accelerator_partition_profile_config_t* profile_config) {
  return unsupported(profile_config);
}

jovsmi_status_t jovsmi_get_gpu_qef_info(jovsmi_processor_handle /*processor_handle*/,
                                        jovsmi_qef_info_t* info) {
  return unsupported(info);
}

// ---- Device readings ----------------------------------------------------------------------

jovsmi_status_t jovsmi_get_gpu_asic_info(jovsmi_processor_handle /*processor_handle*/,
                                         jovsmi_asic_info_t* info) {
  return unsupported(info);
}

jovsmi_status_t jovsmi_get_clk_freq(jovsmi_processor_handle /*processor_handle*/,
                                    jovsmi_clk_type_t /*clk_type*/,
                                    jovsmi_frequencies_t* frequencies) {
  // clk_type is ignored, so every clock domain gets the same answer.
  return unsupported(frequencies);
}

jovsmi_status_t jovsmi_get_clock_info(jovsmi_processor_handle /*processor_handle*/,
                                      jovsmi_clk_type_t /*clk_type*/, jovsmi_clk_info_t* info) {
  return unsupported(info);
}

jovsmi_status_t jovsmi_get_temp_metric(jovsmi_processor_handle /*processor_handle*/,
                                       jovsmi_temperature_type_t /*sensor_type*/,
                                       jovsmi_temperature_metric_t /*metric*/,
                                       int64_t* temperature) {
  // Sensor type and metric are both ignored; *temperature is left as the caller set it, not
  // zeroed.
  return unsupported(temperature);
}

jovsmi_status_t jovsmi_get_power_info(jovsmi_processor_handle /*processor_handle*/,
                                      jovsmi_power_info_t* info) {
  return unsupported(info);
}

jovsmi_status_t jovsmi_get_energy_count(jovsmi_processor_handle /*processor_handle*/,
                                        uint64_t* energy_accumulator, float* counter_resolution,
                                        uint64_t* timestamp) {
  // All three outputs are required; a null counter_resolution alone is enough for INVAL.
  return unsupported(energy_accumulator, counter_resolution, timestamp);
}

jovsmi_status_t jovsmi_get_pcie_info(jovsmi_processor_handle /*processor_handle*/,
                                     jovsmi_pcie_info_t* info) {
  return unsupported(info);
}

jovsmi_status_t jovsmi_get_gpu_activity(jovsmi_processor_handle /*processor_handle*/,
                                        jovsmi_engine_usage_t* info) {
  return unsupported(info);
}

jovsmi_status_t jovsmi_get_gpu_memory_usage(jovsmi_processor_handle /*processor_handle*/,
                                            jovsmi_memory_type_t /*mem_type*/, uint64_t* used) {
  return unsupported(used);
}

jovsmi_status_t jovsmi_get_gpu_memory_total(jovsmi_processor_handle /*processor_handle*/,
                                            jovsmi_memory_type_t /*mem_type*/, uint64_t* total) {
  return unsupported(total);
}

jovsmi_status_t jovsmi_get_utilization_count(jovsmi_processor_handle /*processor_handle*/,
                                             jovsmi_utilization_counter_t* utilization_counters,
                                             uint32_t /*count*/, uint64_t* timestamp) {
  // count is not checked, so a zero count with non-null pointers still gets NOT_SUPPORTED; both
  // the array and the timestamp must be non-null.
  return unsupported(utilization_counters, timestamp);
}

jovsmi_status_t jovsmi_get_gpu_vram_info(jovsmi_processor_handle /*processor_handle*/,
                                         jovsmi_vram_info_t* info) {
  return unsupported(info);
}

jovsmi_status_t jovsmi_get_gpu_busy_percent(jovsmi_processor_handle /*processor_handle*/,
                                            uint32_t* gpu_busy_percent) {
  return unsupported(gpu_busy_percent);
}

// The records array may be null: that asks for the count only.
jovsmi_status_t jovsmi_get_gpu_bad_page_info(jovsmi_processor_handle /*processor_handle*/,
                                             uint32_t* num_pages,
                                             jovsmi_retired_page_record_t* /*records*/) {
  // *num_pages is not set to 0, so the caller must not read it as an empty count.
  return unsupported(num_pages);
}

jovsmi_status_t jovsmi_get_gpu_bad_page_threshold(jovsmi_processor_handle /*processor_handle*/,
                                                  uint32_t* threshold) {
  return unsupported(threshold);
}

jovsmi_status_t jovsmi_gpu_torv_error_status(jovsmi_processor_handle /*processor_handle*/,
                                             jovsmi_torv_err_status_t* error_status) {
  return unsupported(error_status);
}

jovsmi_status_t jovsmi_gpu_validate_ras_eeprom(jovsmi_processor_handle /*processor_handle*/) {
  // There is no pointer to check, so the answer is NOT_SUPPORTED for every handle.
  return JOVSMI_STATUS_NOT_SUPPORTED;
}

jovsmi_status_t jovsmi_get_violation_status(jovsmi_processor_handle /*processor_handle*/,
                                            jovsmi_violation_status_t* info) {
  return unsupported(info);
}

jovsmi_status_t jovsmi_get_gpu_metrics_info(jovsmi_processor_handle /*processor_handle*/,
                                            jovsmi_gpu_metrics_t* metrics) {
  return unsupported(metrics);
}

jovsmi_status_t jovsmi_get_gpu_pci_throughput(jovsmi_processor_handle /*processor_handle*/,
                                              uint64_t* sent, uint64_t* received,
                                              uint64_t* max_pkt_sz) {
  // Each of the three counters must be non-null.
  return unsupported(sent, received, max_pkt_sz);
}

// ---- Error counts and error records -------------------------------------------------------

jovsmi_status_t jovsmi_get_gpu_ecc_status(jovsmi_processor_handle /*processor_handle*/,
                                          jovsmi_gpu_block_t /*block*/,
                                          jovsmi_ras_err_state_t* state) {
  return unsupported(state);
}

jovsmi_status_t jovsmi_get_gpu_ecc_count(jovsmi_processor_handle /*processor_handle*/,
                                         jovsmi_gpu_block_t /*block*/, jovsmi_error_count_t* ec) {
  return unsupported(ec);
}

jovsmi_status_t jovsmi_get_gpu_cper_entries(jovsmi_processor_handle /*processor_handle*/,
                                            uint32_t /*severity_mask*/, char* cper_data,
                                            uint64_t* buf_size, jovsmi_cper_hdr_t** cper_hdrs,
                                            uint64_t* entry_count, uint64_t* cursor) {
  // All five pointers are required, cper_data and the cursor among them; severity_mask is ignored,
  // so no mask turns INVAL or NOT_SUPPORTED into success.
  return unsupported(cper_data, buf_size, cper_hdrs, entry_count, cursor);
}

jovsmi_status_t jovsmi_get_qfids_from_cper(jovsmi_cper_hdr_t* cper_hdr, uint64_t /*buf_size*/,
                                           uint64_t* qfids, uint32_t* qfid_count) {
  // Here the header passed in is checked too, along with both outputs; buf_size is a value and is
  // not checked, so 0 is accepted.
  return unsupported(cper_hdr, qfids, qfid_count);
}

// ---- Event counters -----------------------------------------------------------------------

jovsmi_status_t jovsmi_gpu_counter_group_supported(jovsmi_processor_handle /*processor_handle*/,
                                                   jovsmi_event_group_t /*group*/) {
  // Every group of every handle is reported unsupported.
  return JOVSMI_STATUS_NOT_SUPPORTED;
}

jovsmi_status_t jovsmi_get_gpu_available_counters(jovsmi_processor_handle /*processor_handle*/,
                                                  jovsmi_event_group_t /*group*/,
                                                  uint32_t* available) {
  return unsupported(available);
}

jovsmi_status_t jovsmi_gpu_create_counter(jovsmi_processor_handle /*processor_handle*/,
                                          jovsmi_event_type_t /*type*/,
                                          jovsmi_event_handle_t* evnt_handle) {
  // *evnt_handle is not written, so it holds no handle that read or destroy could use.
  return unsupported(evnt_handle);
}

// cmd_args is optional.
jovsmi_status_t jovsmi_gpu_control_counter(jovsmi_event_handle_t /*evt_handle*/,
                                           jovsmi_counter_command_t /*cmd*/, void* /*cmd_args*/) {
  // cmd_args is not checked, so a null one still gets NOT_SUPPORTED rather than INVAL.
  return JOVSMI_STATUS_NOT_SUPPORTED;
}

jovsmi_status_t jovsmi_gpu_read_counter(jovsmi_event_handle_t /*evt_handle*/,
                                        jovsmi_counter_value_t* value) {
  return unsupported(value);
}

jovsmi_status_t jovsmi_gpu_destroy_counter(jovsmi_event_handle_t /*evt_handle*/) {
  // Any handle, created or not, gets NOT_SUPPORTED.
  return JOVSMI_STATUS_NOT_SUPPORTED;
}

// ---- Topology and links -------------------------------------------------------------------

jovsmi_status_t jovsmi_topo_get_numa_node_number(jovsmi_processor_handle /*processor_handle*/,
                                                 uint32_t* numa_node) {
  return unsupported(numa_node);
}

jovsmi_status_t jovsmi_topo_get_link_weight(jovsmi_processor_handle /*processor_handle_src*/,
                                            jovsmi_processor_handle /*processor_handle_dst*/,
                                            uint64_t* weight) {
  // Source and destination are both ignored, even when they name the same processor.
  return unsupported(weight);
}

jovsmi_status_t jovsmi_get_minmax_bandwidth_between_processors(
    jovsmi_processor_handle /*processor_handle_src*/,
    jovsmi_processor_handle /*processor_handle_dst*/, uint64_t* min_bandwidth,
    uint64_t* max_bandwidth) {
  return unsupported(min_bandwidth, max_bandwidth);
}

jovsmi_status_t jovsmi_topo_get_link_type(jovsmi_processor_handle /*processor_handle_src*/,
                                          jovsmi_processor_handle /*processor_handle_dst*/,
                                          uint64_t* hops, jovsmi_link_type_t* type) {
  // hops and type must both be non-null.
  return unsupported(hops, type);
}

jovsmi_status_t jovsmi_is_P2P_accessible(jovsmi_processor_handle /*processor_handle_src*/,
                                         jovsmi_processor_handle /*processor_handle_dst*/,
                                         bool* accessible) {
  // *accessible is left unwritten rather than set to false.
  return unsupported(accessible);
}

jovsmi_status_t jovsmi_get_gpu_torv_link_status(jovsmi_processor_handle /*processor_handle*/,
                                                jovsmi_torv_link_status_t* link_status) {
  return unsupported(link_status);
}

}  // extern "C"
