// Object tools (module tarn_elf): the whole public face of the subsystem.
//
// - ElfError: the one error type of the subsystem (elf_error.h).
// - inspect_object / ObjectSummary / summary_json: is this a Vardell device
//   object, and what does it define, reference and relocate (inspect.h).
// - ElfObject / ElfSymbol / ElfRelocation / ElfLoadSegment: a parsed,
//   structure-checked object, its symbols, relocations and load segments
//   (elf_object.h).
// - link / LinkOptions / LinkedImage, with the steps reachable_sections,
//   placement, align and align_address: relocatable objects to one flat
//   tile image (linker.h), patched by apply_relocation through read_u32 and
//   write (relocation.h).
// - Toolchain / KernelArtifact / kernel_cache_root: the SDK compiler and
//   object tool, and the content-addressed kernel cache; Sha256, digest_hex
//   and hash_tool_identity for its key; run / ToolCommand /
//   exit_status_text for the tools (toolchain.h).
#pragma once

#include "elf_error.h"
#include "elf_object.h"
#include "inspect.h"
#include "linker.h"
#include "relocation.h"
#include "toolchain.h"
