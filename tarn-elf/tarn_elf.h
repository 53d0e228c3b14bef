// Object tools (module tarn_elf): the whole public face of the subsystem.
//
// - ElfError: the one error type of the subsystem (elf_error.h).
// - inspect_object / ObjectSummary: is this a Vardell device object, and
//   what does it define, reference and relocate (inspect.h).
#pragma once

#include "elf_error.h"
#include "elf_object.h"
#include "inspect.h"
#include "link.h"
#include "relocation.h"
