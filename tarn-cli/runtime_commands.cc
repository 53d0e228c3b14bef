#include "handlers.h"

namespace tarn_stack {

HandlerResult run_load(Load) { return std::unexpected(not_available("load")); }

HandlerResult run_host_run(HostRun) { return std::unexpected(not_available("host-run")); }

}  // namespace tarn_stack
