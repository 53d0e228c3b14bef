// Reading one tile's samples, recognising repeated steps by their bytes
// (see profile_tile_reader.h).
#include "profile_tile_reader.h"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "conversion.h"
#include "profile.capnp.h"
#include "step_cache.h"

namespace tarn_package::detail {
namespace {

// A step as it stands in the message: numbers and views of its texts. Each
// pointer of the step is followed exactly once (for the traversal limit).
struct StepView {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string_view operation;
  std::uint16_t kind = 0;
  std::string_view kernel;
  std::vector<std::pair<std::string_view, std::string_view>> metadata;
  struct Activity {
    std::uint16_t kind;
    std::uint32_t start_cycle;
    std::uint32_t end_cycle;
  };
  std::vector<Activity> activities;
  std::uint32_t exchange_event_cycles = 0;

  void load(profile_schema::ProfileStep::Reader reader) {
    local_index = reader.getLocalIndex();
    phase = reader.getPhase();
    epoch = reader.getEpoch();
    operation = text_view(reader.getOperation());
    kind = static_cast<std::uint16_t>(reader.getKind());
    kernel = text_view(reader.getKernel());
    metadata.clear();
    for (auto entry : reader.getMetadata()) metadata.emplace_back(text_view(entry.getName()), text_view(entry.getValue()));
    activities.clear();
    for (auto activity : reader.getExchangeActivities())
      activities.push_back(
          Activity{static_cast<std::uint16_t>(activity.getKind()), activity.getStartCycle(), activity.getEndCycle()});
    exchange_event_cycles = reader.getExchangeEventCycles();
  }

  static std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
    return hash * 0xff51afd7ed558ccdull;
  }

  std::uint64_t hash() const {
    std::hash<std::string_view> text_hash;
    std::uint64_t h = mix(0, local_index);
    h = mix(h, static_cast<std::uint64_t>(phase) << 32 | epoch);
    h = mix(h, static_cast<std::uint64_t>(kind) << 32 | exchange_event_cycles);
    h = mix(h, text_hash(operation));
    h = mix(h, text_hash(kernel));
    h = mix(h, metadata.size());
    for (const auto& [name, value] : metadata) h = mix(mix(h, text_hash(name)), text_hash(value));
    h = mix(h, activities.size());
    for (const auto& activity : activities)
      h = mix(mix(h, activity.kind), static_cast<std::uint64_t>(activity.start_cycle) << 32 | activity.end_cycle);
    // Spread every input bit over the low bits, which pick the table slot.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
  }

  bool equals(const ProfileStep& step) const {
    if (local_index != step.local_index || phase != step.phase || epoch != step.epoch ||
        kind != static_cast<std::uint16_t>(step.kind) || exchange_event_cycles != step.exchange_event_cycles ||
        operation != step.operation || kernel != step.kernel || metadata.size() != step.metadata.size() ||
        activities.size() != step.exchange_activities.size())
      return false;
    for (std::size_t i = 0; i < metadata.size(); ++i)
      if (metadata[i].first != step.metadata[i].name || metadata[i].second != step.metadata[i].value) return false;
    for (std::size_t i = 0; i < activities.size(); ++i) {
      const auto& activity = step.exchange_activities[i];
      if (activities[i].kind != static_cast<std::uint16_t>(activity.kind) ||
          activities[i].start_cycle != activity.start_cycle || activities[i].end_cycle != activity.end_cycle)
        return false;
    }
    return true;
  }

  // Checks texts and enums in field order; throws ConversionFailure.
  ProfileStep convert() const {
    auto checked = [](std::string_view text) {
      if (auto fault = utf8_error(text)) throw ConversionFailure{PackageError::utf8(std::move(*fault))};
      return std::string(text);
    };
    ProfileStep step;
    step.local_index = local_index;
    step.phase = phase;
    step.epoch = epoch;
    step.operation = checked(operation);
    step.kind = to_step_kind(kind);
    step.kernel = checked(kernel);
    step.metadata.reserve(metadata.size());
    for (const auto& [name, value] : metadata) step.metadata.push_back(ProfileMetadata{checked(name), checked(value)});
    step.exchange_activities.reserve(activities.size());
    for (const auto& activity : activities)
      step.exchange_activities.push_back(
          ProfileExchangeActivity{to_activity_kind(activity.kind), activity.start_cycle, activity.end_cycle});
    step.exchange_event_cycles = exchange_event_cycles;
    return step;
  }
};

// Distinct steps, found by content hash.
class StepInterner {
 public:
  const std::shared_ptr<const ProfileStep>& intern(const StepView& view) {
    const std::uint64_t hash = view.hash();
    std::uint32_t entry = index_.find(hash, [&](std::uint32_t candidate) { return view.equals(*steps_[candidate]); });
    if (entry == StepCache::none) {
      const ProfileStep& step = store_->emplace_back(view.convert());
      entry = index_.add(hash);
      steps_.push_back(std::shared_ptr<const ProfileStep>(store_, &step));
    }
    return steps_[entry];
  }

