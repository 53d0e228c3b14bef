// The simulator's trace: one line per request and per register event, in
// the order they happened, appended to the file named by TARN_SIM_TRACE.
// Each line goes out in one write(2) so that lines never interleave.
// Tested by every simulated-device test, which reads the trace back.
#pragma once

#include <mutex>
#include <string_view>

namespace tarn_sim {

class Trace {
 public:
  // Opens `path` for appending; an empty path traces nothing.
  explicit Trace(const char* path);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // Appends `line` and a newline. Safe from the store-emulation signal
  // handler: no allocation, one system call.
  void line(std::string_view line);
  // printf-style convenience with a fixed-size buffer.
  [[gnu::format(printf, 2, 3)]] void linef(const char* format, ...);

 private:
  int fd_ = -1;
  std::mutex mutex_;
};

}  // namespace tarn_sim
