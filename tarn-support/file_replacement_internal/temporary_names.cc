// Temporary names: building one that fits, recognising one (parsed from
// its end, where its fields have fixed shapes), and removing those whose
// writer has gone.
#include "temporary_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>

#include <fmt/format.h>

namespace tarn_support::file_replacement_internal {
namespace {

std::atomic<bool> unnamed_refused{false};

constexpr std::string_view marker = ".tmp-";
constexpr std::size_t hash_digits = 16;

// FNV-1a: stable across runs and builds, which is all the name needs.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char byte : name) {
    hash ^= byte;
    hash *= 0x100000001b3u;
  }
  return hash;
}

// The longest start of `text` of at most `size` bytes that does not end
// inside a UTF-8 sequence.
std::string_view cut_at_character(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

bool all_of(std::string_view text, std::string_view allowed, std::size_t longest) {
  return !text.empty() && text.size() <= longest && text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view decimal = "0123456789";
constexpr std::string_view hexadecimal = "0123456789abcdef";

std::optional<pid_t> parse_pid(std::string_view text) {
  if (!all_of(text, decimal, 10)) return std::nullopt;
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  // 0 and negative numbers would name process groups in kill(2).
  if (value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

// ".HEAD.tmp-HASH-PID-UNIQUE", HEAD a start of the target's name and HASH
// the hash of all of it.
std::optional<pid_t> current_scheme_writer(std::string_view candidate, std::string_view target_name) {
  const std::size_t unique_dash = candidate.rfind('-');
  if (unique_dash == std::string_view::npos || unique_dash == 0 ||
      !all_of(candidate.substr(unique_dash + 1), hexadecimal, 8))
    return std::nullopt;
  const std::size_t pid_dash = candidate.rfind('-', unique_dash - 1);
  if (pid_dash == std::string_view::npos) return std::nullopt;
  auto pid = parse_pid(candidate.substr(pid_dash + 1, unique_dash - pid_dash - 1));
  if (!pid) return std::nullopt;
  const std::string_view named = candidate.substr(0, pid_dash);
  if (named.size() < 1 + marker.size() + hash_digits || named.front() != '.') return std::nullopt;
  const std::string_view hash = named.substr(named.size() - hash_digits);
  const std::string_view head = named.substr(1, named.size() - 1 - marker.size() - hash_digits);
  if (named.substr(1 + head.size(), marker.size()) != marker || hash != fmt::format("{:016x}", name_hash(target_name)) ||
      !target_name.starts_with(head))
    return std::nullopt;
  return pid;
}

// ".NAME.tmp-PID-SEED-COUNT", the whole name and decimal, hexadecimal and
// decimal fields.
std::optional<pid_t> earlier_scheme_writer(std::string_view candidate, std::string_view target_name) {
  if (candidate.size() < 1 + target_name.size() + marker.size() || candidate.front() != '.' ||
      candidate.substr(1, target_name.size()) != target_name ||
      candidate.substr(1 + target_name.size(), marker.size()) != marker)
    return std::nullopt;
  const std::string_view fields = candidate.substr(1 + target_name.size() + marker.size());
  const std::size_t first = fields.find('-');
  const std::size_t second = first == std::string_view::npos ? first : fields.find('-', first + 1);
  if (second == std::string_view::npos || !all_of(fields.substr(first + 1, second - first - 1), hexadecimal, 8) ||
      !all_of(fields.substr(second + 1), decimal, 10))
    return std::nullopt;
  return parse_pid(fields.substr(0, first));
}

}  // namespace

std::string temporary_name(std::string_view target_name, pid_t pid, std::uint32_t unique, std::size_t name_max) {
  const std::string suffix = fmt::format("{}{:016x}-{}-{:x}", marker, name_hash(target_name), pid, unique);
  const std::size_t room = name_max > suffix.size() + 1 ? name_max - suffix.size() - 1 : 0;
  return fmt::format(".{}{}", cut_at_character(target_name, room), suffix);
}

std::optional<pid_t> temporary_writer(std::string_view candidate, std::string_view target_name) {
  if (auto pid = current_scheme_writer(candidate, target_name)) return pid;
  return earlier_scheme_writer(candidate, target_name);
}

void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view target_name) {
  const int folder_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  DIR* entries = ::fdopendir(folder_fd);
  if (entries == nullptr) {
    ::close(folder_fd);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    auto writer = temporary_writer(entry->d_name, target_name);
    // Only a writer that has certainly ended (this process has not): EPERM
    // means it runs as another user.
    if (!writer || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    struct stat status;
    if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    (void)::unlinkat(folder_fd, entry->d_name, 0);
  }
  ::closedir(entries);
}

std::size_t longest_name_in(const std::filesystem::path& folder) {
  const long longest = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

void refuse_unnamed_temporaries(bool refuse) { unnamed_refused.store(refuse, std::memory_order_relaxed); }

bool unnamed_temporaries_refused() { return unnamed_refused.load(std::memory_order_relaxed); }

}  // namespace tarn_support::file_replacement_internal