 private:
  StepCache index_;
  std::vector<std::shared_ptr<const ProfileStep>> steps_;  // per index entry
  // Every step of the report lives here, and each sample's pointer shares
  // this one owner: copying a sample's step pointer then touches one hot
  // counter instead of a counter per step spread over the heap.
  std::shared_ptr<std::deque<ProfileStep>> store_ = std::make_shared<std::deque<ProfileStep>>();
};

// Recognises steps by their encoding. A writer stores one copy of a step
// per sample, and copies of the same step are laid out the same way, so the
// bytes of a step's whole object tree (the struct, its texts and lists, all
// reached through relative pointers) repeat exactly. When a step's tree is
// self-contained (plain list pointers that land inside one segment) its
// extent and bytes are remembered with the interned step; a later sample
// whose step has the same struct sizes and the same bytes over the same
// extent decodes to the same step, so it shares the interned object without
// being decoded again. Anything unusual simply takes the decoding path.
class EncodedStepCache {
 public:
  EncodedStepCache(const capnp::FlatArrayMessageReader& message, kj::ArrayPtr<const capnp::word> words,
                   std::uint64_t byte_budget)
      : budget_(byte_budget) {
    if (words.size() < 1) return;
    std::uint32_t first;
    std::memcpy(&first, words.begin(), 4);
    std::uint64_t count = std::uint64_t{first} + 1;
    if (count > words.size()) return;
    auto& reader = const_cast<capnp::FlatArrayMessageReader&>(message);
    for (std::uint64_t id = 0; id < count; ++id) {
      auto segment = reader.getSegment(static_cast<unsigned>(id));
      segments_.push_back({reinterpret_cast<const std::uint8_t*>(segment.begin()),
                           reinterpret_cast<const std::uint8_t*>(segment.end())});
    }
  }

  // The interned step whose encoding `step` repeats, or null. Samples follow
  // their plan, so the step that followed the previous sample's step last
  // time is tried first; then the step seen at the same position on an
  // earlier tile; then any step with the same struct bytes. `position` is
  // the sample's index in its tile (0 starts a new tile).
  const std::shared_ptr<const ProfileStep>* find(profile_schema::ProfileStep::Reader step, std::size_t position) {
    if (position == 0) cache_.restart();
    Body body = body_of(step);
    if (!body.start) return nullptr;
    const Segment* segment = segment_of(body.start);
    if (!segment) return nullptr;
    for (std::uint32_t guess : {cache_.successor_guess(), cache_.position_guess(position)}) {
      if (guess != StepCache::none && match(candidates_[guess], body, *segment)) {
        cache_.visit(guess);
        return &candidates_[guess].step;
      }
    }
    const std::uint32_t found = cache_.find(
        hash_of(body), [&](std::uint32_t entry) { return match(candidates_[entry], body, *segment); });
    if (found == StepCache::none) return nullptr;  // `remember` links the new step after the previous one
    cache_.note_position(position, found);
    cache_.visit(found);
    return &candidates_[found].step;
  }

  // Remembers the encoding of `step`, which decoded to `interned`.
  void remember(profile_schema::ProfileStep::Reader step, const std::shared_ptr<const ProfileStep>& interned,
                std::size_t position) {
    if (!try_remember(step, interned, position)) cache_.restart();  // breaks the chain of successors
  }

 private:
  struct Segment {
    const std::uint8_t* begin;
    const std::uint8_t* end;
  };
  struct Body {
    const std::uint8_t* start = nullptr;
    std::uint32_t data_bytes = 0;
    std::uint32_t pointers = 0;
  };
  struct Candidate {
    std::size_t before;  // bytes of the extent before the struct
    std::uint32_t data_bytes;
    std::uint32_t pointers;
    std::span<const std::uint8_t> bytes;  // the first copy, in the message itself
    std::shared_ptr<const ProfileStep> step;
  };

