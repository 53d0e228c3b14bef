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

std::uint32_t load32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

std::uint64_t load64(const std::uint8_t* at) {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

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
  struct Segment {
    const std::uint8_t* begin;
    const std::uint8_t* end;
  };
  // A step struct as it lies in the message: where its data section starts
  // (its pointer section follows) and the sizes of both.
  struct Body {
    const std::uint8_t* start = nullptr;
    std::uint32_t data_bytes = 0;
    std::uint32_t pointers = 0;
  };

  EncodedStepCache(const capnp::FlatArrayMessageReader& message, kj::ArrayPtr<const capnp::word> words,
                   std::uint64_t byte_budget)
      : copy_limit_(words.size() * 8 / 2 + (1 << 20)), budget_(byte_budget) {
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
    return find(body_of(step), position);
  }

  // The same for a step struct found straight in the bytes (Body, below).
  const std::shared_ptr<const ProfileStep>* find(const Body& body, std::size_t position) {
    extent_ = {};
    if (position == 0) cache_.restart();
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

  // The segment holding `at`, or null.
  const Segment* segment_containing(const std::uint8_t* at) { return segment_of(at); }

  // The bytes of the step last found or remembered (their whole tree).
  struct Extent {
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
  };
  Extent last_extent() const { return extent_; }

  // Remembers the encoding of `step`, which decoded to `interned`.
  void remember(profile_schema::ProfileStep::Reader step, const std::shared_ptr<const ProfileStep>& interned,
                std::size_t position) {
    extent_ = {};
    if (!try_remember(step, interned, position)) cache_.restart();  // breaks the chain of successors
  }

 private:
  struct Candidate {
    std::size_t before;  // bytes of the extent before the struct
    std::uint32_t data_bytes;
    std::uint32_t pointers;
    std::size_t at;    // where the first copy's bytes start in `copies_`
    std::size_t size;  // the extent's length
    std::shared_ptr<const ProfileStep> step;
  };

  // Whether the step at `body` repeats the encoding of `candidate`.
  bool match(const Candidate& candidate, const Body& body, const Segment& segment) {
    if (candidate.data_bytes != body.data_bytes || candidate.pointers != body.pointers) return false;
    if (candidate.before > static_cast<std::size_t>(body.start - segment.begin)) return false;
    const std::uint8_t* lo = body.start - candidate.before;
    if (candidate.size > static_cast<std::size_t>(segment.end - lo)) return false;
    if (candidate.size > budget_) throw_traversal_limit();
    budget_ -= candidate.size;
    // The struct's own words first: its numbers, and its pointers, which
    // hold the offsets and lengths of its texts and lists, reject almost
    // every different step; then the bytes around it, each byte once.
    const std::size_t own = body.data_bytes + 8 * std::size_t{body.pointers};  // whole words
    const std::uint8_t* expected = copies_.data() + candidate.at;
    for (std::size_t at = 0; at < own; at += 8)
      if (load64(body.start + at) != load64(expected + candidate.before + at)) return false;
    const std::size_t after = candidate.size - candidate.before - own;
    if ((candidate.before != 0 && std::memcmp(lo, expected, candidate.before) != 0) ||
        (after != 0 && std::memcmp(body.start + own, expected + candidate.before + own, after) != 0))
      return false;
    extent_ = {lo, lo + candidate.size};
    return true;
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
    if (length > budget_ || copies_.size() + length > copy_limit_) return false;
    const std::uint32_t entry = cache_.add(hash);
    candidates_.push_back(
        Candidate{static_cast<std::size_t>(body.start - lo), body.data_bytes, body.pointers, copies_.size(), length, interned});
    copies_.insert(copies_.end(), lo, hi);
    extent_ = {lo, hi};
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

  // The segment holding `at`, or null.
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
  // The candidates' bytes, copied together: compared with every sample, so
  // kept close, and independent of the message's pages (which the reader
  // lets go of as it goes). Bounded by half the message (and a little), so
  // a crafted report cannot turn into more memory than it occupies; steps
  // beyond that take the decoding path.
  std::vector<std::uint8_t> copies_;
  std::size_t copy_limit_;
  Extent extent_;
  std::uint64_t budget_;
};

// A tile's samples as they lie in the message. When the list is a plain
// list of structs in one segment, with room for both cycle values and the
// step pointer (as every writer makes it), each sample is read straight
// from its bytes; `plain` is false otherwise, and the library's readers
// take every sample.
struct SampleList {
  std::size_t count = 0;
  bool plain = false;
  const std::uint8_t* base = nullptr;  // the first sample's data section
  std::size_t stride = 0;              // bytes from one sample to the next
  std::size_t data_bytes = 0;          // the step pointer follows the data section
  EncodedStepCache::Segment segment{};

  SampleList(capnp::List<profile_schema::CycleSample>::Reader samples, EncodedStepCache& encoded)
      : count(samples.size()) {
    if (count == 0) return;
    auto first = capnp::toAny(samples[0]);
    base = first.getDataSection().begin();
    data_bytes = first.getDataSection().size();
    const std::size_t pointers = first.getPointerSection().size();
    stride = data_bytes + 8 * pointers;
    if (count > 1 && capnp::toAny(samples[1]).getDataSection().begin() != base + stride) return;
    const auto* found = encoded.segment_containing(base);
    if (!found || data_bytes < 8 || pointers < 1) return;
    if (count > static_cast<std::size_t>(found->end - base) / stride) return;
    segment = *found;
    plain = true;
  }

  const std::uint8_t* element(std::size_t index) const { return base + index * stride; }

  // The step struct a sample's pointer refers to, when it is a plain struct
  // pointer to a non-empty struct inside the segment; an empty Body
  // otherwise (null, far or foreign pointers take the library's path).
  EncodedStepCache::Body step_of(const std::uint8_t* sample) const {
    const std::uint8_t* at = sample + data_bytes;
    const std::uint64_t word = load64(at);
    if ((word & 3) != 0 || word == 0) return {};
    const std::uint32_t data_words = static_cast<std::uint32_t>(word >> 32) & 0xffff;
    const auto pointers = static_cast<std::uint32_t>(word >> 48);
    if (data_words == 0) return {};
    const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(word)) >> 2;
    const std::int64_t target = (at + 8 - segment.begin) + offset * 8;
    const std::int64_t size = segment.end - segment.begin;
    if (target < 0 || target > size || (std::int64_t{data_words} + pointers) * 8 > size - target) return {};
    return {segment.begin + target, data_words * 8, pointers};
  }

  // Asks for the step of sample `index` to be brought into the cache, so
  // it is there when that sample's turn comes.
  void prefetch_step(std::size_t index) const {
    if (!plain || index >= count) return;
    const std::uint8_t* at = element(index) + data_bytes;
    const std::uint64_t word = load64(at);
    if ((word & 3) != 0) return;
    const auto target = reinterpret_cast<std::uintptr_t>(at + 8) +
                        static_cast<std::uintptr_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(word)) >> 2) * 8;
    for (std::uintptr_t line = 0; line < 5 * 64; line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(target + line));
  }
};

}  // namespace

