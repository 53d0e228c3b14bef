// Checks of load and host-run before the device is opened.
#include "device_run_checks.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string_view>

#include "tarn_runtime.h"

namespace tarn_stack {
namespace {

using tarn_support::Error;

// Failures the runtime would report: "driver error: " and the driver's text.
Error runtime_error(tarn_driver::DriverError error) {
  return tarn_support::as_error(tarn_runtime::RuntimeError(std::move(error)));
}

// Failures the host session would report: the driver's text alone.
Error session_error(const tarn_driver::DriverError& error) { return tarn_support::as_error(error); }

// The subtraction cannot wrap, so the overflow is seen before the addition is made. A sum that
// does not fit becomes the maximum, which still exceeds every smaller limit, where a wrapped sum
// could look small enough to pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// "123", "64K", "3G": bytes, or a multiple of 1024^1..4.
std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  std::uint64_t shift = 0;
  if (!text.empty()) {
    std::size_t unit = std::string_view("KMGT").find(text.back());
    if (unit != std::string_view::npos) {
      // The position in "KMGT" gives the power: K is at 0 and shifts by 10, T is at 3 and shifts
      // by 40. "3G" thus becomes 3 << 30, or 3221225472.
      shift = 10 * (unit + 1);
      text.remove_suffix(1);
    }
  }
  // A lone suffix such as "K" is empty by now and is refused. The largest 64-bit value has 20
  // digits, so longer text is refused too, even if it is only padded with zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, so that value * 10 plus the digit stays within 64 bits.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10)
      return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Bits shifted out would be lost silently. "16777215T" is the largest count of T that fits;
  // "16777216T" would be 2^64 and is refused.
  if (shift != 0 && value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

// Phases and batches within the limits, or an invalid package naming the
// call: the package is what asks too much.
HandlerResult check_call_bounds(const tarn_package::HostCall& call) {
  auto invalid = [](std::string message) {
    return std::unexpected(tarn_support::as_error(tarn_package::PackageError::invalid(std::move(message))));
  };
  if (call.phases > max_host_call_phases)
    return invalid(fmt::format("host call {} has {} phases, more than the {} a call may have", call.name, call.phases,
                               max_host_call_phases));
  // Input and output batches count against one shared limit; a call exactly at the limit passes.
  const std::size_t batches = call.input_batch_ends.size() + call.output_batch_ends.size();
  if (batches > max_host_call_batches)
    return invalid(fmt::format("host call {} has {} batches, more than the {} a call may have", call.name, batches,
                               max_host_call_batches));
  return {};
}

}  // namespace

std::expected<std::uint64_t, Error> host_memory_limit() {
  // A variable that is set but does not parse, empty text included, is an error and does not fall
  // back to physical memory.
  if (const char* text = std::getenv("TARN_HOST_MEMORY_LIMIT")) {
    auto limit = parse_byte_count(text);
    if (!limit) return std::unexpected(Error(fmt::format("invalid TARN_HOST_MEMORY_LIMIT {}: expected a number of "
                                                         "bytes, optionally followed by K, M, G or T",
                                                         tarn_support::quoted(text))));
    return *limit;
  }
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell; the maximum then stands for no limit.
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
}

// check_host_run uses this for the package's startup mark as well, so both marks fail with the
// same text.
HandlerResult check_final_mark(std::uint32_t final_mark) {
  if (auto ok = tarn_driver::check_sync_mark(final_mark); !ok) return std::unexpected(runtime_error(ok.error()));
  return {};
}

Error output_without_path(const std::string& name) {
  return Error(fmt::format("call {} produced output without --output {}=PATH", tarn_support::quoted(name), name));
}

// Checks that concern the whole package come first, then the memory total, then the calls one by
// one. The order decides which error is reported when several apply.
HandlerResult check_host_run(const tarn_package::Application& application, const std::vector<std::string>& calls,
                             const std::unordered_map<std::string, Path>& inputs,
                             const std::unordered_map<std::string, Path>& outputs, std::uint64_t memory_limit) {
  const tarn_package::HostExchange& protocol = application.host_exchange;
  if (auto ok = check_final_mark(protocol.startup_mark); !ok) return ok;
  if (auto ok = tarn_driver::check_host_slices(protocol, memory_limit); !ok)
    return std::unexpected(session_error(ok.error()));

  // The first call of each name, as the session finds it.
  auto find_call = [&](const std::string& name) -> const tarn_package::HostCall* {
    // Where names repeat, the first match wins, so the memory estimate and the later checks look
    // at the same call.
    auto call = std::find_if(protocol.calls.begin(), protocol.calls.end(),
                             [&](const tarn_package::HostCall& c) { return c.name == name; });
    return call == protocol.calls.end() ? nullptr : &*call;
  };

  auto page_size = tarn_driver::host_page_size();
  if (!page_size) return std::unexpected(runtime_error(page_size.error()));
  auto layout = tarn_driver::host_page_layout(protocol, *page_size);
  if (!layout) return std::unexpected(runtime_error(layout.error()));
  // At least one byte is counted, so `need` is never zero and a limit of 0 refuses even an empty
  // exchange.
  std::uint64_t arena = std::max<std::uint64_t>(layout->arena_size, 1);
  std::uint64_t largest_call = 0;
  std::string largest_name;
  for (const std::string& name : calls) {
    const tarn_package::HostCall* call = find_call(name);
    // An unknown name is only skipped here; the loop below reports it when its turn comes, after
    // any earlier call that fails.
    if (!call) continue;
    std::uint64_t files =
        saturating_add(tarn_driver::host_call_input_length(*call), tarn_driver::host_call_output_length(*call));
    // The largest call counts, not the sum of them: with calls of 1000 and 3000 bytes and an arena
    // of 4096, `need` is 7096. On a tie the first call keeps its name in the message.
    if (files > largest_call) largest_call = files, largest_name = name;
  }
  std::uint64_t need = saturating_add(arena, largest_call);
  if (need > memory_limit) {
    // With no file bytes there is no call to name, so the message mentions the pages alone.
    std::string call_part = largest_call == 0 ? ""
                                              : fmt::format(" and {} for the files of call {}", largest_call,
                                                            tarn_support::quoted(largest_name));
    return std::unexpected(Error(fmt::format(
        "host-run needs {} bytes of host memory ({} for the host exchange pages{}), more than the limit of {} bytes "
        "(TARN_HOST_MEMORY_LIMIT raises it)",
        need, arena, call_part, memory_limit)));
  }

  for (const std::string& name : calls) {
    const tarn_package::HostCall* call = find_call(name);
    // The session's own text for a name it does not know.
    if (!call) return std::unexpected(session_error(tarn_driver::DriverError::invalid("unknown host call " + name)));
    if (auto ok = check_call_bounds(*call); !ok) return ok;
    // A call without an input file is checked as if given zero bytes, so it passes only if its
    // expected input length allows that.
    std::uint64_t size = 0;
    if (auto path = inputs.find(name); path != inputs.end()) {
      std::error_code error;
      // The overload with an error code reports a failure through `error` instead of throwing.
      size = std::filesystem::file_size(path->second, error);
      if (error) return {};
    }
    if (auto ok = tarn_driver::check_host_call_input(*call, size); !ok) return std::unexpected(session_error(ok.error()));
    if (tarn_driver::host_call_output_length(*call) != 0 && !outputs.contains(name))
      return std::unexpected(output_without_path(name));
  }
  return {};
}

}  // namespace tarn_stack
