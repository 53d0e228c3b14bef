// Arbitrary bytes as a .env file, with small bounds so the fuzzer reaches
// them: parsing must end, and what it returns must keep to the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarn_stack::EnvLimits limits{.file_bytes = 4096, .value_bytes = 256, .total_bytes = 1024};
  // One variable from "the environment" so substitution has something to
  // copy from outside the file.
  auto lookup = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string(100, 'h');
    return std::nullopt;
  };
  auto contents = tarn_stack::parse_env_file(std::string_view(reinterpret_cast<const char*>(data), size), lookup, limits);
  std::size_t total = 0;
  for (const auto& assignment : contents.assignments) {
    if (assignment.name.empty() || assignment.value.size() > limits.value_bytes) std::abort();
    total += assignment.name.size() + assignment.value.size();
  }
  if (total > limits.total_bytes) std::abort();
  if (size > limits.file_bytes && !contents.stopped_at_bound) std::abort();
  return 0;
}
