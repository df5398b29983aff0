// The samples of one cache key, oldest first, in a ring that is reused from pass to pass: once a
// key holds what its limits keep, appending and evicting allocate and free nothing. Not
// thread-safe: the owner's lock guards it (the cache manager's cache_mutex_).
#ifndef KIV_LIB_IMPL_KIVSAMPLERING_H_
#define KIV_LIB_IMPL_KIVSAMPLERING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/kiv.h"

namespace jov {
namespace kiv {

// One cached sample.
struct KivCacheEntry {
  uint64_t last_time;  // the value's time stamp, ms since the epoch
  kiv_field_type_t type;
  kiv_field_value_data value;
};

// A ring's compact samples: the time stamp, the type and the union's first 64 bits.
struct KivCompactSample {
  uint64_t last_time;
  int64_t word;  // every other byte of the union was 0
  kiv_field_type_t type;
};

// Room for the first samples of many rings, handed out in the order the rings ask for it, so the
// rings of keys created one after the other (a watch's, which a pass walks in key order) sit side
// by side. Freed room is reused, never returned before the slab goes. Not thread-safe: the
// owner's lock guards it, and it must outlive the rings that use it.
class KivSampleSlab {
 public:
  static constexpr size_t kChunkSamples = 16;
  struct Chunk {
    KivCompactSample samples[kChunkSamples];
  };

  KivSampleSlab() = default;
  KivSampleSlab(const KivSampleSlab&) = delete;
  KivSampleSlab& operator=(const KivSampleSlab&) = delete;

  Chunk* take();
  void give_back(Chunk* chunk) { free_.push_back(chunk); }

 private:
  static constexpr size_t kChunksPerBlock = 256;

  std::vector<std::unique_ptr<Chunk[]>> blocks_;
  size_t used_in_last_block_ = kChunksPerBlock;
  std::vector<Chunk*> free_;
};

// Nearly every value is a number (or a short string) with no byte set past its first 64-bit
// word, so a ring keeps its samples compact: a tenth of a whole record. The first
// KivSampleSlab::kChunkSamples of them take a chunk of the slab; more move to storage of the
// ring's own, which grows by doubling. The first value that needs more than a compact sample
// turns the ring into one of whole records, and it stays one until a trim finds that it held
// nothing since the trim before. Either way a read hands back the very union that was appended.
//
// Room follows use, measured from one trim to the next: a trim keeps room for the most samples
// the ring held since the trim before (its peak), so a key appended to and evicted at a steady
// rate never reallocates. The slack it keeps: room beyond twice the peak rounded up to a power of
// two (at least a slab chunk for compact samples) goes back, down to that rounded peak; so a
// trimmed ring holds less than four times its peak, or one chunk, and one that held nothing
// since the trim before gives all its room back.
class KivSampleRing {
 public:
  explicit KivSampleRing(KivSampleSlab* slab) : slab_(slab) {}
  ~KivSampleRing();
  KivSampleRing(const KivSampleRing&) = delete;
  KivSampleRing& operator=(const KivSampleRing&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room held, in samples.
  size_t capacity() const { return capacity_; }
  // True while the samples are kept as whole records.
  bool holds_whole_records() const { return whole_ != nullptr; }

  // Grows the ring by doubling when it is full.
  void push_back(uint64_t last_time, kiv_field_type_t type, const kiv_field_value_data& value);
  // Removes the oldest `count` samples (all of them when `count` is at least size()).
  void pop_front(size_t count);
  // Lets go of the room the samples since the last trim did not need (see the class comment).
  // Callers that bound a key call it once per clean-up, after they evicted.
  void trim();

  // `i` counts from the oldest sample, below size().
  uint64_t time_at(size_t i) const {
    const size_t at = slot(i);
    return whole_ ? whole_[at].last_time : compact_[at].last_time;
  }
  kiv_field_type_t type_at(size_t i) const {
    const size_t at = slot(i);
    return whole_ ? whole_[at].type : compact_[at].type;
  }
  // The union's first 64 bits (the integer, the double, or the start of a string).
  int64_t word_at(size_t i) const {
    const size_t at = slot(i);
    return whole_ ? whole_[at].value.l_int : compact_[at].word;
  }
  // The whole union as it was appended.
  void copy_value(size_t i, kiv_field_value_data* out) const;

 private:
  size_t slot(size_t i) const {
    const size_t at = head_ + i;
    return at < capacity_ ? at : at - capacity_;
  }
  // Moves the compact samples, oldest first, into storage of `capacity` samples (at least
  // size()): a chunk of the slab for its size, else storage of the ring's own.
  void move_compact(size_t capacity);
  // Moves the samples, oldest first, into whole records of `capacity` samples.
  void move_whole(size_t capacity);
  void release_chunk();

  KivSampleSlab* const slab_;
  KivSampleSlab::Chunk* chunk_ = nullptr;     // compact storage from the slab
  std::unique_ptr<KivCompactSample[]> heap_;  // compact storage beyond a chunk
  std::unique_ptr<KivCacheEntry[]> whole_;    // the storage once a sample needed a whole record
  KivCompactSample* compact_ = nullptr;       // chunk_'s or heap_'s samples
  size_t capacity_ = 0;
  size_t head_ = 0;  // slot of the oldest sample
  size_t size_ = 0;
  size_t peak_ = 0;  // the most samples held since the last trim
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVSAMPLERING_H_
