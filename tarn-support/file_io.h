// Whole-file reads and writes that report the operating system's errno, so
// each caller can wrap it in its own error kind and context.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

namespace tarn_support {

// The complete contents of `path`, or the errno of the failing open/read.
std::expected<std::vector<std::uint8_t>, int> read_file_bytes(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` whole; the errno on failure.
std::expected<void, int> write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tarn_support
