// Which of the subsystem's two file formats a framed message holds: an
// application package or a profile report.
//
// Both are one Cap'n Proto message with a struct at the root and no magic
// number, so a reader handed the other kind of file may not notice: the
// report reader takes a package for a report of odd tiles. What tells them
// apart is the root struct, never a guess about content:
//
// - an application package is a message whose root passes the package's
//   compatibility check (schema version 4, target "tarn21", the tile memory
//   range). The target is the root's second pointer, and no writer of the
//   report schema gives the root more than one, so no profile report
//   matches;
// - a profile report is a message whose root has the report's shape: one
//   or two data words, at most one pointer, a schema version from 1 to 4,
//   and a tile list (or none) of structs no larger than a report's tile.
//   With at most one pointer no such message can pass the package check.
//
// Anything else (no message, a malformed one, another root) is Unknown.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarn_package {

enum class MessageKind : std::uint8_t { Unknown, ApplicationPackage, ProfileReport };

// Looks only at the root struct (and for a report the header of its tile
// list), checking every offset against `bytes`; never throws.
MessageKind identify_message(std::span<const std::uint8_t> bytes);

// "an application package", "a profile report"; "an unknown message" for
// Unknown.
std::string_view describe(MessageKind kind);

}  // namespace tarn_package
