// One handler per command. Each takes its command's fields by value, does
// the work, prints its result lines on standard output and returns success
// or the error the entry point reports.
#pragma once

#include <expected>
#include <string>

#include "commands.h"
#include "tarn_support.h"

namespace tarn_stack {

using HandlerResult = std::expected<void, tarn_support::Error>;

HandlerResult run_kernel_compile(KernelCompile command);   // object_commands.cc
HandlerResult run_object_inspect(ObjectInspect command);   // object_commands.cc
HandlerResult run_object_link(ObjectLink command);         // object_commands.cc
HandlerResult run_package_inspect(PackageInspect command); // package_inspect.cc
HandlerResult run_profile_inspect(ProfileInspect command); // profile_commands.cc
HandlerResult run_profile_extract(ProfileExtract command); // profile_commands.cc
HandlerResult run_profile_calibrate(ProfileCalibrate command);  // profile_commands.cc
HandlerResult run_profile_query(ProfileQuery command);     // profile_commands.cc
HandlerResult run_profile_render(ProfileRender command);   // profile_render.cc
HandlerResult run_device_probe(DeviceProbe command);       // device_probe.cc
HandlerResult run_load(Load command);                      // runtime_commands.cc
HandlerResult run_host_run(HostRun command);               // runtime_commands.cc

// Calls the handler of `command`.
HandlerResult dispatch(Command command);

// The error of a command whose subsystem is not built yet.
tarn_support::Error not_available(std::string_view command_name);

// Prints one result line (a newline is added) on standard output, whole.
void print_line(std::string_view line);

}  // namespace tarn_stack