class TileReader::State {
 public:
  // How many samples ahead the step is prefetched: far enough to hide a
  // miss, near enough that the bytes are still in the cache.
  static constexpr std::size_t prefetch_distance = 64;

  explicit State(const MessageBytes& bytes)
      : bytes_(bytes),
        options_(reader_options(bytes.words().size())),
        message_(bytes.words(), options_),
        tiles_(message_.getRoot<profile_schema::Profile>().getTiles()),
        encoded_(message_, bytes.words(), options_.traversalLimitInWords * 8) {}

  void read(std::size_t index, TileProfile& tile) {
    auto tile_reader = tiles_[static_cast<unsigned>(index)];
    tile.physical_tile = tile_reader.getPhysicalTile();
    auto samples = tile_reader.getSamples();
    tile.samples.reserve(samples.size());
    populate_for_writing(tile.samples.data(), samples.size() * sizeof(CycleSample));
    const SampleList list(samples, encoded_);
    TouchedBytes touched(list);
    for (std::size_t position = 0; position < list.count; ++position) {
      list.prefetch_step(position + prefetch_distance);
      // The common case, straight from the bytes: a plain step pointer to
      // a step whose encoding was seen before.
      const EncodedStepCache::Body body = list.plain ? list.step_of(list.element(position)) : EncodedStepCache::Body{};
      if (body.start) {
        if (const auto* known = encoded_.find(body, position)) {
          touched.add(encoded_.last_extent());
          const std::uint8_t* element = list.element(position);
          tile.samples.push_back(CycleSample{*known, load32(element), load32(element + 4)});
          continue;
        }
      }
      auto sample = samples[static_cast<unsigned>(position)];
      auto step = sample.getStep();
      const std::shared_ptr<const ProfileStep>* known = body.start ? nullptr : encoded_.find(step, position);
      if (!known) {
        view_.load(step);
        known = &steps_.intern(view_);
        encoded_.remember(step, *known, position);
      }
      touched.add(encoded_.last_extent());
      tile.samples.push_back(CycleSample{*known, sample.getStartCycle(), sample.getEndCycle()});
    }
    let_go(index, touched);
  }

 private:
  // The span of the message a tile was read from: its samples list and
  // every step's tree; unknown (and kept) when any sample was read another
  // way.
  struct TouchedBytes {
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
    bool known = false;

    TouchedBytes() = default;
    explicit TouchedBytes(const SampleList& list)
        : begin(list.base), end(list.base + list.count * list.stride), known(list.plain) {}

    void add(EncodedStepCache::Extent extent) {
      if (!extent.begin) {
        known = false;
        return;
      }
      begin = std::min(begin, extent.begin);
      end = std::max(end, extent.end);
    }
  };

  // The bytes of a tile are not read again once it is done: their pages
  // leave this process (they stay in the page cache), so a report in memory
  // costs its samples, not its file. The kernel maps a large file in 2 MiB
  // runs, and letting go of part of one would split it first (slow), so
  // only whole runs go; the bytes of consecutive tiles are gathered until
  // they cover a few, and the run a tile ends in goes with the next tiles.
  void let_go(std::size_t index, const TouchedBytes& touched) {
    const bool continues = touched.known && pending_.known && index == last_index_ + 1;
    if (continues) {
      pending_.begin = std::min(pending_.begin, touched.begin);
      pending_.end = std::max(pending_.end, touched.end);
    } else {
      release(pending_);
      pending_ = touched;
    }
    last_index_ = index;
    if (pending_.known && static_cast<std::size_t>(pending_.end - pending_.begin) >= release_bytes)
      pending_.begin = std::min(pending_.end, release(pending_));
  }

  // Lets go of the whole runs inside `range`; returns where they end.
  const std::uint8_t* release(const TouchedBytes& range) const {
    if (!range.known) return range.begin;
    return static_cast<const std::uint8_t*>(
        bytes_.done_with_blocks(range.begin, static_cast<std::size_t>(range.end - range.begin)));
  }

  static constexpr std::size_t release_bytes = std::size_t{8} << 20;

  const MessageBytes& bytes_;
  TouchedBytes pending_{};
  std::size_t last_index_ = 0;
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
