// Reading what the process-wide logger wrote (it writes to std::cout), for the check programs.
// Each line is "LEVEL file:line text"; the helpers look at the level name and the text only.
#ifndef CHECKS_LOG_CAPTURE_H_
#define CHECKS_LOG_CAPTURE_H_

#include <iostream>
#include <sstream>
#include <string>

// Whether `out` holds a line of the level whose name is `level_name` ("ERROR", "WARN", ...) and
// whose text contains `text`.
inline bool logged_at(const std::string& out, const char* level_name, const std::string& text) {
  const std::string header = std::string(level_name) + " ";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(header, 0) == 0 && line.find(text) != std::string::npos) return true;
  }
  return false;
}

inline bool logged_at_level0(const std::string& out, const std::string& text) {
  return logged_at(out, "ERROR", text);
}

// Captures what the logger writes while it lives and passes it on to the program's output when
// it ends, so a failing case still shows its log.
class LogCapture {
 public:
  LogCapture() : old_(std::cout.rdbuf(out_.rdbuf())) {}
  ~LogCapture() {
    std::cout.rdbuf(old_);
    std::cout << out_.str() << std::flush;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // How many lines have exactly `text` after their header.
  int lines_ending(const std::string& text) const {
    const std::string log = out_.str();
    const std::string needle = text + '\n';
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      if (at > 0 && log[at - 1] == ' ') ++n;
    }
    return n;
  }
  bool has_line(const std::string& text) const { return lines_ending(text) > 0; }
  // Whether a line of the level named `level_name` contains `text`.
  bool has_at(const char* level_name, const std::string& text) const {
    return logged_at(out_.str(), level_name, text);
  }
  // The first line of the level named `level_name` that contains `text`, or empty.
  std::string line_at(const char* level_name, const std::string& text) const {
    const std::string header = std::string(level_name) + " ";
    std::istringstream lines(out_.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(header, 0) == 0 && line.find(text) != std::string::npos) return line;
    }
    return std::string();
  }
  // How many lines of the level named `level_name` contain `text`.
  int count_at(const char* level_name, const std::string& text) const {
    const std::string header = std::string(level_name) + " ";
    std::istringstream lines(out_.str());
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(header, 0) == 0 && line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::ostringstream out_;
  std::streambuf* old_;
};

#endif  // CHECKS_LOG_CAPTURE_H_
