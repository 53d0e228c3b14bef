// The valid name nearest to a mistyped one, for the "did you mean ...?" of
// a usage error: a command, or an option of the command given.
//
// Names are compared by edit distance (insertions, deletions, substitutions
// and swaps of two neighbours, each counting one; case ignored). A name is
// near when it is at most a third of the typed length away, three at most,
// leading dashes not counted: "profile-qeury" finds profile-query and
// "--limt" finds --limit, but a typed "x" finds nothing. Failing that, a
// typed start of exactly one name finds it ("--fail" finds
// --fail-on-regression). Nothing is suggested when no name is near.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn_stack {

// The nearest of `names`; the first of them on a tie.
std::optional<std::string> nearest_name(std::string_view typed, std::span<const std::string> names);

// Edit distance with swaps of neighbours, case ignored.
std::size_t edit_distance(std::string_view from, std::string_view to);

}  // namespace tarn_stack
