// Internal: the package reader and the validation it shares with
// Application::validate.
#pragma once

#include <vector>

#include "application.capnp.h"
#include "application.h"
#include "message_io.h"

namespace tarn_package::detail {

// Application::validate, with segment data lengths taken from `data_sizes`
// (per tile, per segment) instead of `data` when it is given.
PackageResult<void> validate_application(const Application& application,
                                         const std::vector<std::vector<std::uint64_t>>* data_sizes);

// Reads and validates a whole package from message bytes and logs the
// success event (the caller logs the opening one before it gets the bytes).
// With `outline_sizes`, segment bytes are not copied: each segment's `data`
// stays empty and its length goes to (*outline_sizes)[tile][segment].
PackageResult<Application> read_application(MessageBytes bytes,
                                            std::vector<std::vector<std::uint64_t>>* outline_sizes = nullptr);

}  // namespace tarn_package::detail
