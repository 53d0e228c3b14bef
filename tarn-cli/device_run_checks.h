// Checks of load and host-run that need only the command line and the
// files, made before the device is opened, so that a request that cannot
// succeed fails at once instead of after the whole load, with the error
// text the device path would give.
//
// host-run also bounds the host memory a package may ask for: the pinned
// arena of its pages plus the input and output files of a call. The limit
// is TARN_HOST_MEMORY_LIMIT (bytes; a K, M, G or T suffix multiplies by
// powers of 1024) or, when that is unset, half of the machine's physical
// memory. And it bounds the phases and batches of each call it runs: the
// device commands block SIGINT and SIGTERM, so a call must not be able to
// keep the process busy for hours.
#pragma once

#include <cstddef>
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

// The most phases one call may have. Each phase is a handshake with the
// device through its registers; host-run passes 5 500 to 33 000 phases a
// second on the simulated device (as the machine's load allows), so a call
// at the limit keeps the command, which ignores SIGINT and SIGTERM, busy
// for 2 to 12 seconds, where 2^32 - 1 phases took some 36 hours. Calls need
// far fewer: a staged call one or two, a streaming call two per batch and
// one more (the demo's streaming call has 7 for its 3 batches).
inline constexpr std::uint32_t max_host_call_phases = 65536;

// The most input and output batches together that one call may have. A
// streaming call with I input and O output batches moves its last batch at
// phase 2(I + O): this is the largest I + O whose batches all move within
// max_host_call_phases phases.
inline constexpr std::size_t max_host_call_batches = (max_host_call_phases - 1) / 2;

// The text host-run reports for a call whose output has nowhere to go.
tarn_support::Error output_without_path(const std::string& name);

// Everything host-run can check before the device: the startup mark, every
// host slice's file range (overflow, and within `memory_limit`), the host
// memory the pages and the largest call of `calls` need against
// `memory_limit`, then each of `calls` in the order given, as the run would
// meet it: a name the package does not have ("unknown host call NAME"),
// phases or batches beyond the limits above (an invalid package), an input
// (the file `inputs` maps the name to, or none) of another size than the
// call's input length, and output without a path in `outputs`. So the
// first call that would fail is the one reported, with the run's own text.
// An input file that cannot be examined is left to the run, which fails
// there: no later call is looked at.
HandlerResult check_host_run(const tarn_package::Application& application, const std::vector<std::string>& calls,
                             const std::unordered_map<std::string, Path>& inputs,
                             const std::unordered_map<std::string, Path>& outputs, std::uint64_t memory_limit);

}  // namespace tarn_stack
