// What every subsystem shares: error values with cause chains (error.h),
// the logging facade (log.h), the file handle readers take (owned_file.h),
// whole-file reads (file_io.h), output files replaced whole
// (file_replacement.h), tiles of a profile shared by two threads
// (parallel_tiles.h), an output made in pieces on two threads and written
// in order (ordered_pieces.h), UTF-8 checks and the lossy conversion
// (utf8.h), the JSON writer of every document (json_writer.h), the text
// forms used by reports (text.h: quoted strings, number lists,
// hexadecimal), and values kept unfreed until the process exits
// (release.h).
#pragma once

#include "error.h"
#include "file_io.h"
#include "file_replacement.h"
#include "json_writer.h"
#include "log.h"
#include "ordered_pieces.h"
#include "owned_file.h"
#include "parallel_tiles.h"
#include "release.h"
#include "text.h"
#include "utf8.h"
