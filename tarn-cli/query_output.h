// What profile-query prints: the result as text lines or as JSON, written
// to standard output in pieces of about 1 MiB as the samples are listed, so
// that a listing of millions of samples is never held whole.
#pragma once

#include <expected>

#include "tarn_profile.h"

namespace tarn_stack {

// Appends the text lines to `out` (each with its newline), handing full
// pieces on as it goes; the caller flushes what is left. The lines: one of
// totals, one per group, one per chosen sample. Returns the errno of a
// failed write, after which nothing more is written.
std::expected<void, int> write_query_lines(const tarn_profile::StreamedQuery& result, tarn_profile::PieceBuffer& out);

// Prints the result on standard output: the pretty-printed JSON document
// and a newline with `json`, the text lines without. A failed write ends
// the output and, as for every result line, is not the command's error.
void print_query_result(const tarn_profile::StreamedQuery& result, bool json);

}  // namespace tarn_stack
