// nearest_name: the restricted Damerau-Levenshtein distance (optimal string
// alignment) over three rows of the dynamic programme; names are short.
#include "nearest_name.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tarn_stack {
namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF.
std::string lowercase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// For a name that is empty or all dashes the search returns npos; clamping it to the size yields
// an empty view where substr would throw.
std::string_view without_dashes(std::string_view name) {
  return name.substr(std::min(name.find_first_not_of('-'), name.size()));
}

}  // namespace

std::size_t edit_distance(std::string_view from_text, std::string_view to_text) {
  const std::string from = lowercase(from_text);
  const std::string to = lowercase(to_text);
  // previous2, previous and current rows: distances of from[0, i) to to[0, j).
  std::vector<std::size_t> previous2(to.size() + 1), previous(to.size() + 1), current(to.size() + 1);
  // Turning an empty prefix into j characters takes j insertions.
  for (std::size_t j = 0; j <= to.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= from.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (from[i - 1] == to[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      // A swap of neighbours, as in "qeury" and "query", costs one on top of the distance before
      // both characters, hence two rows and two columns back.
      if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1])
        current[j] = std::min(current[j], previous2[j - 2] + 1);
    }
    // Two swaps rotate the rows without copying: the oldest becomes current and is overwritten in
    // the next pass.
    std::swap(previous2, previous);
    std::swap(previous, current);
  }
  // The last row has just been rotated into previous. With an empty from_text this is still the
  // first row, giving the length of to_text.
  return previous[to.size()];
}

std::optional<std::string> nearest_name(std::string_view typed, std::span<const std::string> names) {
  const std::string_view bare = without_dashes(typed);
  // "--limt" has 4 bare characters, so one edit is allowed; "profile-qeury" has 13, and 13 / 3 = 4
  // is capped at 3. Below 3 characters only an exact match, case aside, passes.
  const std::size_t cut_off = std::min<std::size_t>(3, bare.size() / 3);
  const std::string* nearest = nullptr;
  // Starting one above the cut-off lets the strict comparison accept distances up to the cut-off
  // and keep the first name on a tie.
  std::size_t nearest_distance = cut_off + 1;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(typed, name);
    if (distance < nearest_distance) {
      nearest = &name;
      nearest_distance = distance;
    }
  }
  if (nearest) return *nearest;

  // A single character is too little to guess from, even if just one name starts with it.
  if (bare.size() < 2) return std::nullopt;
  const std::string start = lowercase(bare);
  const std::string* started = nullptr;
  for (const std::string& name : names) {
    if (!lowercase(without_dashes(name)).starts_with(start)) continue;
    if (started) return std::nullopt;  // the start of more than one name
    started = &name;
  }
  if (started) return *started;
  return std::nullopt;
}

}  // namespace tarn_stack
