// Internal: the root-struct tests behind identify_message, for the readers,
// which already hold the message (message_kind.h says what they decide).
#pragma once

#include <capnp/any.h>

#include "message_io.h"
#include "message_kind.h"

namespace tarn_package::detail {

// The root passes the package's compatibility check. May throw the Cap'n
// Proto library's exceptions.
bool holds_package_header(capnp::AnyStruct::Reader root);

// identify_message on bytes the reader already holds; never throws.
MessageKind identify_bytes(const MessageBytes& bytes);

}  // namespace tarn_package::detail
