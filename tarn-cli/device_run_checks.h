// Checks of load and host-run that need only the command line and the
// files, made before the device is opened, so that a request that cannot
// succeed fails at once instead of after the whole load, with the error
// text the device path would give.
//
// host-run also bounds the host memory a package may ask for: the pinned
// arena of its pages plus the input and output files of a call. The limit
// is TARN_HOST_MEMORY_LIMIT (bytes; a K, M, G or T suffix multiplies by
// powers of 1024) or, when that is unset, half of the machine's physical
// memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "command_definition.h"
#include "tarn_package.h"
#include "value_parsers.h"

namespace tarn_stack {

// The limit from TARN_HOST_MEMORY_LIMIT, or half of physical memory.
std::expected<std::uint64_t, tarn_support::Error> host_memory_limit();

// A final mark that no HSP register can hold: the runtime's "HSP mark out
// of range".
HandlerResult check_final_mark(std::uint32_t final_mark);

// Everything host-run can check before the device: the startup mark, every
// host slice's file range (overflow, and within `memory_limit`), the host
// memory the pages and the largest call of `calls` need against
// `memory_limit`, and the size of each call's input (the file `inputs` maps
// it to, or none) against that call's input length. A call the package does
// not have, or a file that cannot be examined, is left to be reported where
// it was before.
HandlerResult check_host_run(const tarn_package::Application& application, const std::vector<std::string>& calls,
                             const std::unordered_map<std::string, Path>& inputs, std::uint64_t memory_limit);

}  // namespace tarn_stack
