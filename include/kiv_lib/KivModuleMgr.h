// The module manager: loads the service's modules and hands them out. It lies outside this
// system; the watch table only asks it for the telemetry module. Its operations must be safe from
// any thread and take no lock of the watch table's.
#ifndef KIV_LIB_KIVMODULEMGR_H_
#define KIV_LIB_KIVMODULEMGR_H_

#include <memory>

#include "kiv/kiv.h"
#include "kiv_lib/KivTelemetry.h"

namespace jov {
namespace kiv {

class KivModuleMgr {
 public:
  virtual kiv_status_t load_modules() = 0;
  virtual kiv_status_t unload_modules() = 0;
  // Empty when no telemetry module is loaded.
  virtual KivTelemetryPtr get_telemetry_module() = 0;
  virtual ~KivModuleMgr() {}
};

using KivModuleMgrPtr = std::shared_ptr<KivModuleMgr>;

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVMODULEMGR_H_
