#include "handlers.h"

namespace tarn_stack {

HandlerResult run_device_probe(DeviceProbe) { return std::unexpected(not_available("device-probe")); }

}  // namespace tarn_stack
