/*
 * Hands a command to the handler for its type and returns that handler's result unchanged. The
 * command arrives by value and is moved through the visitor, so no copy is made on the way. The
 * two helpers stand apart from that path: one builds an error from a command name, the other
 * writes a finished line to standard output.
 */
#include <cstdio>

#include <fmt/format.h>

#include "handlers.h"

namespace tarn_stack {

HandlerResult dispatch(Command command) {
  return std::visit(
      [](auto&& variant) -> HandlerResult {
        using V = std::decay_t<decltype(variant)>;
        // The choice is made at compile time, so each handler call is compiled only for its own
        // type. An alternative not named here falls to the last branch, run_host_run.
        if constexpr (std::same_as<V, KernelCompile>) return run_kernel_compile(std::move(variant));
        else if constexpr (std::same_as<V, ObjectInspect>) return run_object_inspect(std::move(variant));
        else if constexpr (std::same_as<V, ObjectLink>) return run_object_link(std::move(variant));
        else if constexpr (std::same_as<V, PackageInspect>) return run_package_inspect(std::move(variant));
        else if constexpr (std::same_as<V, ProfileInspect>) return run_profile_inspect(std::move(variant));
        else if constexpr (std::same_as<V, ProfileExtract>) return run_profile_extract(std::move(variant));
        else if constexpr (std::same_as<V, ProfileRender>) return run_profile_render(std::move(variant));
        else if constexpr (std::same_as<V, ProfileCalibrate>) return run_profile_calibrate(std::move(variant));
        else if constexpr (std::same_as<V, ProfileQuery>) return run_profile_query(std::move(variant));
        else if constexpr (std::same_as<V, DeviceProbe>) return run_device_probe(std::move(variant));
        else if constexpr (std::same_as<V, Load>) return run_load(std::move(variant));
        else return run_host_run(std::move(variant));
      },
      std::move(command));
}

tarn_support::Error not_available(std::string_view command_name) {
  return tarn_support::Error(fmt::format("the {} command is not available yet", command_name));
}

void print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  // Text and newline go out in one call, and the flush keeps the line from waiting in the buffer.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarn_stack
