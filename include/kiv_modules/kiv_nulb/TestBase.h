// The base of every diagnostics check: the GPU index, the two result texts the entry points
// copy into the caller's record, a description, and one runtime reference held from
// construction to destruction. No lock: a check object is used by one thread at a time.
#ifndef KIV_MODULES_KIV_NULB_TESTBASE_H_
#define KIV_MODULES_KIV_NULB_TESTBASE_H_

#include <cstdint>
#include <string>

#include "kiv_modules/kiv_nulb/KivNulbBase.h"

namespace jov {
namespace kiv {

class TestBase : public KivNulbBase {
 public:
  enum VerboseLevel { VERBOSE_MIN = 0, VERBOSE_STANDARD = 1, VERBOSE_PROGRESS = 2 };

  // Takes a runtime reference; throws (holding none) when the runtime cannot be initialised.
  explicit TestBase(uint32_t gpu_index);
  // Releases what the check holds and its runtime reference; lets no exception escape.
  ~TestBase() override;

  // The constructor already ran it; a later call takes no further runtime reference.
  virtual hsa_status_t SetUp();
  virtual void Run();
  virtual void Close();
  virtual void DisplayResults() const;
  virtual void DisplayTestInfo();

  const std::string& description() const { return description_; }
  // Stores d wrapped at 76 columns; throws std::out_of_range when a line has no blank to break.
  void set_description(const std::string& d);
  const std::string& get_gpu_info() const { return gpu_info_; }
  const std::string& get_per_gpu_info() const { return per_gpu_info_; }
  // The GPU agent at position gpu_index of the runtime's enumeration order; throws when there
  // is none. This assumes that the service numbers its GPUs in the order the runtime lists
  // their agents.
  hsa_status_t get_agent_by_gpu_index(uint32_t gpu_index, hsa_agent_t* agent);

 protected:
  uint32_t gpu_index_;
  std::string gpu_info_;
  std::string per_gpu_info_;
  std::string description_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_MODULES_KIV_NULB_TESTBASE_H_
