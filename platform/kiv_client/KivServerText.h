// Text that a server sent, made fit for one log line. Stateless; safe from any thread.
#ifndef KIV_CLIENT_KIVSERVERTEXT_H_
#define KIV_CLIENT_KIVSERVERTEXT_H_

#include <string>

namespace jov {
namespace kiv {

// The text without its control characters, so that a server can neither end the line and forge
// the next one nor steer the terminal that shows the log.
inline std::string printable(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) kept.push_back(c);
  }
  return kept;
}

}  // namespace kiv
}  // namespace jov

#endif  // KIV_CLIENT_KIVSERVERTEXT_H_
