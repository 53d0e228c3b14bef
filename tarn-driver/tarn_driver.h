// tarn_driver: the host side of a TARN device, reached through the TARN
// kernel driver's device node, its requests and the mapped configuration
// space.
//
//   kernel_interface.h  request numbers, argument records, registers
//   driver_error.h      DriverError, the subsystem's one error value
//   device.h            Device: opening, requests, register access,
//                       initialisation, configuration replay, marks, waits
//   device_limits.h     DeviceLimits: how long each wait for the device lasts
//   configuration_image.h  read_configuration_image: an image's register writes
//   buffers.h           HostBuffer, BufferAttachment, exchange_buffer, ExchangeBufferGuard
//   bootloader_image.h  read_bootloader_image: the image inside a bootloader ELF
//   loader.h            Loader, frame_tile: putting an application on the device
//   host_session.h      HostSession and streaming calls: the host-exchange protocol
//   host_layout.h       host_page_layout, check_host_slices: a protocol's memory, before any is allocated
#pragma once

#include "bootloader_image.h"
#include "buffers.h"
#include "configuration_image.h"
#include "device.h"
#include "device_limits.h"
#include "driver_error.h"
#include "host_layout.h"
#include "host_session.h"
#include "kernel_interface.h"
#include "loader.h"
