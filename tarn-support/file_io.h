// Whole-file reads that report the operating system's errno, so each caller
// can wrap it in its own error kind and context. Output files are written
// through FileReplacement (file_replacement.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

namespace tarn_support {

// The complete contents of `path`, or the errno of the failing open/read.
std::expected<std::vector<std::uint8_t>, int> read_file_bytes(const std::filesystem::path& path);
// The rest of the open file `fd` (read to its end; `fd` stays open).
std::expected<std::vector<std::uint8_t>, int> read_descriptor_bytes(int fd);

}  // namespace tarn_support
