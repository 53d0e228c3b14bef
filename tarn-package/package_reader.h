// Internal: the list readers of the package reader. Each converts one list
// of the package message into owned records, or returns the first error.
#pragma once

#include <vector>

#include "application.capnp.h"
#include "application.h"
#include "message_io.h"

namespace tarn_package::detail {

// `bytes` (may be null) is told when segment data has been copied out.
PackageResult<std::vector<TileImage>> read_tiles(capnp::List<schema::TileImage>::Reader list,
                                                 const MessageBytes* bytes = nullptr);
PackageResult<std::vector<Binding>> read_bindings(capnp::List<schema::Binding>::Reader list);
PackageResult<HostExchange> read_host_exchange(schema::HostExchange::Reader reader);
PackageResult<std::vector<HostSlice>> read_host_slices(capnp::List<schema::HostSlice>::Reader list);
PackageResult<std::vector<TileProfilePlan>> read_profile_tiles(capnp::List<schema::TileProfilePlan>::Reader list);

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
