// The fake SDK's scripts, written with their execute permission.
#include "fake_sdk.h"

#include <fstream>
#include <string>

namespace tarn_elf_testing {
namespace {

// Writes two shell scripts in place of the SDK's compiler and object tool. Each script logs its
// arguments first, so runs that are told to fail are logged too. Environment variables are read
// when a script runs, but the metadata text is fixed when it is written.
constexpr std::string_view velc_script = R"(#!/bin/sh
{ printf 'velc'; for a in "$@"; do printf '|%s' "$a"; done; printf '\n'; } >> "$FAKE_SDK_LOG"
if [ -n "$FAKE_VELC_FAIL" ]; then exit "$FAKE_VELC_FAIL"; fi
out=""; previous=""
for a in "$@"; do if [ "$previous" = "-o" ]; then out="$a"; fi; previous="$a"; done
printf 'kernel program' > "$out"
)";

void write_script(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of this statement, so the text is complete before the
  // file becomes executable.
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
}

}  // namespace

void write_fake_sdk(const std::filesystem::path& sdk, std::string_view metadata) {
  std::filesystem::create_directories(sdk / "bin");
  write_script(sdk / "bin" / "velc", velc_script);
  // The metadata lands inside single quotes in the script, so it must contain none itself.
  write_script(sdk / "bin" / "vel-objdump", std::string(R"(#!/bin/sh
{ printf 'vel-objdump'; for a in "$@"; do printf '|%s' "$a"; done; printf '\n'; } >> "$FAKE_SDK_LOG"
case "$1" in
  extract) cat "$FAKE_SDK_OBJECT" ;;
  metadata)
    if [ -n "$FAKE_METADATA_FAIL" ]; then printf '{"partial'; exit "$FAKE_METADATA_FAIL"; fi
    printf '%s' ')") + std::string(metadata) + R"(' ;;
esac
)");
}

}  // namespace tarn_elf_testing
