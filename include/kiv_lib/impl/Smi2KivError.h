// Maps a system-management library status to the service's status. Pure; safe from any thread.
#ifndef KIV_LIB_IMPL_SMI2KIVERROR_H_
#define KIV_LIB_IMPL_SMI2KIVERROR_H_

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"

namespace jov {
namespace kiv {

kiv_status_t Smi2KivError(jovsmi_status_t status);

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_SMI2KIVERROR_H_
