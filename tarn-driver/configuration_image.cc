// Reading a device configuration image into its list of register writes.
#include "configuration_image.h"

#include <cstring>

namespace tarn_driver {

namespace {
// Listed character by character, so no terminating NUL is stored and sizeof config_magic is
// exactly the 8 bytes to compare.
constexpr char config_magic[8] = {'T', 'A', 'R', 'N', 'C', 'F', 'G', '1'};
constexpr std::size_t header_size = 12;
constexpr std::size_t write_size = 8;
}  // namespace

Result<std::uint32_t> configuration_image_count(std::span<const std::uint8_t> bytes) {
  // The size test must come first: it keeps memcmp from reading past a short or empty span, and it
  // ensures that the four count bytes at offset 8 exist.
  if (bytes.size() < header_size || std::memcmp(bytes.data(), config_magic, sizeof config_magic) != 0)
    return std::unexpected(DriverError::invalid("bad configuration image"));
  return read_u32(bytes, 8);
}

Result<ConfigurationImage> read_configuration_image(std::span<const std::uint8_t> bytes) {
  auto count = configuration_image_count(bytes);
  if (!count) return std::unexpected(std::move(count.error()));
  // 12 + 8 * count fits in 64 bits for every u32 count.
  if (static_cast<std::uint64_t>(bytes.size()) != header_size + write_size * static_cast<std::uint64_t>(*count))
    return std::unexpected(DriverError::invalid("bad configuration image size"));

  ConfigurationImage image;
  // Reserving by a count read from the image is bounded here, because the size check has already
  // tied it to the bytes supplied: 0xFFFFFFFF declared over a 20-byte image never gets this far.
  image.writes.reserve(*count);
  for (std::size_t k = 0; k < *count; ++k) {
    auto offset = read_u32(bytes, header_size + write_size * k);
    if (!offset) return std::unexpected(std::move(offset.error()));
    // For k = 1 the offset is read at 12 + 8 = 20 and the value at 24.
    auto value = read_u32(bytes, header_size + write_size * k + 4);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*offset == HSP_MARK || *offset == HSP_ACK) {
      ++image.skipped_host_sync_writes;
      continue;
    }
    image.writes.push_back({*offset, *value});
  }
  return image;
}

}  // namespace tarn_driver
