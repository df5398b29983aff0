// Checks of the device access layer: status mapping, logger, exception.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_lib/KivException.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/impl/Smi2KivError.h"

using jov::kiv::KivException;
using jov::kiv::KivLogger;
using jov::kiv::Smi2KivError;

namespace {

// ---- status mapping -------------------------------------------------------------------------

struct StatusRow {
  uint32_t smi;
  kiv_status_t kiv;
};

TEST(StatusMapping, MapsEveryLibraryStatus) {
  const StatusRow rows[] = {
      {JOVSMI_STATUS_SUCCESS, KIV_ST_OK},
      {JOVSMI_STATUS_INVAL, KIV_ST_BAD_PARAMETER},
      {JOVSMI_STATUS_NOT_SUPPORTED, KIV_ST_NOT_SUPPORTED},
      {JOVSMI_STATUS_NO_PERM, KIV_ST_PERM_ERROR},
      {JOVSMI_STATUS_FILE_ERROR, KIV_ST_FILE_ERROR},
      {JOVSMI_STATUS_OUT_OF_RESOURCES, KIV_ST_INSUFF_RESOURCES},
      {JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, KIV_ST_UNKNOWN_ERROR},
      {JOVSMI_STATUS_NOT_FOUND, KIV_ST_NOT_FOUND},
      {JOVSMI_STATUS_MORE_DATA, KIV_ST_UNKNOWN_ERROR},
      {JOVSMI_STATUS_NO_DATA, KIV_ST_NO_DATA},
      {JOVSMI_STATUS_UNEXPECTED_DATA, KIV_ST_UNKNOWN_ERROR},
      {JOVSMI_STATUS_CORRUPTED_EEPROM, KIV_ST_CORRUPTED_EEPROM},
      {57, KIV_ST_UNKNOWN_ERROR},
      {1000, KIV_ST_UNKNOWN_ERROR},
      {0xFFFFFFFFu, KIV_ST_UNKNOWN_ERROR},
  };
  for (const StatusRow& row : rows) {
    EXPECT_EQ(Smi2KivError(static_cast<jovsmi_status_t>(row.smi)), row.kiv) << "library status " << row.smi;
  }
}

TEST(StatusMapping, NoLibraryStatusBecomesSmiError) {
  for (uint32_t s = 0; s <= 60; ++s) {
    EXPECT_NE(Smi2KivError(static_cast<jovsmi_status_t>(s)), KIV_ST_SMI_ERROR) << "library status " << s;
  }
}

// ---- logger -----------------------------------------------------------------------------------

// A logger of its own, on a string stream, constructed at the level given.
class LoggerAt {
 public:
  explicit LoggerAt(const char* level) {
    const char* old = std::getenv("KIV_LOG_LEVEL");
    if (old != nullptr) saved_ = old, had_ = true;
    setenv("KIV_LOG_LEVEL", level, 1);
    logger_.reset(new KivLogger(out_));
    if (had_) {
      setenv("KIV_LOG_LEVEL", saved_.c_str(), 1);
    } else {
      unsetenv("KIV_LOG_LEVEL");
    }
  }
  KivLogger& logger() { return *logger_; }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::unique_ptr<KivLogger> logger_;
  std::string saved_;
  bool had_ = false;
};

int g_formatted = 0;
int formatted() { return ++g_formatted; }

TEST(Logger, LevelGatesFormattingAndWriting) {
  struct Row {
    const char* level;
    bool writes[3];
  };
  const Row rows[] = {{"0", {true, false, false}}, {"1", {true, true, false}}, {"2", {true, true, true}}};
  for (const Row& row : rows) {
    LoggerAt at(row.level);
    for (uint32_t severity = 0; severity < 3; ++severity) {
      g_formatted = 0;
      KIV_LOG_TO(at.logger(), severity, "severity " << severity << " call " << formatted());
      EXPECT_EQ(g_formatted, row.writes[severity] ? 1 : 0)
          << "level " << row.level << ", severity " << severity << ": formatted when not written";
      EXPECT_EQ(at.text().find("severity " + std::to_string(severity)) != std::string::npos,
                row.writes[severity])
          << "level " << row.level << ", severity " << severity;
    }
  }
}

TEST(Logger, LineIsHeaderTextAndOneNewline) {
  LoggerAt at("0");
  const int line = __LINE__ + 1;
  KIV_LOG_TO(at.logger(), 0, "value " << 42);
  const std::string expected =
      at.logger().get_log_header(0, __FILE__, line) + "value 42\n";
  EXPECT_EQ(at.text(), expected);
  EXPECT_NE(expected.find("check_gpu_table.cpp:" + std::to_string(line)), std::string::npos);
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  LoggerAt at("0");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&at, t] {
      const std::string body(50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) KIV_LOG_TO(at.logger(), 0, body << '|' << i);
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(at.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    ASSERT_GE(bar, 50u) << line;
    const std::string body = line.substr(bar - 50, 50);
    EXPECT_EQ(body, std::string(50, body[0])) << "interleaved line: " << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, OneProcessWideInstance) {
  EXPECT_EQ(&KivLogger::getLogger(), &KivLogger::getLogger());
}

// ---- exception --------------------------------------------------------------------------------

TEST(Exception, CarriesStatusAndDescription) {
  try {
    throw KivException(KIV_ST_FAIL_LOAD_MODULE, "JOV SMI failed to initialize");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "JOV SMI failed to initialize");
    const auto* kiv = dynamic_cast<const KivException*>(&e);
    ASSERT_NE(kiv, nullptr);
    EXPECT_EQ(kiv->error_code(), KIV_ST_FAIL_LOAD_MODULE);
  }
}

}  // namespace
