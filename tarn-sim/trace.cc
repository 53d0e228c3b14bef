// The simulator's trace file: whole lines, one write each (see trace.h).
#include "trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "real_calls.h"

namespace tarn_sim {

// Appends each line, newline included, with a single write to a file opened in append mode;
// without a path the descriptor stays -1 and both line functions return at once.
Trace::Trace(const char* path) {
  if (path && *path) fd_ = real::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

Trace::~Trace() {
  if (fd_ >= 0) real::close(fd_);
}

void Trace::line(std::string_view text) {
  if (fd_ < 0) return;
  char buffer[1024];
  // One byte is kept for the newline, so text is cut at 1023 bytes.
  std::size_t length = text.size() < sizeof buffer - 1 ? text.size() : sizeof buffer - 1;
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\n';
  std::lock_guard lock(mutex_);
  ssize_t ignored = ::write(fd_, buffer, length + 1);
  (void)ignored;
}

void Trace::linef(const char* format, ...) {
  if (fd_ < 0) return;
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return;
  // vsnprintf returns the length the full text needs, so a result of 3000 is clamped to 1023.
  line(std::string_view(buffer, static_cast<std::size_t>(length) < sizeof buffer ? length : sizeof buffer - 1));
}

}  // namespace tarn_sim
