// The real C library functions behind the ones the simulator interposes,
// found with dlsym(RTLD_NEXT) on first use.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tarn_sim::real {

int open(const char* path, int flags, mode_t mode);
int close(int fd);
int ioctl(int fd, unsigned long request, void* argument);
void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset);
int munmap(void* address, std::size_t length);

}  // namespace tarn_sim::real
