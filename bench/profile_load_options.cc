// Compares ways of bringing a large file (a profile report) into memory so
// that every byte of it can be read once, as the report reader must.
//
//   profile_load_options FILE [ROUNDS]
//
// Each way is timed from open to unmap/free, reading one word of every
// 64-byte line once the bytes are there (the least any exact reader does),
// by wall time and CPU time (user + system of the whole process, so a
// helper thread counts). The ways run interleaved, ROUNDS times (default 7),
// and the median and minimum of each are printed. The file should be in the
// page cache (run `cat FILE > /dev/null` first): this measures what the
// commands pay on a warm cache, which is what users see on repeated runs.
//
// The ways:
//   mmap            a private read-only mapping, pages faulted as touched
//   mmap+sequential the same with MADV_SEQUENTIAL
//   mmap+populate   the mapping populated in one MADV_POPULATE_READ call
//   MAP_POPULATE    populated by mmap itself, with MADV_SEQUENTIAL
//   read            read(2) in 8 MiB chunks into anonymous memory, then
//                   touched
//   read+thp        the same into memory that asks for transparent huge
//                   pages
//   read+thp overlapped  the same, read on a second thread while this one
//                   touches what has arrived
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t chunk_bytes = std::size_t{8} << 20;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t touch(const std::uint8_t* begin, std::size_t size) {
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at + 8 <= size; at += 64) {
    std::uint64_t word;
    std::memcpy(&word, begin + at, 8);
    sum += word;
  }
  return sum;
}

struct Mapped {
  const std::uint8_t* data;
  std::size_t size;
};

std::uint64_t by_mapping(const char* path, int flags, int advice, bool populate) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  fstat(fd, &status);
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | flags, fd, 0);
  close(fd);
  if (mapping == MAP_FAILED) std::abort();
  if (advice != 0) madvise(mapping, size, advice);
  if (populate) madvise(mapping, size, MADV_POPULATE_READ);
  std::uint64_t sum = touch(static_cast<const std::uint8_t*>(mapping), size);
  munmap(mapping, size);
  return sum;
}

std::uint64_t by_reading(const char* path, bool overlapped, bool huge_pages) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  fstat(fd, &status);
  const auto size = static_cast<std::size_t>(status.st_size);
  const std::size_t reserved = (size + (2 << 20) - 1) / (2 << 20) * (2 << 20);
  void* memory = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) std::abort();
  if (huge_pages) madvise(memory, reserved, MADV_HUGEPAGE);
  auto* bytes = static_cast<std::uint8_t*>(memory);
  std::atomic<std::size_t> arrived{0};
  auto read_all = [&] {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = read(fd, bytes + done, std::min(chunk_bytes, size - done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
      arrived.store(done, std::memory_order_release);
    }
  };
  std::uint64_t sum = 0;
  if (overlapped) {
    std::thread reader(read_all);
    std::size_t touched = 0;
    while (touched < size) {
      std::size_t ready = arrived.load(std::memory_order_acquire);
      if (ready == touched) {
        std::this_thread::yield();
        continue;
      }
      ready = ready / 64 * 64;
      if (ready <= touched) ready = std::min(size, touched + 64);
      sum += touch(bytes + touched, ready - touched);
      touched = ready;
    }
    reader.join();
  } else {
    read_all();
    sum = touch(bytes, size);
  }
  close(fd);
  munmap(memory, reserved);
  return sum;
}

struct Way {
  const char* name;
  std::function<std::uint64_t(const char*)> run;
  std::vector<double> wall, cpu;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::vector<Way> ways;
  ways.push_back({"mmap", [](const char* p) { return by_mapping(p, 0, 0, false); }, {}, {}});
  ways.push_back({"mmap+sequential", [](const char* p) { return by_mapping(p, 0, MADV_SEQUENTIAL, false); }, {}, {}});
  ways.push_back({"mmap+populate", [](const char* p) { return by_mapping(p, 0, MADV_SEQUENTIAL, true); }, {}, {}});
  ways.push_back({"MAP_POPULATE", [](const char* p) { return by_mapping(p, MAP_POPULATE, MADV_SEQUENTIAL, false); }, {}, {}});
  ways.push_back({"read", [](const char* p) { return by_reading(p, false, false); }, {}, {}});
  ways.push_back({"read+thp", [](const char* p) { return by_reading(p, false, true); }, {}, {}});
  ways.push_back({"read+thp overlapped", [](const char* p) { return by_reading(p, true, true); }, {}, {}});
  std::uint64_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    for (Way& way : ways) {
      const double cpu = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      sink += way.run(path);
      way.wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      way.cpu.push_back(cpu_seconds() - cpu);
    }
  }
  std::printf("%-22s %10s %10s %10s %10s\n", "way", "wall_med", "wall_min", "cpu_med", "cpu_min");
  for (const Way& way : ways)
    std::printf("%-22s %10.3f %10.3f %10.3f %10.3f\n", way.name, median(way.wall),
                *std::min_element(way.wall.begin(), way.wall.end()), median(way.cpu),
                *std::min_element(way.cpu.begin(), way.cpu.end()));
  std::printf("[%llu]\n", static_cast<unsigned long long>(sink));
  return 0;
}
