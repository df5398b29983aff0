#include "kiv_lib/impl/KivSampleRing.h"

#include <algorithm>
#include <cstring>

namespace jov {
namespace kiv {

namespace {

static_assert(sizeof(kiv_field_value_data) % sizeof(uint64_t) == 0,
              "the value union is read in 64-bit words");

// True when no byte past the union's first 64-bit word is set: the word alone restores it.
bool fits_one_word(const kiv_field_value_data& value) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&value);
  uint64_t any = 0;
  for (size_t at = sizeof(uint64_t); at < sizeof(value); at += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, bytes + at, sizeof(word));
    any |= word;
  }
  return any == 0;
}

}  // namespace

KivSampleSlab::Chunk* KivSampleSlab::take() {
  if (!free_.empty()) {
    Chunk* chunk = free_.back();
    free_.pop_back();
    return chunk;
  }
  if (used_in_last_block_ == kChunksPerBlock) {
    blocks_.emplace_back(new Chunk[kChunksPerBlock]);
    used_in_last_block_ = 0;
  }
  return &blocks_.back()[used_in_last_block_++];
}

KivSampleRing::~KivSampleRing() { release_chunk(); }

void KivSampleRing::push_back(uint64_t last_time, kiv_field_type_t type,
                              const kiv_field_value_data& value) {
  const bool compact = !whole_ && fits_one_word(value);
  size_t grown = capacity_;
  if (size_ == capacity_) grown = capacity_ == 0 ? KivSampleSlab::kChunkSamples : 2 * capacity_;
  if (!compact && !whole_) {
    move_whole(grown);
  } else if (size_ == capacity_) {
    if (whole_) {
      move_whole(grown);
    } else {
      move_compact(grown);
    }
  }
  const size_t at = slot(size_);
  if (compact) {
    KivCompactSample& sample = compact_[at];
    sample.last_time = last_time;
    sample.word = value.l_int;
    sample.type = type;
  } else {
    KivCacheEntry& entry = whole_[at];
    entry.last_time = last_time;
    entry.type = type;
    entry.value = value;
  }
  ++size_;
  peak_ = std::max(peak_, size_);
}

void KivSampleRing::pop_front(size_t count) {
  if (count >= size_) {
    head_ = 0;
    size_ = 0;
    return;
  }
  head_ = slot(count);
  size_ -= count;
}

void KivSampleRing::trim() {
  const size_t peak = peak_;
  peak_ = size_;
  if (peak == 0) {
    release_chunk();
    heap_.reset();
    whole_.reset();
    compact_ = nullptr;
    capacity_ = 0;
    head_ = 0;
    return;
  }
  // Growth doubles, so a steady key's room is at most twice its peak: keeping up to twice the
  // rounded peak never takes room a steady key needs, and a peak that wobbles by a sample
  // either side of a power of two does not shrink and regrow the ring each time.
  size_t keep = whole_ ? 1 : KivSampleSlab::kChunkSamples;
  while (keep < peak) keep *= 2;
  if (capacity_ <= 2 * keep) return;
  if (whole_) {
    move_whole(keep);
  } else {
    move_compact(keep);
  }
}

void KivSampleRing::copy_value(size_t i, kiv_field_value_data* out) const {
  const size_t at = slot(i);
  if (whole_) {
    *out = whole_[at].value;
    return;
  }
  // A compact sample had nothing past its first word.
  *out = kiv_field_value_data{};
  out->l_int = compact_[at].word;
}

void KivSampleRing::move_compact(size_t capacity) {
  KivSampleSlab::Chunk* chunk = nullptr;
  std::unique_ptr<KivCompactSample[]> heap;
  KivCompactSample* to = nullptr;
  if (capacity == KivSampleSlab::kChunkSamples) {
    chunk = slab_->take();
    to = chunk->samples;
  } else {
    heap.reset(new KivCompactSample[capacity]);
    to = heap.get();
  }
  for (size_t i = 0; i < size_; ++i) to[i] = compact_[slot(i)];
  release_chunk();
  chunk_ = chunk;
  heap_ = std::move(heap);
  compact_ = to;
  capacity_ = capacity;
  head_ = 0;
}

void KivSampleRing::move_whole(size_t capacity) {
  std::unique_ptr<KivCacheEntry[]> fresh(new KivCacheEntry[capacity]);
  for (size_t i = 0; i < size_; ++i) {
    KivCacheEntry& entry = fresh[i];
    entry.last_time = time_at(i);
    entry.type = type_at(i);
    copy_value(i, &entry.value);
  }
  release_chunk();
  heap_.reset();
  compact_ = nullptr;
  whole_ = std::move(fresh);
  capacity_ = capacity;
  head_ = 0;
}

void KivSampleRing::release_chunk() {
  if (chunk_ == nullptr) return;
  slab_->give_back(chunk_);
  chunk_ = nullptr;
}

}  // namespace kiv
}  // namespace jov