  // Whether the step at `body` repeats the encoding of `candidate`.
  bool match(const Candidate& candidate, const Body& body, const Segment& segment) {
    if (candidate.data_bytes != body.data_bytes || candidate.pointers != body.pointers) return false;
    if (candidate.before > static_cast<std::size_t>(body.start - segment.begin)) return false;
    const std::uint8_t* lo = body.start - candidate.before;
    if (candidate.bytes.size() > static_cast<std::size_t>(segment.end - lo)) return false;
    if (candidate.bytes.size() > budget_) throw_traversal_limit();
    budget_ -= candidate.bytes.size();
    return std::memcmp(lo, candidate.bytes.data(), candidate.bytes.size()) == 0;
  }

  bool try_remember(profile_schema::ProfileStep::Reader step, const std::shared_ptr<const ProfileStep>& interned,
                    std::size_t position) {
    Body body = body_of(step);
    if (!body.start) return false;
    const Segment* segment = segment_of(body.start);
    if (!segment) return false;
    // At most four steps share one struct hash, so a crafted report cannot
    // make lookups quadratic; further ones just take the decoding path.
    const std::uint64_t hash = hash_of(body);
    if (cache_.crowded(hash)) return false;
    const std::uint8_t* lo = body.start;
    const std::uint8_t* hi = body.start + body.data_bytes + 8 * std::size_t{body.pointers};
    if (hi > segment->end) return false;
    // The step's own pointers, then those of composite list elements.
    for (unsigned p = 0; p < body.pointers; ++p)
      if (!extend(body.start + body.data_bytes + 8 * p, *segment, lo, hi, true)) return false;
    const auto length = static_cast<std::size_t>(hi - lo);
    if (length > budget_) return false;
    const std::uint32_t entry = cache_.add(hash);
    candidates_.push_back(Candidate{static_cast<std::size_t>(body.start - lo), body.data_bytes, body.pointers,
                                    std::span<const std::uint8_t>(lo, length), interned});
    cache_.note_position(position, entry);
    cache_.visit(entry);
    return true;
  }

  static std::uint64_t hash_of(const Body& body) {
    std::string_view raw(reinterpret_cast<const char*>(body.start), body.data_bytes + 8 * std::size_t{body.pointers});
    return std::hash<std::string_view>{}(raw) ^ (std::uint64_t{body.data_bytes} << 40) ^ body.pointers;
  }

  static Body body_of(profile_schema::ProfileStep::Reader step) {
    capnp::AnyStruct::Reader any = capnp::toAny(step);
    auto data = any.getDataSection();
    auto pointers = any.getPointerSection();
    Body body;
    if (data.size() == 0 || data.size() % 8 != 0) return body;  // no fixed address to compare from
    body.start = data.begin();
    body.data_bytes = static_cast<std::uint32_t>(data.size());
    body.pointers = pointers.size();
    return body;
  }

  const Segment* segment_of(const std::uint8_t* at) {
    if (last_ && at >= last_->begin && at < last_->end) return last_;
    for (const auto& segment : segments_)
      if (at >= segment.begin && at < segment.end) return last_ = &segment;
    return nullptr;
  }

  // Widens [lo, hi) by the object the pointer word at `at` refers to. Only
  // null and list pointers are accepted; a composite list's elements are
  // followed one level (`nested`) for their own list pointers.
  static bool extend(const std::uint8_t* at, const Segment& segment, const std::uint8_t*& lo, const std::uint8_t*& hi,
                     bool nested) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    if (word == 0) return true;
    if ((word & 3) != 1) return false;
    std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
    std::int64_t target_offset = (at + 8 - segment.begin) + offset * 8;
    std::int64_t segment_size = segment.end - segment.begin;
    if (target_offset < 0 || target_offset > segment_size) return false;
    const std::uint8_t* target = segment.begin + target_offset;
    unsigned element_size = static_cast<unsigned>(word >> 32) & 7;
    std::uint64_t count = word >> 35;
    static const unsigned bits[] = {0, 1, 8, 16, 32, 64, 64, 0};
    std::uint64_t bytes;
    if (element_size == 6) return false;  // a list of pointers
    if (element_size == 7) {
      bytes = (count + 1) * 8;  // the tag word and the elements
    } else {
      bytes = (count * bits[element_size] + 63) / 64 * 8;
    }
    if (bytes > static_cast<std::uint64_t>(segment_size - target_offset)) return false;
    lo = std::min(lo, target);
    hi = std::max(hi, target + bytes);
    if (element_size == 7) {
      if (!nested) return false;
      std::uint64_t tag;
      std::memcpy(&tag, target, 8);
      if ((tag & 3) != 0) return false;
      std::uint64_t elements = (tag >> 2) & 0x3fffffff;
      std::uint64_t data_words = (tag >> 32) & 0xffff, pointer_words = tag >> 48;
      std::uint64_t element_words = data_words + pointer_words;
      if (elements * element_words > count) return false;
      for (std::uint64_t e = 0; e < elements; ++e)
        for (std::uint64_t p = 0; p < pointer_words; ++p)
          if (!extend(target + 8 + 8 * (e * element_words + data_words + p), segment, lo, hi, false)) return false;
    }
    return true;
  }

