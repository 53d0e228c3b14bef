// The fake SDK's scripts, written with their execute permission, and the
// test's end of their barrier. The scripts read one byte at a time from
// "go" (the shell's read does, on a pipe), so each takes exactly its line.
#include "fake_sdk.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tarn_elf_testing {
namespace {

// Plays the SDK's two tools as shell scripts and lets a test stop their metadata runs at a common
// point. A test writes the scripts, creates an SdkBarrier on a folder it names in
// FAKE_SDK_BARRIER, starts its compiles, then calls wait_for and release with the number it
// expects. The two FIFOs carry the whole exchange: one byte in "arrived" per run that got there,
// one newline in "go" per run let through.
constexpr std::string_view velc_script = R"(#!/bin/sh
{ printf 'velc'; for a in "$@"; do printf '|%s' "$a"; done; printf '\n'; } >> "$FAKE_SDK_LOG"
if [ -n "$FAKE_VELC_FAIL" ]; then exit "$FAKE_VELC_FAIL"; fi
out=""; previous=""
for a in "$@"; do if [ "$previous" = "-o" ]; then out="$a"; fi; previous="$a"; done
printf 'kernel program' > "$out"
)";

void write_script(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of this statement, so the script is flushed and no
  // longer open for writing when it is made executable and run.
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
}

}  // namespace

void write_fake_sdk(const std::filesystem::path& sdk, std::string_view metadata) {
  std::filesystem::create_directories(sdk / "bin");
  write_script(sdk / "bin" / "velc", velc_script);
  // The metadata is pasted between single quotes in the script, so it must not contain one; double
  // quotes, dollar signs and percent signs come through unchanged.
  write_script(sdk / "bin" / "vel-objdump", std::string(R"(#!/bin/sh
{ printf 'vel-objdump'; for a in "$@"; do printf '|%s' "$a"; done; printf '\n'; } >> "$FAKE_SDK_LOG"
case "$1" in
  extract) cat "$FAKE_SDK_OBJECT" ;;
  metadata)
    if [ -n "$FAKE_METADATA_FAIL" ]; then printf '{"partial'; exit "$FAKE_METADATA_FAIL"; fi
    printf '%s' ')") + std::string(metadata) + R"('
    if [ -n "$FAKE_SDK_BARRIER" ]; then
      exec 3<>"$FAKE_SDK_BARRIER/go"
      printf x > "$FAKE_SDK_BARRIER/arrived"
      read -r line <&3
    fi ;;
esac
)");
}

SdkBarrier::SdkBarrier(const std::filesystem::path& folder) : folder_(folder) {
  std::filesystem::create_directories(folder);
  if (::mkfifo((folder / "arrived").c_str(), 0600) != 0 || ::mkfifo((folder / "go").c_str(), 0600) != 0)
    throw std::runtime_error("cannot create the barrier's FIFOs in " + folder.string());
  // Being a writer as well, this descriptor keeps poll from reporting a hangup each time a script
  // closes its end.
  arrived_ = ::open((folder / "arrived").c_str(), O_RDWR | O_CLOEXEC);
  go_ = ::open((folder / "go").c_str(), O_RDWR | O_CLOEXEC);
  if (arrived_ < 0 || go_ < 0) throw std::runtime_error("cannot open the barrier's FIFOs");
}

SdkBarrier::~SdkBarrier() {
  ::close(arrived_);
  ::close(go_);
}

int SdkBarrier::wait_for(int count, int timeout_ms) {
  int arrived = 0;
  while (arrived < count) {
    pollfd ready{arrived_, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) break;
    char bytes[64];
    // Asks only for the arrivals still missing: with three bytes waiting, wait_for(2, ...) takes
    // two and leaves the third for the next call.
    const ssize_t got = ::read(arrived_, bytes, std::min<std::size_t>(sizeof bytes, count - arrived));
    if (got <= 0) break;
    arrived += static_cast<int>(got);
  }
  return arrived;
}

void SdkBarrier::release(int count) {
  const std::string lines(static_cast<std::size_t>(count), '\n');
  if (::write(go_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
    throw std::runtime_error("cannot release the barrier");
}

}  // namespace tarn_elf_testing
