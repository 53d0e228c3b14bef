// DeviceLimits: how long the driver waits for the device, each limit
// defined here once.
//
// Every wait polls a register until the device answers or its limit has
// passed (marks.cc); a device that does not answer in time ends the
// operation with a Timeout. The Loader and the HostSession take the limits
// they wait with when they are created; the commands use these defaults,
// and a test that checks a timeout passes shorter ones, so that no test
// waits out the real limits.
#pragma once

#include <chrono>

namespace tarn_driver {

using Duration = std::chrono::steady_clock::duration;

struct DeviceLimits {
  // Each wait for the device to take an HSP mark: every batch, the execute
  // sentinel and the final mark of a load; the startup handshake and both
  // waits of every phase of a host-exchange call.
  Duration mark_wait = std::chrono::seconds(10);
  // Each wait for a hardware autoloader transfer to finish (two per load).
  Duration autoloader_wait = std::chrono::seconds(2);
};

}  // namespace tarn_driver
