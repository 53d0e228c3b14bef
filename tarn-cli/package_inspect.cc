#include "handlers.h"

namespace tarn_stack {

HandlerResult run_package_inspect(PackageInspect) { return std::unexpected(not_available("package-inspect")); }

}  // namespace tarn_stack
