// The service's exception: a status code and a description. Immutable once thrown; no lock.
#ifndef KIV_LIB_KIVEXCEPTION_H_
#define KIV_LIB_KIVEXCEPTION_H_

#include <exception>
#include <string>
#include <utility>

#include "kiv/kiv.h"

namespace jov {
namespace kiv {

// Every member is inline, so the type information is emitted weak with default visibility and
// the exception is one type across the program and the libraries it loads.
class __attribute__((visibility("default"))) KivException : public std::exception {
 public:
  KivException(kiv_status_t err, std::string desc) : err_(err), desc_(std::move(desc)) {}
  ~KivException() override {}
  const char* what() const noexcept override { return desc_.c_str(); }
  kiv_status_t error_code() const { return err_; }

 private:
  kiv_status_t err_;
  std::string desc_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVEXCEPTION_H_
