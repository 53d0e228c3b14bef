// Object tools (module tarn_elf): the whole public face of the subsystem.
//
// - ElfError: the one error type of the subsystem (elf_error.h).
// - inspect_object / ObjectSummary: is this a Vardell device object, and
//   what does it define, reference and relocate (inspect.h).
// - ElfObject: a parsed, structure-checked object (elf_object.h).
// - link / LinkOptions / LinkedImage: relocatable objects to one flat tile
//   image (link.h), patched by apply_relocation (relocation.h).
// - Toolchain / KernelArtifact / kernel_cache_root / run: the SDK compiler
//   and object tool, and the content-addressed kernel cache (toolchain.h).
#pragma once

#include "elf_error.h"
#include "elf_object.h"
#include "inspect.h"
#include "linker.h"
#include "relocation.h"
#include "toolchain.h"
