#include "handlers.h"

namespace tarn_stack {

HandlerResult run_kernel_compile(KernelCompile) { return std::unexpected(not_available("kernel-compile")); }

HandlerResult run_object_inspect(ObjectInspect) { return std::unexpected(not_available("object-inspect")); }

HandlerResult run_object_link(ObjectLink) { return std::unexpected(not_available("object-link")); }

}  // namespace tarn_stack
