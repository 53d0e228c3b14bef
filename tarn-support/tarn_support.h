// What every subsystem shares: error values with cause chains, the logging
// facade, and the text forms used by reports (quoted strings, number lists,
// hexadecimal).
#pragma once

#include "error.h"
#include "file_io.h"
#include "log.h"
#include "text.h"
