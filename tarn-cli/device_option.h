// The --device option of the commands that open the device.
#pragma once

#include <string>

#include "argument_registry.h"

namespace tarn_stack {

// --device DEVICE: the device node, default /dev/tarn0.
inline void add_device_option(ArgumentRegistry& arguments, std::string& device) {
  arguments.option("--device", "DEVICE", device,
                   {.default_text = "/dev/tarn0", .help = "Device node of the accelerator's driver"});
}

}  // namespace tarn_stack
