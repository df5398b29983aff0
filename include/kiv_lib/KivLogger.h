// The process-wide logger. One line per message, written whole under mutex_; write_line and
// should_log are safe from any thread. mutex_ is always the last lock a thread takes.
#ifndef KIV_LIB_KIVLOGGER_H_
#define KIV_LIB_KIVLOGGER_H_

#include <cstdint>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace jov {
namespace kiv {

class __attribute__((visibility("default"))) KivLogger {
 public:
  // Provided by the bootstrap library, which also chooses the starting level.
  explicit KivLogger(std::ostream& os);

  // One instance per process, shared with every loaded library that uses this accessor.
  static KivLogger& getLogger() {
    static KivLogger logger(std::cout);
    return logger;
  }

  bool should_log(uint32_t severity) const { return severity <= level_; }

  // Provided by the bootstrap library: the text that starts every line.
  std::string get_log_header(uint32_t level, const char* file, int line);

  void write_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    *os_ << line;
    os_->flush();
  }

 private:
  std::ostream* os_;
  uint32_t level_;
  std::mutex mutex_;
};

}  // namespace kiv
}  // namespace jov

// Logs `expr` (a stream expression) at `level` through `logger`; nothing is formatted when the
// level is not written.
#define KIV_LOG_TO(logger, level, expr)                                                   \
  do {                                                                                    \
    ::jov::kiv::KivLogger& kiv_logger_ = (logger);                                        \
    const uint32_t kiv_level_ = static_cast<uint32_t>(level);                             \
    if (kiv_logger_.should_log(kiv_level_)) {                                             \
      std::ostringstream kiv_line_;                                                       \
      kiv_line_ << kiv_logger_.get_log_header(kiv_level_, __FILE__, __LINE__) << expr     \
                << '\n';                                                                  \
      kiv_logger_.write_line(kiv_line_.str());                                            \
    }                                                                                     \
  } while (0)

#define KIV_LOG(level, expr) KIV_LOG_TO(::jov::kiv::KivLogger::getLogger(), level, expr)

#endif  // KIV_LIB_KIVLOGGER_H_
