// The names of FileReplacement's temporary files, and the removal of those
// that a killed writer left behind.
//
// A temporary file is named ".HEAD.tmp-HASH-PID-UNIQUE" in the target's
// folder: HEAD is the target's name, cut (at a character boundary) so the
// whole name fits the folder's name limit whenever the target's own name
// does; HASH (16 hexadecimal digits) is a hash of the whole target name, so
// that names cut to the same HEAD still tell their targets apart; PID is
// the writing process. Earlier versions named them ".NAME.tmp-PID-SEED-N";
// those are recognised too, so their leftovers go as well.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_support::file_replacement_internal {

// The temporary name for the target named `target_name`, written by `pid`,
// at most `name_max` bytes long (the target's name fitting is enough).
std::string temporary_name(std::string_view target_name, pid_t pid, std::uint32_t unique, std::size_t name_max);

// The process that wrote `candidate`, when it is a temporary name of the
// target named `target_name` (in either scheme); nullopt otherwise.
std::optional<pid_t> temporary_writer(std::string_view candidate, std::string_view target_name);

// Removes from `folder` the regular files that are temporary files of the
// target named `target_name` and whose writer no longer runs. Files of
// this process and of running ones stay; failures are ignored (a file of
// another user may not be ours to remove).
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view target_name);

// The longest file name `folder` accepts (NAME_MAX where it cannot tell).
std::size_t longest_name_in(const std::filesystem::path& folder);

// For tests: with `refuse` set, FileReplacement acts as on a file system
// that has no unnamed temporary files and names its temporary file from
// the start.
void refuse_unnamed_temporaries(bool refuse);
bool unnamed_temporaries_refused();

}  // namespace tarn_support::file_replacement_internal
