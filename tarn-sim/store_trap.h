// Store trapping: how the model sees every register write, in order.
//
// A real device sees each store to its registers as it happens. Shared
// memory alone cannot give that: the model would only see the last value
// when it happened to look, and could not make a register ignore a write.
// So the program's mapping of the window is kept read-only. Loads work as
// usual; a store faults, and the SIGSEGV handler decodes the faulting
// instruction (a 32-bit `mov` to memory, register or immediate source, the
// only forms the driver's volatile stores compile to; store_decoding.h),
// hands offset and value to the model, and resumes after the instruction.
// Any other instruction touching the window stops the process with a
// message.
//
// The handler must be able to run, so the simulator keeps SIGSEGV out of
// every signal mask the program installs (interpose.cc); a blocked SIGSEGV
// raised by a fault would end the process anyway.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn_sim {

class DeviceModel;

// Registers the program's mapping of `model`'s window. `writable` is whether
// the program asked for write access (stores to a read-only mapping fault
// as they would without the simulator).
void watch_window(std::uint8_t* base, std::size_t length, bool writable, DeviceModel* model);
// Forgets the window at `base`; returns whether there was one.
bool unwatch_window(std::uint8_t* base);

}  // namespace tarn_sim
