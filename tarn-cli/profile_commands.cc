#include "handlers.h"

namespace tarn_stack {

HandlerResult run_profile_inspect(ProfileInspect) { return std::unexpected(not_available("profile-inspect")); }

HandlerResult run_profile_extract(ProfileExtract) { return std::unexpected(not_available("profile-extract")); }

HandlerResult run_profile_calibrate(ProfileCalibrate) { return std::unexpected(not_available("profile-calibrate")); }

HandlerResult run_profile_query(ProfileQuery) { return std::unexpected(not_available("profile-query")); }

}  // namespace tarn_stack
