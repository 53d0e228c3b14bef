// What every subsystem shares: error values with cause chains, the logging
// facade, whole-file reads and output files replaced whole, and the text
// forms used by reports (quoted strings, number lists, hexadecimal).
#pragma once

#include "error.h"
#include "file_io.h"
#include "file_replacement.h"
#include "log.h"
#include "text.h"
