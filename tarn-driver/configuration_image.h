// Device configuration images: a captured list of register writes.
//
// Layout (little-endian): the magic "TARNCFG1", a u32 count, then count
// pairs of u32 (register offset, value), nothing after the last pair.
// Captured writes of the two host synchronisation registers (HSP_MARK,
// HSP_ACK) belong to the handshake of the run that was captured, not to the
// configuration: the reader counts them and leaves them out.
//
// Reading is a pure function of the image's bytes; register offsets are
// checked only when the writes are applied (Device::write_config_list), so
// that the writes before a bad one are still made.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device.h"
#include "tarn_package.h"

namespace tarn_driver {

struct ConfigurationImage {
  std::vector<tarn_package::DeviceConfigWrite> writes;  // in file order, HSP writes left out
  std::uint64_t skipped_host_sync_writes = 0;
};

// The image's declared write count, after checking its length and magic:
// Invalid "bad configuration image" otherwise.
Result<std::uint32_t> configuration_image_count(std::span<const std::uint8_t> bytes);

// The whole image: as above, then Invalid "bad configuration image size"
// unless it is exactly 12 + 8 * count bytes long.
Result<ConfigurationImage> read_configuration_image(std::span<const std::uint8_t> bytes);

}  // namespace tarn_driver
