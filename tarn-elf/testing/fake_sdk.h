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
#pragma once

#include <filesystem>
#include <string_view>

namespace tarn_elf_testing {

// Creates SDK/bin with both scripts, executable by their owner.
void write_fake_sdk(const std::filesystem::path& sdk, std::string_view metadata);

}  // namespace tarn_elf_testing
