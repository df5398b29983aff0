/*
 * Base of the checks. The constructor runs the base set-up, which initialises HSA through
 * InitAndSetupHSA. The destructor runs the base clean-up and only logs its failures. Run, Close
 * and the display methods print labelled headers framed by "####". set_description wraps the
 * description at 76 columns. get_agent_by_gpu_index maps an index to the GPU agent at that
 * position in enumeration order.
 */
#include "kiv_modules/kiv_nulb/TestBase.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "kiv_lib/KivLogger.h"
#include "kiv_modules/kiv_nulb/base_nulb_utils.h"
#include "kiv_modules/kiv_nulb/common.h"

namespace jov {
namespace kiv {

namespace {

const char kSetupLabel[] = "TEST SETUP";
const char kRunLabel[] = "TEST EXECUTION";
const char kCloseLabel[] = "TEST CLEAN UP";
const char kResultsLabel[] = "TEST RESULTS";
const char kTitleLabel[] = "TEST NAME";
const char kDescriptionLabel[] = "TEST DESCRIPTION";
const char kLabelDelimiter[] = "####";
constexpr size_t kDescriptionWidth = 76;

void MakeHeaderStr(const char* in, std::string* out) {
  *out = std::string(kLabelDelimiter) + " " + in + " " + kLabelDelimiter;
}

std::string header(const char* label) {
  std::string out;
  MakeHeaderStr(label, &out);
  return out;
}

}  // namespace

// The qualified call runs only the base set-up, and its status is not checked here.
TestBase::TestBase(uint32_t gpu_index) : gpu_index_(gpu_index) { TestBase::SetUp(); }

// Catches everything, because a check destroyed while an exception unwinds would end the process
// if its destructor threw.
TestBase::~TestBase() {
  try {
    TestBase::Close();
  } catch (const std::exception& e) {
    KIV_LOG(0, "Clean-up of check \"" << title_ << "\" failed: " << e.what());
  } catch (...) {
    KIV_LOG(0, "Clean-up of check \"" << title_ << "\" failed");
  }
}

hsa_status_t TestBase::SetUp() {
  KIV_LOG(2, header(kSetupLabel));
  return InitAndSetupHSA(this);
}

void TestBase::Run() { KIV_LOG(2, header(kRunLabel)); }

void TestBase::Close() {
  KIV_LOG(2, header(kCloseLabel));
  CommonCleanUp(this);
}

void TestBase::DisplayResults() const { printf("\n\t%s\n", header(kResultsLabel).c_str()); }

void TestBase::DisplayTestInfo() {
  printf("%s\n", std::string(79, '#').c_str());
  printf("\n\t%s\n%s\n", header(kTitleLabel).c_str(), title_.c_str());
  if (verbosity_ != 0) {
    printf("\n\t%s\n%s\n", header(kDescriptionLabel).c_str(), description_.c_str());
  }
}

// Example: with pos at 76 and the last blank at or before 76 at column 70, that blank becomes a
// newline. line_start becomes 71 and pos becomes 146. A line with no blank throws out_of_range.
void TestBase::set_description(const std::string& d) {
  description_ = d;
  size_t line_start = 0;
  size_t pos = kDescriptionWidth;
  while (pos < description_.size()) {
    // Only a blank of the current line may break it; one before the last break would not.
    const size_t blank = description_.rfind(' ', pos);
    if (blank == std::string::npos || blank < line_start) {
      throw std::out_of_range("description has a line without a blank to break it at");
    }
    description_[blank] = '\n';
    line_start = blank + 1;
    pos = blank + kDescriptionWidth;
  }
}

// Throws instead of returning a failing status, so the return value is always success.
hsa_status_t TestBase::get_agent_by_gpu_index(uint32_t gpu_index, hsa_agent_t* agent) {
  std::vector<hsa_agent_t> gpus;
  throw_if_error(IterateAgents(IterateGPUAgents, &gpus), "Fail to iterate agents.");
  if (gpu_index >= gpus.size()) throw std::runtime_error("GPU index is too large.");
  *agent = gpus[gpu_index];
  return HSA_STATUS_SUCCESS;
}

}  // namespace kiv
}  // namespace jov
