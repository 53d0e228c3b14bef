// Arbitrary bytes as a folder entry's name and a target's name (split at
// the first '/', which neither can hold). Recognising the entry must end
// with either nothing or a process id that kill(2) takes as one process;
// and a temporary name built for the target must fit in 255 bytes and be
// recognised as the target's, with the process id it was built with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "file_replacement_internal/temporary_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace internal = tarn_support::file_replacement_internal;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t slash = input.find('/');
  const std::string_view entry = input.substr(0, slash);
  const std::string_view target = slash == std::string_view::npos ? std::string_view() : input.substr(slash + 1);
  if (target.find('/') != std::string_view::npos || target.find('\0') != std::string_view::npos) return 0;

  if (auto writer = internal::temporary_writer(entry, target); writer && (*writer <= 0 || entry.empty() || entry[0] != '.'))
    std::abort();

  if (target.empty() || target.size() > 255) return 0;
  const pid_t pid = static_cast<pid_t>(1 + (size * 7919) % 4194304);
  const std::string name = internal::temporary_name(target, pid, static_cast<std::uint32_t>(size * 2654435761u), 255);
  if (name.size() > 255 || internal::temporary_writer(name, target) != pid) std::abort();
  return 0;
}
