// DocumentOutput: a FileReplacement, or standard output through a buffer of
// 1 MiB that is written out with write(2) whenever it fills; pieces of
// 64 KiB or more go straight out (after what the buffer holds).
#include "document_output.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "utf8.h"

namespace tarn_stack {
namespace {

constexpr std::size_t buffer_capacity = std::size_t{1} << 20;
// Pieces this large are written as they come, not copied into the buffer.
constexpr std::size_t direct_write = std::size_t{64} << 10;

// All of `text` to descriptor 1, resuming after interruptions and partial
// writes.
std::expected<void, int> write_standard_output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

bool is_standard_output(const Path& path) { return path.native() == "-"; }

std::string output_name(const Path& path) {
  return is_standard_output(path) ? "standard output" : tarn_support::lossy_utf8(path.native());
}

std::expected<DocumentOutput, int> DocumentOutput::open(const Path& path, tarn_support::Caching caching) {
  if (is_standard_output(path)) {
    // A reader that went away is a write error to report, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing printed through stdio may come after the document's bytes.
    std::fflush(stdout);
    return DocumentOutput(std::nullopt);
  }
  auto file = tarn_support::FileReplacement::create(path, caching);
  if (!file) return std::unexpected(file.error());
  return DocumentOutput(std::move(*file));
}

std::expected<void, int> DocumentOutput::write(std::string_view text) {
  if (file_) return file_->write(text);
  if (text.size() < direct_write && buffer_.size() + text.size() <= buffer_capacity) {
    if (buffer_.capacity() < buffer_capacity) buffer_.reserve(buffer_capacity);
    buffer_.append(text);
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (text.size() >= direct_write) return write_standard_output(text);
  buffer_.append(text);
  return {};
}

std::expected<void, int> DocumentOutput::flush() {
  auto written = write_standard_output(buffer_);
  buffer_.clear();
  return written;
}

std::expected<void, int> DocumentOutput::commit() {
  if (file_) return file_->commit();
  return flush();
}

}  // namespace tarn_stack
