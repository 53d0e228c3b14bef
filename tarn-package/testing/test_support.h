// Helpers shared by the tests of this library: a log sink that keeps every
// event, and a richly filled application that exercises every record.
#pragma once

#include <string>
#include <vector>

#include "log.h"
#include "tarn_package.h"

namespace tarn_package::testing {

struct LoggedEvent {
  tarn_log::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value as text lines show it
};

// Installs itself as the process sink (every level) and uninstalls on
// destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LoggedEvent> events;
  std::vector<std::string> messages() const;
};

// Every list filled, every number distinct, valid as a whole.
Application rich_application();

}  // namespace tarn_package::testing
