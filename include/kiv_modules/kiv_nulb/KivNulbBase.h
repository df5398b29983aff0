// The HSA context of one diagnostics check: agents, pools, queue, code object and kernel,
// dispatch packet template, profile, title, verbosity and a timer set. No lock: a check object
// is used by one thread at a time.
#ifndef KIV_MODULES_KIV_NULB_KIVNULBBASE_H_
#define KIV_MODULES_KIV_NULB_KIVNULBBASE_H_

#include <hsa/hsa.h>
#include <hsa/hsa_ext_jov.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kiv_lib/KivPerfTimer.h"

namespace jov {
namespace kiv {

class KivNulbBase {
 public:
  KivNulbBase();
  virtual ~KivNulbBase();
  KivNulbBase(const KivNulbBase&) = delete;
  KivNulbBase& operator=(const KivNulbBase&) = delete;

  void set_gpu_device1(hsa_agent_t agent) { gpu_device1_ = agent; }
  hsa_agent_t* gpu_device1() { return &gpu_device1_; }
  void set_cpu_device(hsa_agent_t agent) { cpu_device_ = agent; }
  hsa_agent_t* cpu_device() { return &cpu_device_; }
  void set_kernel_file_name(const char* name) { kernel_file_name_ = name; }
  const std::string& kernel_file_name() const { return kernel_file_name_; }
  void set_kernel_name(const std::string& name) { kernel_name_ = name; }
  const std::string& kernel_name() const { return kernel_name_; }
  void set_agent_name(const std::string& name) { agent_name_ = name; }
  const std::string& get_agent_name() const { return agent_name_; }
  void set_kernel_object(uint64_t object) { kernel_object_ = object; }
  uint64_t kernel_object() const { return kernel_object_; }
  void set_profile(hsa_profile_t profile) { profile_ = profile; }
  hsa_profile_t profile() const { return profile_; }
  void set_private_segment_size(uint32_t size) { private_segment_size_ = size; }
  uint32_t private_segment_size() const { return private_segment_size_; }
  void set_group_segment_size(uint32_t size) { group_segment_size_ = size; }
  uint32_t group_segment_size() const { return group_segment_size_; }
  void set_group_size(uint32_t size) { group_size_ = size; }
  uint32_t group_size() const { return group_size_; }
  void set_main_queue(hsa_queue_t* queue) { main_queue_ = queue; }
  hsa_queue_t* main_queue() const { return main_queue_; }
  hsa_kernel_dispatch_packet_t& aql() { return aql_; }
  void set_num_iteration(int n) { num_iteration_ = static_cast<uint64_t>(n); }
  uint32_t num_iteration() const { return static_cast<uint32_t>(num_iteration_); }
  hsa_jov_memory_pool_t& device_pool() { return device_pool_; }
  hsa_jov_memory_pool_t& cpu_pool() { return cpu_pool_; }
  hsa_jov_memory_pool_t& kern_arg_pool() { return kern_arg_pool_; }
  void set_kernarg_size(uint32_t size) { kernarg_size_ = size; }
  uint32_t kernarg_size() const { return kernarg_size_; }
  void set_kernarg_align(uint32_t align) { kernarg_align_ = align; }
  uint32_t kernarg_align() const { return kernarg_align_; }
  void set_kernarg_buffer(void* buffer) { kernarg_buffer_ = buffer; }
  void* kernarg_buffer() const { return kernarg_buffer_; }
  hsa_code_object_reader_t& code_obj_rdr() { return code_obj_rdr_; }
  hsa_executable_t& executable() { return executable_; }
  void set_requires_profile(int32_t profile) { requires_profile_ = profile; }
  int32_t requires_profile() const { return requires_profile_; }
  // The value HSA_ENABLE_INTERRUPT had before the set-up changed it; empty when it was unset.
  std::optional<std::string>& orig_hsa_enable_interrupt() { return orig_hsa_enable_interrupt_; }
  void set_enable_interrupt(bool enable) { enable_interrupt_ = enable; }
  // Whether the set-up changed HSA_ENABLE_INTERRUPT, so that the clean-up gives it back.
  void set_interrupt_env_set(bool set) { interrupt_env_set_ = set; }
  bool interrupt_env_set() const { return interrupt_env_set_; }
  bool enable_interrupt() const { return enable_interrupt_; }
  // Whether the object holds its runtime reference (taken once by the set-up, given back by
  // the clean-up).
  void set_runtime_held(bool held) { runtime_held_ = held; }
  bool runtime_held() const { return runtime_held_; }
  void set_title(const std::string& title) { title_ = title; }
  const std::string& title() const { return title_; }
  KivPerfTimer* hsa_timer() { return &hsa_timer_; }
  void set_verbosity(uint32_t verbosity) { verbosity_ = verbosity; }
  uint32_t verbosity() const { return verbosity_; }
  void set_monitor_verbosity(uint32_t verbosity) { monitor_verbosity_ = verbosity; }
  uint32_t monitor_verbosity() const { return monitor_verbosity_; }

 protected:
  uint64_t num_iteration_;
  hsa_queue_t* main_queue_;  // owned: the clean-up destroys it
  hsa_agent_t gpu_device1_;
  hsa_agent_t cpu_device_;
  hsa_jov_memory_pool_t device_pool_;
  hsa_jov_memory_pool_t cpu_pool_;
  hsa_jov_memory_pool_t kern_arg_pool_;
  uint64_t kernel_object_;
  std::string kernel_file_name_;
  std::string kernel_name_;
  std::string agent_name_;
  hsa_kernel_dispatch_packet_t aql_;
  uint32_t group_segment_size_;
  uint32_t kernarg_size_;
  uint32_t kernarg_align_;
  void* kernarg_buffer_;  // owned: the clean-up frees it
  hsa_code_object_reader_t code_obj_rdr_;
  hsa_executable_t executable_;
  hsa_profile_t profile_;
  uint32_t group_size_;
  uint32_t private_segment_size_;
  int32_t requires_profile_;  // -1: any profile
  std::optional<std::string> orig_hsa_enable_interrupt_;
  bool enable_interrupt_;
  std::string title_;
  uint32_t verbosity_;
  uint32_t monitor_verbosity_;
  KivPerfTimer hsa_timer_;
  bool interrupt_env_set_ = false;
  bool runtime_held_ = false;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_MODULES_KIV_NULB_KIVNULBBASE_H_
