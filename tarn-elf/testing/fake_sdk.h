// A fake SDK for tests of the kernel toolchain: SDK/bin/velc and
// SDK/bin/vel-objdump as shell scripts, steered by environment variables.
//
// Both append one line per run to $FAKE_SDK_LOG: the tool's name, then each
// argument after a '|' ("velc|--target|tarn21|-O2|..."). velc exits with
// $FAKE_VELC_FAIL when that is set, else writes "kernel program" to the path
// after its "-o". "vel-objdump extract" prints the file $FAKE_SDK_OBJECT
// names; "vel-objdump metadata" prints the metadata text given here, or,
// when $FAKE_METADATA_FAIL is set, a cut-off start of it and exits with
// that status (0 too: a tool that claims success).
//
// With $FAKE_SDK_BARRIER naming a folder that holds two FIFOs, "arrived"
// and "go", the metadata step, once it has written the metadata, writes one
// byte to "arrived" and waits for one line on "go": a test that holds both
// open can let a number of compiles reach the end of their builds and then
// release them together (SdkBarrier).
#pragma once

#include <filesystem>
#include <string_view>

namespace tarn_elf_testing {

// Creates SDK/bin with both scripts, executable by their owner.
void write_fake_sdk(const std::filesystem::path& sdk, std::string_view metadata);

// The test's side of $FAKE_SDK_BARRIER: creates the FIFOs in `folder` and
// holds them open (read and write, so that neither side's open waits).
class SdkBarrier {
 public:
  explicit SdkBarrier(const std::filesystem::path& folder);
  ~SdkBarrier();
  SdkBarrier(const SdkBarrier&) = delete;
  SdkBarrier& operator=(const SdkBarrier&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // Waits until `count` metadata steps have arrived, or `timeout_ms` passed
  // without a new one (a test's guard against a compile that never comes);
  // returns how many arrived.
  int wait_for(int count, int timeout_ms);
  // Lets `count` waiting steps go on.
  void release(int count);

 private:
  std::filesystem::path folder_;
  int arrived_ = -1;
  int go_ = -1;
};

}  // namespace tarn_elf_testing
