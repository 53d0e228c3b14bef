// Text pieces of the exports: folded-stack frames and texts made valid
// UTF-8. (JSON strings are the JSON writer's, json_writer.h; the buffer
// that hands output to a sink is piece_buffer.h.)
#pragma once

#include <string>
#include <string_view>

namespace tarn_profile::export_internal {

// `text` when it is valid UTF-8; otherwise its lossy form, kept in
// `scratch`.
std::string_view valid_utf8(std::string_view text, std::string& scratch);

// Appends `text` as one frame of a folded stack. The format has no quoting,
// so the characters that would end the frame or the line are replaced: ';'
// by ':', control characters (newlines among them, and the C1 and
// bidirectional controls beyond ASCII, see tarn_support::
// is_c1_or_bidi_control) by a space; invalid UTF-8 becomes U+FFFD.
void append_folded_frame(std::string& out, std::string_view text);

}  // namespace tarn_profile::export_internal
