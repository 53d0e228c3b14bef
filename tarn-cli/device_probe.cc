// device-probe: checks that a device can be opened and initialised.
//
// Signals are blocked first, for the rest of the process, so an interrupt
// cannot end the program between two device steps. The device is closed
// when the handler returns; driver errors reach the user as they are.
#include "commands.h"
#include "device_option.h"
#include "tarn_driver.h"

namespace tarn_stack {
namespace {

HandlerResult run_device_probe(DeviceProbe command) {
  if (auto blocked = tarn_driver::block_device_interrupt_signals(); !blocked)
    return std::unexpected(tarn_support::as_error(blocked.error()));
  auto device = tarn_driver::Device::open(command.device);
  if (!device) return std::unexpected(tarn_support::as_error(device.error()));
  if (auto initialized = device->initialize(); !initialized)
    return std::unexpected(tarn_support::as_error(initialized.error()));
  print_line("deviceProbe=PASS");
  return {};
}

}  // namespace

constinit const CommandDefinition<DeviceProbe> DeviceProbe::definition = {
    .name = "device-probe",
    .summary = "Open and initialise the device",
    .examples = "tarn-cli device-probe\n"
                "tarn-cli device-probe --device /dev/tarn1",
    .add_arguments = [](ArgumentRegistry& arguments,
                        DeviceProbe& command) { add_device_option(arguments, command.device); },
    .run = run_device_probe,
};

}  // namespace tarn_stack
