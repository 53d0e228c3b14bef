#include "handlers.h"

namespace tarn_stack {

HandlerResult run_profile_render(ProfileRender) { return std::unexpected(not_available("profile-render")); }

}  // namespace tarn_stack