  [[noreturn]] static void throw_traversal_limit() {
    throw ConversionFailure{
        PackageError::capnp("Exceeded message traversal limit.  See capnp::ReaderOptions.")};
  }

  std::vector<Segment> segments_;
  const Segment* last_ = nullptr;
  StepCache cache_;                    // candidates by struct hash, with the sequence guesses
  std::vector<Candidate> candidates_;  // per cache entry
  std::uint64_t budget_;
};

// Touches the step of the sample a little ahead, so its bytes are in the
// cache when the sample is read.
class StepPrefetcher {
 public:
  explicit StepPrefetcher(capnp::List<profile_schema::CycleSample>::Reader samples) : count_(samples.size()) {
    if (count_ < 2) return;
    auto first = capnp::toAny(samples[0]);
    base_ = reinterpret_cast<std::uintptr_t>(first.getDataSection().begin());
    stride_ = reinterpret_cast<std::uintptr_t>(capnp::toAny(samples[1]).getDataSection().begin()) - base_;
    pointer_at_ = first.getDataSection().size();
    if (first.getPointerSection().size() == 0 || stride_ < pointer_at_ + 8) count_ = 0;
  }

  void ahead_of(std::size_t position) const {
    std::size_t index = position + distance;
    if (index >= count_) return;
    std::uintptr_t pointer = base_ + index * stride_ + pointer_at_;
    std::uint64_t word;
    std::memcpy(&word, reinterpret_cast<const void*>(pointer), 8);
    if ((word & 3) != 0) return;  // not a plain struct pointer
    std::uintptr_t target = pointer + 8 + static_cast<std::uintptr_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(word)) >> 2) * 8;
    for (std::uintptr_t line = 0; line < lines * 64; line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(target + line));
  }

 private:
  static constexpr std::size_t distance = 16;
  static constexpr std::uintptr_t lines = 5;
  std::size_t count_ = 0;
  std::uintptr_t base_ = 0;
  std::uintptr_t stride_ = 0;
  std::uintptr_t pointer_at_ = 0;
};

}  // namespace

class TileReader::State {
 public:
  explicit State(const MessageBytes& bytes)
      : options_(reader_options(bytes.words().size())),
        message_(bytes.words(), options_),
        tiles_(message_.getRoot<profile_schema::Profile>().getTiles()),
        encoded_(message_, bytes.words(), options_.traversalLimitInWords * 8) {}

  void read(std::size_t index, TileProfile& tile) {
    auto tile_reader = tiles_[static_cast<unsigned>(index)];
    tile.physical_tile = tile_reader.getPhysicalTile();
    auto samples = tile_reader.getSamples();
    tile.samples.reserve(samples.size());
    populate_for_writing(tile.samples.data(), samples.size() * sizeof(CycleSample));
    std::size_t position = 0;
    StepPrefetcher prefetcher(samples);
    for (auto sample : samples) {
      prefetcher.ahead_of(position);
      auto step = sample.getStep();
      if (const auto* known = encoded_.find(step, position++)) {
        tile.samples.push_back(CycleSample{*known, sample.getStartCycle(), sample.getEndCycle()});
        continue;
      }
      view_.load(step);
      const auto& interned = steps_.intern(view_);
      encoded_.remember(step, interned, position - 1);
      tile.samples.push_back(CycleSample{interned, sample.getStartCycle(), sample.getEndCycle()});
    }
  }

 private:
  capnp::ReaderOptions options_;
  capnp::FlatArrayMessageReader message_;
  capnp::List<profile_schema::TileProfile>::Reader tiles_;
  StepInterner steps_;
  StepView view_;
  EncodedStepCache encoded_;
};

TileReader::TileReader(const MessageBytes& bytes) : state_(std::make_unique<State>(bytes)) {}
TileReader::~TileReader() = default;

void TileReader::read(std::size_t index, TileProfile& tile) { state_->read(index, tile); }

}  // namespace tarn_package::detail
