// Checks of the cache manager: the sample cache's count and age limits and reads, the job
// statistics report, and the health values' window reads and cap.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/impl/KivCacheManagerImpl.h"
#include "kiv_lib/impl/KivSampleRing.h"

using jov::kiv::KivCacheManagerImpl;
using jov::kiv::KivSampleRing;
using jov::kiv::KivSampleSlab;

namespace {

// Every helper below reads and writes the one key of GPU 0 and the GPU temperature field, so each
// sample-cache case works on a single key.
constexpr uint32_t kGpu = 0;
constexpr kiv_field_t kField = KIV_FI_GPU_TEMP;
constexpr double kHour = 3600.0;
// The largest uint64_t has three uses here: a count limit too big to remove anything, a window end
// past every time stamp, and the minimum that a summary with no readings reports.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// Wall-clock milliseconds, the unit of the samples' time stamps. Cases on a cache built without a
// clock keep their ages far from every limit.
uint64_t now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// The record is zeroed first, so padding and the union's unused bytes are zero. The memcmp checks
// below depend on that when they compare a read-back union with one built here.
kiv_field_value int_value(kiv_field_t field, uint64_t ts, int64_t v) {
  kiv_field_value value;
  std::memset(&value, 0, sizeof(value));
  value.field_id = field;
  value.status = 0;
  value.ts = ts;
  value.type = INTEGER;
  value.value.l_int = v;
  return value;
}

// A string value that fills all of its bytes, with no terminator.
kiv_field_value unterminated_string(kiv_field_t field, uint64_t ts, char fill) {
  // Starts from the zeroed integer record so every other field is defined, then overwrites all
  // KIV_MAX_STR_LENGTH bytes. Reads are expected to hand back KIV_MAX_STR_LENGTH - 1 characters
  // and a terminator.
  kiv_field_value value = int_value(field, ts, 0);
  value.type = STRING;
  std::memset(value.value.str, fill, sizeof(value.value.str));
  return value;
}

// Time stamps end at last_ts and sit one millisecond apart. For example, first 1, last 5 and
// last_ts T give values 1..5 at T-4..T. An ASSERT failing in this void helper only returns from
// it, not from the test.
void add_samples(KivCacheManagerImpl* cache, int64_t first, int64_t last, uint64_t last_ts) {
  for (int64_t i = first; i <= last; ++i) {
    const uint64_t ts = last_ts - static_cast<uint64_t>(last - i);
    ASSERT_EQ(cache->kiv_update_cache(kGpu, int_value(kField, ts, i)), KIV_ST_OK);
  }
}

// Gives -1 when the key has no samples. Every value the cases store is positive, so -1 stands for
// an empty key.
int64_t latest(KivCacheManagerImpl* cache) {
  kiv_field_value value;
  std::memset(&value, 0, sizeof(value));
  if (cache->kiv_field_get_latest_value(kGpu, kField, &value) != KIV_ST_OK) return -1;
  return value.value.l_int;
}

// Walks the forward read from time 0, each call handing back one sample and the start time of the
// next call, until a call fails. The 1000-value cap stops the loop if `next` ever failed to
// advance.
std::vector<int64_t> cached(KivCacheManagerImpl* cache) {
  std::vector<int64_t> values;
  uint64_t since = 0;
  while (values.size() < 1000) {
    kiv_field_value value;
    std::memset(&value, 0, sizeof(value));
    uint64_t next = 0;
    if (cache->kiv_field_get_value_since(kGpu, kField, since, &next, &value) != KIV_ST_OK) break;
    values.push_back(value.value.l_int);
    since = next;
  }
  return values;
}

// ---- count and age limits ---------------------------------------------------------------------

TEST(CacheBoundsTest, SampleLimitDropsTheOldestSamples) {
  // Five samples with a count limit of two: the three oldest go, and the newest is still what the
  // latest read returns.
  KivCacheManagerImpl cache;
  const uint64_t now = now_ms();
  add_samples(&cache, 1, 5, now);
  EXPECT_EQ(cache.evict_cache(kGpu, kField, 2, kHour), KIV_ST_OK);
  EXPECT_EQ(cached(&cache), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(latest(&cache), 5);
}

TEST(CacheBoundsTest, SampleLimitZeroKeepsNoSample) {
  // A count limit of zero empties the key, so the latest read reports NOT_FOUND (-1) and the
  // forward walk finds nothing.
  KivCacheManagerImpl cache;
  const uint64_t now = now_ms();
  add_samples(&cache, 1, 3, now);
  EXPECT_EQ(cache.evict_cache(kGpu, kField, 0, kHour), KIV_ST_OK);
  EXPECT_EQ(latest(&cache), -1);
  EXPECT_EQ(cached(&cache), std::vector<int64_t>{});
}

TEST(CacheBoundsTest, AgeLimitDropsOlderSamples) {
  // Samples 1 and 2 are a minute old and 3 and 4 are current, so an age limit of 30 s removes only
  // the first pair.
  KivCacheManagerImpl cache;
  const uint64_t now = now_ms();
  add_samples(&cache, 1, 2, now - 60000);
  add_samples(&cache, 3, 4, now);
  EXPECT_EQ(cache.evict_cache(kGpu, kField, 10, 30.0), KIV_ST_OK);
  EXPECT_EQ(cached(&cache), (std::vector<int64_t>{3, 4}));
}

TEST(CacheBoundsTest, AgeLimitZeroKeepsNoSample) {
  // A zero age limit removes samples only 10 ms old, which leaves the key with no newest value.
  KivCacheManagerImpl cache;
  const uint64_t now = now_ms();
  add_samples(&cache, 1, 3, now - 10);
  EXPECT_EQ(cache.evict_cache(kGpu, kField, 10, 0.0), KIV_ST_OK);
  EXPECT_EQ(latest(&cache), -1);
}

// Each count limit is at least the three samples stored, so each must keep all of them. The values
// sit on both sides of 2^31 and 2^32 and end at the largest uint64_t.
class SampleLimitTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SampleLimitTest, KeepsEverySampleUpToTheLimit) {
  KivCacheManagerImpl cache;
  const uint64_t now = now_ms();
  add_samples(&cache, 1, 3, now);
  EXPECT_EQ(cache.evict_cache(kGpu, kField, GetParam(), kHour), KIV_ST_OK);
  EXPECT_EQ(latest(&cache), 3);
  EXPECT_EQ(cached(&cache), (std::vector<int64_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(LargeLimits, SampleLimitTest,
                         ::testing::Values(3ULL, 4ULL, 2147483647ULL, 2147483648ULL,
                                           2147483652ULL, 4294967294ULL, 4294967295ULL,
                                           4294967297ULL, 18446744073709551615ULL),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           // gtest case names take only letters, digits and underscores, so the
                           // limit's decimal digits name each instance.
                           return std::to_string(info.param);
                         });

// Ages measured against a clock the case sets, so the boundaries are exact.
class ClockedCacheTest : public ::testing::Test {
 protected:
  // clock_ms_ is declared before cache_, so it is set before the cache's clock lambda can read it.
  // The lambda reads the member on each call, which lets a case move time after construction.
  static constexpr uint64_t kNow = 1700000000000ULL;
  uint64_t clock_ms_ = kNow;
  KivCacheManagerImpl cache_{[this] { return clock_ms_; }};
};

// At clock kNow with a 30 s limit, the sample at kNow-30001 is 30.001 s old and goes, while the
// one at kNow-30000 is exactly 30 s old and stays. The limit is compared in seconds against
// millisecond stamps, and equality keeps a sample.
TEST_F(ClockedCacheTest, AgeLimitIsInSecondsAndKeepsASampleExactlyAtTheLimit) {
  ASSERT_EQ(cache_.kiv_update_cache(kGpu, int_value(kField, kNow - 30001, 1)), KIV_ST_OK);
  ASSERT_EQ(cache_.kiv_update_cache(kGpu, int_value(kField, kNow - 30000, 2)), KIV_ST_OK);
  ASSERT_EQ(cache_.kiv_update_cache(kGpu, int_value(kField, kNow, 3)), KIV_ST_OK);
  EXPECT_EQ(cache_.evict_cache(kGpu, kField, 10, 30.0), KIV_ST_OK);
  EXPECT_EQ(cached(&cache_), (std::vector<int64_t>{2, 3}));
  // An hour later the newest sample sits exactly at a limit of one hour; the largest count
  // limit removes nothing by itself.
  clock_ms_ = kNow + 3600000;
  // With the clock at kNow + 3600 s, sample 2 is 3630 s old and goes. Sample 3 is 3600 s old,
  // exactly the limit, so it stays.
  EXPECT_EQ(cache_.evict_cache(kGpu, kField, kAllOnes, kHour), KIV_ST_OK);
  EXPECT_EQ(cached(&cache_), (std::vector<int64_t>{3}));
}

// Samples arrive out of time order: old, young, old. Age eviction walks from the oldest end and
// stops at the first sample young enough.
TEST_F(ClockedCacheTest, AgeEvictionStopsAtTheFirstYoungSample) {
  ASSERT_EQ(cache_.kiv_update_cache(kGpu, int_value(kField, kNow - 60000, 1)), KIV_ST_OK);
  ASSERT_EQ(cache_.kiv_update_cache(kGpu, int_value(kField, kNow, 2)), KIV_ST_OK);
  ASSERT_EQ(cache_.kiv_update_cache(kGpu, int_value(kField, kNow - 60000, 3)), KIV_ST_OK);
  EXPECT_EQ(cache_.evict_cache(kGpu, kField, 10, 30.0), KIV_ST_OK);
  // Only the leading old sample goes; the old one behind the young one stays and is the newest.
  EXPECT_EQ(latest(&cache_), 3);
  // The stats string lists each key as <gpu,field:count>. Two samples remain, the young one and
  // the old one appended after it.
  EXPECT_EQ(cache_.get_cache_stats(), "Cache samples:<0,201:2>  Job caches:");
}

// Evicting a key that never held samples is NOT_FOUND. A key emptied by a zero limit also answers
// NOT_FOUND to later evictions, yet it stays listed with a count of 0 and accepts new samples.
TEST(CacheEvictionTest, KeyWithoutSamplesIsNotFoundAndStays) {
  KivCacheManagerImpl cache;
  EXPECT_EQ(cache.evict_cache(kGpu, kField, 10, kHour), KIV_ST_NOT_FOUND);
  add_samples(&cache, 1, 2, now_ms());
  EXPECT_EQ(cache.evict_cache(kGpu, kField, 0, kHour), KIV_ST_OK);
  EXPECT_EQ(cache.evict_cache(kGpu, kField, 10, kHour), KIV_ST_NOT_FOUND);
  EXPECT_EQ(cache.get_cache_stats(), "Cache samples:<0,201:0>  Job caches:");
  // An emptied key takes samples again.
  add_samples(&cache, 7, 7, now_ms());
  EXPECT_EQ(latest(&cache), 7);
}

// ---- sample storage ---------------------------------------------------------------------------

// A script of appends and evictions on one key. Values count up from 1, each stamped a
// millisecond after the one before: about a minute before the clock up to `old_through`, a few
// seconds before it after that. Every eviction also drops samples older than 30 s.
struct StorageStep {
  // Number of samples appended in this step before its one eviction.
  int appends;
  // Count limit of the step's eviction; kAllOnes leaves the age limit to do any removing.
  uint64_t keep;
};
struct StorageCase {
  const char* name;
  std::vector<StorageStep> steps;
  // Values up to this one get the minute-old stamp; 0 makes every sample young.
  int64_t old_through;
  std::vector<int64_t> expected;  // the forward read after the script
};

// Values first..last inclusive; counting(5, 8) is {5, 6, 7, 8}.
std::vector<int64_t> counting(int64_t first, int64_t last) {
  std::vector<int64_t> values;
  for (int64_t v = first; v <= last; ++v) values.push_back(v);
  return values;
}

// Traces: WrapsAround keeps 5..10 of ten, then adds 11..18 with nothing removed.
// CountEvictionCrossesTheWrap keeps 5..10, then only 18, then only 28, then the last three of
// 29..38, which are 36..38. AgeEvictionCrossesTheWrap makes 1..16 a minute old, so the second
// eviction removes 5..16 by age. ShrinksAndKeepsTheOrder keeps 996..1000 of a thousand, then
// appends 1001..1020.
const StorageCase kStorageCases[] = {
    // 5..10 stay; 11..18 run past the end of the first 16 slots and start again at the front.
    {"WrapsAround", {{10, 6}, {8, kAllOnes}}, 0, counting(5, 18)},
    {"GrowsWhileWrapped", {{10, 6}, {20, kAllOnes}}, 0, counting(5, 30)},
    // The oldest sample's place passes the end of the ring again and again.
    {"CountEvictionCrossesTheWrap", {{10, 6}, {8, 1}, {10, 1}, {10, 3}}, 0, counting(36, 38)},
    // The age walk runs from the oldest slot over the end of the ring to the young 17 and 18.
    {"AgeEvictionCrossesTheWrap", {{10, 6}, {8, kAllOnes}}, 16, counting(17, 18)},
    {"ShrinksAndKeepsTheOrder", {{1000, 5}, {20, kAllOnes}}, 0, counting(996, 1020)},
    {"EmptiedLargeKeyTakesSamplesAgain", {{100, 0}, {3, kAllOnes}}, 0, counting(101, 103)},
};

class SampleStorageTest : public ::testing::TestWithParam<StorageCase> {
 protected:
  static constexpr uint64_t kNow = 1700000000000ULL;
  // A fixed clock; every stamp in the scripts is set relative to it, so the minute-old and
  // five-second-old samples fall on either side of the 30 s limit.
  KivCacheManagerImpl cache_{[] { return kNow; }};
};

TEST_P(SampleStorageTest, ReadsTheSamplesKeptInOrder) {
  const StorageCase& c = GetParam();
  int64_t v = 0;
  for (const StorageStep& step : c.steps) {
    for (int i = 0; i < step.appends; ++i) {
      ++v;
      // Young stamps are kNow - 5000 + v. The largest v in the cases is 1020, so young samples
      // stay in the past and inside 30 s, while old ones are about 60 s back and outside it.
      const uint64_t ts = (v <= c.old_through ? kNow - 60000 : kNow - 5000) + v;
      ASSERT_EQ(cache_.kiv_update_cache(kGpu, int_value(kField, ts, v)), KIV_ST_OK);
    }
    ASSERT_EQ(cache_.evict_cache(kGpu, kField, step.keep, 30.0), KIV_ST_OK);
  }
  // The forward walk returns every kept sample, because each script's stamps rise by 1 ms per
  // value.
  EXPECT_EQ(cached(&cache_), c.expected);
  // The newest kept sample is both the last one walked and what the latest read returns.
  EXPECT_EQ(latest(&cache_), c.expected.back());
}

INSTANTIATE_TEST_SUITE_P(Scripts, SampleStorageTest, ::testing::ValuesIn(kStorageCases),
                         [](const ::testing::TestParamInfo<StorageCase>& info) {
                           return std::string(info.param.name);
                         });

// An integer whose union carries bytes past its 64-bit word.
kiv_field_value tailed_value(uint64_t ts, int64_t v) {
  // Sets every byte of the union past the first eight to 0xAB. l_int still reads v, but a store
  // that kept only the 64-bit word would lose the tail.
  kiv_field_value value = int_value(kField, ts, v);
  std::memset(value.value.str + sizeof(int64_t), 0xAB, KIV_MAX_STR_LENGTH - sizeof(int64_t));
  return value;
}

TEST(SampleStorageRecordTest, EveryByteOfTheUnionComesBack) {
  // Ten samples are trimmed to 8..10, then 11..18 are appended, so the key's storage has started
  // reusing its front slots before a record with tail bytes arrives.
  KivCacheManagerImpl cache;
  const uint64_t ts = now_ms();
  add_samples(&cache, 1, 10, ts + 10);
  ASSERT_EQ(cache.evict_cache(kGpu, kField, 3, kHour), KIV_ST_OK);
  add_samples(&cache, 11, 18, ts + 18);  // wrapped when the whole record arrives
  // A number appended without tail bytes comes back without them.
  kiv_field_value newest = unterminated_string(KIV_FI_INVALID, 0, 'q');
  ASSERT_EQ(cache.kiv_field_get_latest_value(kGpu, kField, &newest), KIV_ST_OK);
  const kiv_field_value plain = int_value(kField, ts + 18, 18);
  // The stored integer had a zero tail, so the union must come back with zeros past the word, not
  // the 'q' fill.
  EXPECT_EQ(std::memcmp(&newest.value, &plain.value, sizeof(newest.value)), 0);

  const kiv_field_value tailed = tailed_value(ts + 19, 19);
  ASSERT_EQ(cache.kiv_update_cache(kGpu, tailed), KIV_ST_OK);

  newest = unterminated_string(KIV_FI_INVALID, 0, 'q');
  ASSERT_EQ(cache.kiv_field_get_latest_value(kGpu, kField, &newest), KIV_ST_OK);
  EXPECT_EQ(newest.type, INTEGER);
  // The tailed record comes back byte for byte, tail included, with its type.
  EXPECT_EQ(std::memcmp(&newest.value, &tailed.value, sizeof(newest.value)), 0);
  // The key keeps whole records now; a plain number still comes back as appended.
  add_samples(&cache, 20, 20, ts + 20);
  // Nothing was evicted since the limit of three, so 8..20, thirteen samples, walk back in order.
  EXPECT_EQ(cached(&cache), counting(8, 20));
  newest = unterminated_string(KIV_FI_INVALID, 0, 'q');
  ASSERT_EQ(cache.kiv_field_get_latest_value(kGpu, kField, &newest), KIV_ST_OK);
  const kiv_field_value plain_whole = int_value(kField, ts + 20, 20);
  // After the key switched to whole records, a plain integer still returns its zero tail, not
  // bytes left from the tailed sample.
  EXPECT_EQ(std::memcmp(&newest.value, &plain_whole.value, sizeof(newest.value)), 0);
}

TEST(SampleStorageRecordTest, ShortAndFullStringsComeBackAsWritten) {
  KivCacheManagerImpl cache;
  // The record is zeroed by int_value, so every byte after "gpu0" and its terminator is zero. The
  // final memcmp against it relies on that.
  kiv_field_value short_text = int_value(kField, 1000, 0);
  short_text.type = STRING;
  std::strcpy(short_text.value.str, "gpu0");
  ASSERT_EQ(cache.kiv_update_cache(kGpu, short_text), KIV_ST_OK);
  // Stamps go 1000, 2000, 1000. The third record is older than the second, so the forward walk
  // stops after two values, while the latest read returns the third.
  ASSERT_EQ(cache.kiv_update_cache(kGpu, unterminated_string(kField, 2000, 'x')), KIV_ST_OK);
  ASSERT_EQ(cache.kiv_update_cache(kGpu, short_text), KIV_ST_OK);

  std::vector<std::string> texts;
  uint64_t since = 0;
  kiv_field_value value = unterminated_string(KIV_FI_INVALID, 0, 'y');
  // The walk's `next` feeds the following call's start time. The loop ends on the first status
  // other than OK.
  for (uint64_t next = 0;
       cache.kiv_field_get_value_since(kGpu, kField, since, &next, &value) == KIV_ST_OK;
       since = next) {
    EXPECT_EQ(value.type, STRING);
    // strnlen bounds the copy in case a returned string lacks its terminator.
    texts.emplace_back(value.value.str, strnlen(value.value.str, KIV_MAX_STR_LENGTH));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"gpu0", std::string(KIV_MAX_STR_LENGTH - 1, 'x')}));
  kiv_field_value newest = unterminated_string(KIV_FI_INVALID, 0, 'y');
  ASSERT_EQ(cache.kiv_field_get_latest_value(kGpu, kField, &newest), KIV_ST_OK);
  // The latest read is the third append, the short string, and all its union bytes match, zeros
  // after the text included.
  EXPECT_EQ(std::memcmp(&newest.value, &short_text.value, sizeof(newest.value)), 0);
}

// A key that once held many samples gives the room back when eviction leaves few, at the first
// clean-up whose round did not need it.
TEST(SampleStorageRingTest, EvictedRoomIsReleased) {
  KivSampleSlab slab;
  // The ring draws its storage from this slab; the slab must outlive the ring.
  KivSampleRing ring(&slab);
  const kiv_field_value number = int_value(kField, 1, 1);
  // A thousand samples stamped 0..999, each with the same integer value.
  for (int i = 0; i < 1000; ++i) ring.push_back(static_cast<uint64_t>(i), INTEGER, number.value);
  // Removing 998 leaves the samples stamped 998 and 999.
  ring.pop_front(998);
  ring.trim();
  EXPECT_GE(ring.capacity(), 1000u) << "the round just gone needed it";
  ring.trim();
  // A second trim with no appends in between shrinks the room to one chunk of the slab.
  EXPECT_EQ(ring.capacity(), KivSampleSlab::kChunkSamples);
  EXPECT_EQ(ring.time_at(0), 998u);
  EXPECT_EQ(ring.time_at(1), 999u);

  const kiv_field_value tailed = tailed_value(1, 1);
  // One hundred records with tail bytes switch the ring to whole records. The two kept samples
  // stay at the front with their stamps.
  for (int i = 0; i < 100; ++i) ring.push_back(static_cast<uint64_t>(i), INTEGER, tailed.value);
  EXPECT_TRUE(ring.holds_whole_records());
  EXPECT_EQ(ring.time_at(0), 998u);
  ring.pop_front(ring.size());
  ring.trim();
  ring.trim();
  // Emptied and trimmed twice, the ring holds no room and drops whole-record mode.
  EXPECT_EQ(ring.capacity(), 0u);
  EXPECT_FALSE(ring.holds_whole_records());
  ring.push_back(5, INTEGER, number.value);
  EXPECT_FALSE(ring.holds_whole_records());
  // A plain number after the reset is kept as a word again; word_at(0) reads back the l_int of 1.
  EXPECT_EQ(ring.word_at(0), 1);
}

// A key appended to and evicted by a clean-up round after round, as the watch table's passes and
// clean-ups do it. Strings kept at least 16 whole records, whatever the limit, and kept them after
// the key emptied; a clean-up that removed more than three times the limit shrank the ring, which
// then grew back over the next appends, every round.
struct RingRoomCase {
  const char* name;
  bool strings;  // values that need whole records
  int appends_per_round;
  uint64_t keep;     // the count limit of each clean-up
  size_t most_room;  // the room the ring may hold once the rounds repeat
};

// Traces of the room bounds: at limit one with one append a round, the ring holds two samples
// before each clean-up, so most_room is 2. At limit ten with 64 appends a round, it peaks at 74
// samples, within the 128 allowed.
const RingRoomCase kRingRoomCases[] = {
    {"StringsAtLimitOne", true, 1, 1, 2},
    {"StringsEvictedByEveryCleanUp", true, 1, 0, 1},
    {"NumbersAtLimitTenCleanedEvery64Appends", false, 64, 10, 128},
    {"StringsAtLimitTenCleanedEvery64Appends", true, 64, 10, 128},
};

class RingRoomTest : public ::testing::TestWithParam<RingRoomCase> {};

// The ring is driven directly, as a cache key would be: appends, then pop_front down to the limit,
// then trim. The first kSettled rounds are ignored while the ring sizes itself.
TEST_P(RingRoomTest, SteadyRoundsKeepTheirRoomAndAnIdleRingGivesItBack) {
  const RingRoomCase& c = GetParam();
  KivSampleSlab slab;
  KivSampleRing ring(&slab);
  const kiv_field_value value =
      c.strings ? unterminated_string(kField, 0, 's') : int_value(kField, 0, 1);
  constexpr int kRounds = 20;
  constexpr int kSettled = 3;  // rounds the ring may take to find its size
  std::vector<size_t> room;    // after every append and clean-up of the settled rounds
  uint64_t ts = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < c.appends_per_round; ++i) {
      ring.push_back(++ts, value.type, value.value);
      // Capacity is recorded after each append too, so growth in the middle of a steady round
      // shows as a differing entry.
      if (round >= kSettled) room.push_back(ring.capacity());
    }
    // Removes only the excess over the limit, the same count rule as evict_cache.
    if (ring.size() > c.keep) ring.pop_front(ring.size() - c.keep);
    ring.trim();
    if (round >= kSettled) room.push_back(ring.capacity());
  }
  // Whole-record mode follows the value type: strings turn it on and numbers leave it off.
  EXPECT_EQ(ring.holds_whole_records(), c.strings);
  ASSERT_EQ(ring.size(), c.keep);
  if (c.keep > 0) {
    // The newest kept sample carries the last stamp pushed, so eviction removed from the old end.
    EXPECT_EQ(ring.time_at(ring.size() - 1), ts);
  }
  ASSERT_FALSE(room.empty());
  // Every recorded capacity equals the first, which is the case only if the ring kept one size
  // through all settled rounds.
  EXPECT_EQ(static_cast<size_t>(std::count(room.begin(), room.end(), room.front())), room.size())
      << "the ring was reallocated in a steady round";
  EXPECT_LE(room.front(), c.most_room);

  // Emptied, then a clean-up with nothing appended since: nothing is needed any more.
  ring.pop_front(ring.size());
  ring.trim();
  ring.trim();
  EXPECT_EQ(ring.capacity(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rounds, RingRoomTest, ::testing::ValuesIn(kRingRoomCases),
                         [](const ::testing::TestParamInfo<RingRoomCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- reads ------------------------------------------------------------------------------------

TEST(CacheReadTest, ForwardReadMovesPastRepeatedTimeStamps) {
  KivCacheManagerImpl cache;
  // Three samples at 100, two at 200, one at 300, valued 1 to 6.
  const uint64_t stamps[] = {100, 100, 100, 200, 200, 300};
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(cache.kiv_update_cache(kGpu, int_value(kField, stamps[i], i + 1)), KIV_ST_OK);
  }
  // One sample per time stamp, and the walk ends.
  EXPECT_EQ(cached(&cache), (std::vector<int64_t>{1, 4, 6}));

  kiv_field_value value = int_value(KIV_FI_INVALID, 0, 0);
  uint64_t next = 0;
  ASSERT_EQ(cache.kiv_field_get_value_since(kGpu, kField, 100, &next, &value), KIV_ST_OK);
  EXPECT_EQ(value.ts, 100u);
  // When the following sample's stamp is not above the returned one, next is the returned stamp
  // plus one.
  EXPECT_EQ(next, 101u);
}

TEST(CacheReadTest, ForwardReadMovesPastAnOlderFollowingSample) {
  KivCacheManagerImpl cache;
  // Stamps 300, 100, 500: sample 2 is older than the sample before it.
  ASSERT_EQ(cache.kiv_update_cache(kGpu, int_value(kField, 300, 1)), KIV_ST_OK);
  ASSERT_EQ(cache.kiv_update_cache(kGpu, int_value(kField, 100, 2)), KIV_ST_OK);
  ASSERT_EQ(cache.kiv_update_cache(kGpu, int_value(kField, 500, 3)), KIV_ST_OK);
  // From 0, sample 1 (300) comes first and next becomes 301. Sample 2 at 100 falls behind that and
  // is never returned; sample 3 at 500 is.
  EXPECT_EQ(cached(&cache), (std::vector<int64_t>{1, 3}));
}

TEST(CacheReadTest, ForwardReadEdges) {
  KivCacheManagerImpl cache;
  kiv_field_value value = int_value(KIV_FI_INVALID, 0, 0);
  uint64_t next = 99;
  EXPECT_EQ(cache.kiv_field_get_value_since(kGpu, kField, 0, &next, &value), KIV_ST_NOT_FOUND);
  EXPECT_EQ(next, 99u);  // an absent key leaves it alone
  // Both output pointers are required; either one null is BAD_PARAMETER.
  EXPECT_EQ(cache.kiv_field_get_value_since(kGpu, kField, 0, nullptr, &value),
            KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(cache.kiv_field_get_value_since(kGpu, kField, 0, &next, nullptr),
            KIV_ST_BAD_PARAMETER);

  ASSERT_EQ(cache.kiv_update_cache(kGpu, int_value(kField, 1000, 10)), KIV_ST_OK);
  kiv_field_value dbl = int_value(kField, 2000, 0);
  dbl.type = DOUBLE;
  dbl.value.dbl = 2.5;
  dbl.status = 9;  // not stored
  ASSERT_EQ(cache.kiv_update_cache(kGpu, dbl), KIV_ST_OK);

  // A status preset to 77 shows that the read leaves the caller's status field alone.
  value.status = 77;
  ASSERT_EQ(cache.kiv_field_get_value_since(kGpu, kField, 0, &next, &value), KIV_ST_OK);
  EXPECT_EQ(value.field_id, kField);
  EXPECT_EQ(value.ts, 1000u);
  EXPECT_EQ(value.type, INTEGER);
  EXPECT_EQ(value.value.l_int, 10);
  EXPECT_EQ(value.status, 77);
  // When a newer sample follows, next is that sample's stamp: 2000, not 1001.
  EXPECT_EQ(next, 2000u);

  ASSERT_EQ(cache.kiv_field_get_value_since(kGpu, kField, next, &next, &value), KIV_ST_OK);
  EXPECT_EQ(value.type, DOUBLE);
  EXPECT_EQ(value.value.dbl, 2.5);
  EXPECT_EQ(next, 2001u);  // the newest sample: its time stamp plus one

  next = 0;
  EXPECT_EQ(cache.kiv_field_get_value_since(kGpu, kField, 2001, &next, &value), KIV_ST_NOT_FOUND);
  EXPECT_EQ(next, 2001u);  // past the newest: the start time given

  kiv_field_value newest = int_value(KIV_FI_INVALID, 0, 0);
  newest.status = 55;
  // A null output is BAD_PARAMETER. A GPU with no samples for the field is NOT_FOUND and leaves
  // the record untouched, so the invalid field id survives.
  EXPECT_EQ(cache.kiv_field_get_latest_value(kGpu, kField, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(cache.kiv_field_get_latest_value(kGpu + 1, kField, &newest), KIV_ST_NOT_FOUND);
  EXPECT_EQ(newest.field_id, KIV_FI_INVALID);
  ASSERT_EQ(cache.kiv_field_get_latest_value(kGpu, kField, &newest), KIV_ST_OK);
  EXPECT_EQ(newest.field_id, kField);
  EXPECT_EQ(newest.ts, 2000u);
  EXPECT_EQ(newest.value.dbl, 2.5);
  // As with the forward read, the caller's status of 55 is kept.
  EXPECT_EQ(newest.status, 55);
}

TEST(CacheReadTest, StringsComeBackTerminated) {
  KivCacheManagerImpl cache;
  // The stored string fills every byte with 'x' and has no terminator.
  ASSERT_EQ(cache.kiv_update_cache(kGpu, unterminated_string(kField, 1000, 'x')), KIV_ST_OK);

  kiv_field_value newest = unterminated_string(KIV_FI_INVALID, 0, 'y');
  ASSERT_EQ(cache.kiv_field_get_latest_value(kGpu, kField, &newest), KIV_ST_OK);
  EXPECT_EQ(newest.type, STRING);
  // Both reads end the string at KIV_MAX_STR_LENGTH - 1 characters; the last byte of the stored
  // 'x's is replaced by the terminator.
  EXPECT_EQ(std::string(newest.value.str, strnlen(newest.value.str, KIV_MAX_STR_LENGTH)),
            std::string(KIV_MAX_STR_LENGTH - 1, 'x'));

  kiv_field_value forward = unterminated_string(KIV_FI_INVALID, 0, 'y');
  uint64_t next = 0;
  ASSERT_EQ(cache.kiv_field_get_value_since(kGpu, kField, 0, &next, &forward), KIV_ST_OK);
  EXPECT_EQ(std::string(forward.value.str, strnlen(forward.value.str, KIV_MAX_STR_LENGTH)),
            std::string(KIV_MAX_STR_LENGTH - 1, 'x'));
}

TEST(CacheStatsTest, ListsKeysInOrderAndJobsById) {
  KivCacheManagerImpl cache;
  // With nothing cached, both sections are empty. Each key or job later adds "<...> " with a
  // trailing space.
  EXPECT_EQ(cache.get_cache_stats(), "Cache samples: Job caches:");
  // GPU 1's key is created before GPU 0's; the report still lists keys by GPU, then by field.
  ASSERT_EQ(cache.kiv_update_cache(1, int_value(KIV_FI_GPU_CLOCK, 5, 1)), KIV_ST_OK);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cache.kiv_update_cache(0, int_value(KIV_FI_GPU_TEMP, 5, i)), KIV_ST_OK);
  }
  ASSERT_EQ(cache.kiv_update_cache(0, int_value(KIV_FI_GPU_CLOCK, 5, 1)), KIV_ST_OK);

  kiv_group_info_t two{};
  two.count = 2;
  two.entity_ids[0] = 3;
  two.entity_ids[1] = 1;
  // Zero-initialised, so this single-GPU job holds GPU 0.
  kiv_group_info_t one{};
  one.count = 1;
  kiv_field_group_info_t fields{};
  fields.count = 1;
  fields.field_ids[0] = KIV_FI_POWER_USAGE;
  ASSERT_EQ(cache.kiv_job_start_stats("job-b", two, fields, {}), KIV_ST_OK);
  ASSERT_EQ(cache.kiv_job_start_stats("job-a", one, fields, {}), KIV_ST_OK);

  // Jobs are listed by id, job-a before job-b even though job-b started first. Each job's number
  // is its count of GPUs, not of samples.
  EXPECT_EQ(cache.get_cache_stats(),
            "Cache samples:<0,100:1> <0,201:3> <1,100:1>  Job caches:<job-a:1> <job-b:2> ");
}

// ---- job statistics ---------------------------------------------------------------------------

constexpr uint64_t kJobStartMs = 1700000000000ULL;  // the clock when a job case starts its job
// Report start and end times are whole seconds, so expectations use this value.
constexpr uint64_t kJobStartS = kJobStartMs / 1000;
constexpr uint64_t kWatt = 1000000;  // power readings are in microwatts
// A GPU in no case's group. Process events sent through it are still accepted by the job.
constexpr uint32_t kGpuOutsideJobs = 99;
// The twelve fields every job case starts with; field updates outside this list are refused.
constexpr kiv_field_t kJobFields[] = {
    KIV_FI_GPU_MEMORY_USAGE, KIV_FI_POWER_USAGE, KIV_FI_GPU_CLOCK, KIV_FI_GPU_UTIL,
    KIV_FI_PCIE_TX, KIV_FI_PCIE_RX, KIV_FI_PCIE_BANDWIDTH, KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY,
    KIV_FI_PCIE_NAK_RCVD_COUNT_ACC, KIV_FI_PCIE_NAK_SENT_COUNT_ACC, KIV_FI_MEM_CLOCK,
    KIV_FI_GPU_TEMP};

// The copy has no bound of its own; cases pass at most 17 GPUs.
kiv_group_info_t gpu_group(const std::vector<uint32_t>& gpus) {
  kiv_group_info_t info{};
  info.count = static_cast<uint32_t>(gpus.size());
  for (size_t i = 0; i < gpus.size(); ++i) info.entity_ids[i] = gpus[i];
  return info;
}

// Relies on the zero-initialised count, which grows as each field is copied.
kiv_field_group_info_t job_fields() {
  kiv_field_group_info_t info{};
  for (kiv_field_t field : kJobFields) info.field_ids[info.count++] = field;
  return info;
}

// A cache on a clock the case moves, with one job "job" started at kJobStartMs.
class JobHarness {
 public:
  // Declared before `cache`, so the clock exists when the cache is built. Moving it changes the
  // time the cache reads at stop and query.
  uint64_t clock_ms = kJobStartMs;
  KivCacheManagerImpl cache{[this] { return clock_ms; }};

  // The gauges are the counter readings at the job's start; error counts in the report are taken
  // as differences from them.
  kiv_status_t start(const std::vector<uint32_t>& gpus, const kiv_gpu_gauges_t& gauges = {}) {
    return cache.kiv_job_start_stats("job", gpu_group(gpus), job_fields(), gauges);
  }
  // An ASSERT here ends only this helper; the test checks HasFatalFailure after the feed for that
  // reason.
  void value(uint32_t gpu, kiv_field_t field, int64_t v, uint64_t ts) {
    ASSERT_EQ(cache.kiv_update_job_stats(gpu, "job", int_value(field, ts, v)), KIV_ST_OK);
  }
  // Process events belong to the job, not to a GPU: they come through a GPU outside it.
  void process(kiv_field_t field, const std::string& text, uint64_t ts) {
    kiv_field_value event = int_value(field, ts, 0);
    event.type = STRING;
    // Copies at most sizeof(str) - 1 bytes, so the zeroed record always ends the text with a
    // terminator.
    std::memcpy(event.value.str, text.c_str(), std::min(text.size(), sizeof(event.value.str) - 1));
    ASSERT_EQ(cache.kiv_update_job_stats(kGpuOutsideJobs, "job", event), KIV_ST_OK);
  }
  void stop(const kiv_gpu_gauges_t& gauges) {
    // The gauges passed here are the counter readings at the stop.
    ASSERT_EQ(cache.kiv_job_stop_stats("job", gauges), KIV_ST_OK);
  }
};

struct SummaryRow {
  uint64_t max_value;
  uint64_t min_value;
  uint64_t average;
  double standard_deviation;
};

// What a field with no readings reports: max 0, min all ones, average 0, deviation 0.
constexpr SummaryRow kUnsampled = {0, kAllOnes, 0, 0.0};

void expect_summary(const kiv_stats_summary_t& got, const SummaryRow& want, const char* what) {
  // Labels each failure with the field and GPU it came from, as a case checks many summaries.
  SCOPED_TRACE(what);
  EXPECT_EQ(got.max_value, want.max_value);
  EXPECT_EQ(got.min_value, want.min_value);
  EXPECT_EQ(got.average, want.average);
  // The deviation is a double from a square root, so it is compared within 1e-9 rather than
  // exactly.
  EXPECT_NEAR(got.standard_deviation, want.standard_deviation, 1e-9);
}

// The nine summarised fields with what one unit of the report is in readings (memory usage under
// a memory total of 100).
struct AveragedField {
  kiv_field_t field;
  // A pointer to the matching summary member, so one loop can check all nine fields on any GPU or
  // the summary.
  kiv_stats_summary_t kiv_gpu_usage_info_t::*member;
  // Readings per report unit; for example, power arrives in microwatts, so 1000000 makes one watt.
  int64_t unit;
};

const AveragedField kAveragedFields[] = {
    {KIV_FI_POWER_USAGE, &kiv_gpu_usage_info_t::power_usage, 1000000},
    {KIV_FI_GPU_CLOCK, &kiv_gpu_usage_info_t::gpu_clock, 1000000},
    {KIV_FI_GPU_UTIL, &kiv_gpu_usage_info_t::gpu_utilization, 1},
    {KIV_FI_GPU_MEMORY_USAGE, &kiv_gpu_usage_info_t::memory_utilization, 1},
    {KIV_FI_PCIE_TX, &kiv_gpu_usage_info_t::pcie_tx, 1048576},
    {KIV_FI_PCIE_RX, &kiv_gpu_usage_info_t::pcie_rx, 1048576},
    {KIV_FI_PCIE_BANDWIDTH, &kiv_gpu_usage_info_t::pcie_total, 1},
    {KIV_FI_GPU_TEMP, &kiv_gpu_usage_info_t::gpu_temperature, 1000},
    {KIV_FI_MEM_CLOCK, &kiv_gpu_usage_info_t::memory_clock, 1000000},
};
// Nine, the number of rows above; the every-field case uses it as its count of GPUs too.
constexpr uint32_t kNumAveraged = sizeof(kAveragedFields) / sizeof(kAveragedFields[0]);

kiv_gpu_gauges_t memory_totals(uint32_t num_gpus, uint64_t total) {
  kiv_gpu_gauges_t gauges;
  // Gauges are keyed by the (GPU, field) pair; here each GPU gets the same memory total.
  for (uint32_t gpu = 0; gpu < num_gpus; ++gpu) gauges[{gpu, KIV_FI_GPU_MEMORY_TOTAL}] = total;
  return gauges;
}

std::vector<uint32_t> first_gpus(uint32_t n) {
  std::vector<uint32_t> gpus;
  for (uint32_t gpu = 0; gpu < n; ++gpu) gpus.push_back(gpu);
  return gpus;
}

// Sample standard deviation of two readings.
double deviation_of_two(double a, double b) { return std::fabs(a - b) / std::sqrt(2.0); }

struct JobReportCase {
  const char* name;
  std::vector<uint32_t> gpus;
  kiv_gpu_gauges_t start_gauges;
  std::function<void(JobHarness&)> feed;  // values, stops and clock moves after the start
  kiv_gpu_gauges_t query_gauges;
  // Runs on the report that kiv_job_get_stats filled; ASSERTs inside return only from the lambda.
  std::function<void(const kiv_job_info_t&)> expect;
};

const JobReportCase kJobReportCases[] = {
    {"PowerOverTwoGpusWithOneUnsampled", {0, 1}, {},
     [](JobHarness& h) {
       // Readings of 100 W and 300 W give max 300, min 100, average 200 and deviation 200/√2 on
       // GPU 0. GPU 1 gets none and stays unsampled.
       h.value(0, KIV_FI_POWER_USAGE, 100 * kWatt, kJobStartMs + 1000);
       h.value(0, KIV_FI_POWER_USAGE, 300 * kWatt, kJobStartMs + 2000);
       // The job is never stopped, so its end time is the clock at the query: 5 s after the start.
       h.clock_ms = kJobStartMs + 5000;  // a running job ends at the query
     },
     {},
     [](const kiv_job_info_t& r) {
       ASSERT_EQ(r.num_gpus, 2u);
       EXPECT_EQ(r.gpus[0].gpu_id, 0u);
       EXPECT_EQ(r.gpus[1].gpu_id, 1u);
       // The summary row carries all ones as its GPU id, not a real GPU.
       EXPECT_EQ(r.summary.gpu_id, 0xFFFFFFFFu);
       const double dev = deviation_of_two(100, 300);
       expect_summary(r.gpus[0].power_usage, {300, 100, 200, dev}, "gpu 0 power");
       expect_summary(r.gpus[1].power_usage, kUnsampled, "gpu 1 power");
       expect_summary(r.summary.power_usage, {300, 100, 200, dev}, "summary power");
       expect_summary(r.summary.gpu_clock, kUnsampled, "summary clock");
       EXPECT_EQ(r.gpus[0].energy_consumed, 300u);  // 1 s at 300 W
       EXPECT_EQ(r.summary.energy_consumed, 300u);
       for (const kiv_gpu_usage_info_t* u : {&r.gpus[0], &r.gpus[1], &r.summary}) {
         EXPECT_EQ(u->start_time, kJobStartS);
         EXPECT_EQ(u->end_time, kJobStartS + 5);
       }
     }},
    {"SummaryAveragesOverTheGpusWithValues", {0, 1, 2}, {},
     [](JobHarness& h) {
       // Temperatures in thousandths: 40000 and 60000 become 40 and 60 on GPU 0, and 70000 becomes
       // 70 on GPU 2. GPU 1 has none.
       h.value(0, KIV_FI_GPU_TEMP, 40000, kJobStartMs + 1);
       h.value(0, KIV_FI_GPU_TEMP, 60000, kJobStartMs + 2);
       h.value(2, KIV_FI_GPU_TEMP, 70000, kJobStartMs + 1);
     },
     {},
     [](const kiv_job_info_t& r) {
       const double dev = deviation_of_two(40, 60);
       expect_summary(r.gpus[0].gpu_temperature, {60, 40, 50, dev}, "gpu 0");
       expect_summary(r.gpus[2].gpu_temperature, {70, 70, 70, 0.0}, "gpu 2");
       // Summary average (50 + 70) / 2 = 60 averages per-GPU averages over the two GPUs with
       // readings; counting GPU 1 would give 40. The deviation likewise averages dev and 0 into
       // dev / 2.
       expect_summary(r.summary.gpu_temperature, {70, 40, 60, dev / 2}, "summary");
     }},
    {"EveryFieldAveragesOverItsOwnGpus", first_gpus(kNumAveraged), {},
     [](JobHarness& h) {
       // Field k reads 10 report units on GPUs 0 to k, so each field's summary divides by its
       // own number of GPUs and a field averaged by another's count comes out wrong.
       for (uint32_t k = 0; k < kNumAveraged; ++k) {
         const AveragedField& f = kAveragedFields[k];
         // Each reading is 10 report units, so every per-GPU summary is {10, 10, 10, 0}. Field k
         // is read on GPUs 0..k, which makes k + 1 GPUs.
         for (uint32_t gpu = 0; gpu <= k; ++gpu) h.value(gpu, f.field, 10 * f.unit, kJobStartMs + 1);
       }
     },
     // A memory total of exactly 100 still gives memory usage in percent.
     memory_totals(kNumAveraged, 100),
     [](const kiv_job_info_t& r) {
       for (uint32_t k = 0; k < kNumAveraged; ++k) {
         const AveragedField& f = kAveragedFields[k];
         const std::string name = "field " + std::to_string(f.field);
         // The summary equals 10 only if field k's total is divided by its own k + 1 GPUs.
         expect_summary(r.summary.*f.member, {10, 10, 10, 0.0}, (name + " summary").c_str());
         expect_summary(r.gpus[k].*f.member, {10, 10, 10, 0.0}, (name + " last GPU").c_str());
         if (k + 1 < kNumAveraged) {
           // GPU k + 1 has no reading of field k, so that field stays unsampled there.
           expect_summary(r.gpus[k + 1].*f.member, kUnsampled, (name + " first GPU without").c_str());
         }
       }
     }},
    {"ClocksAndUtilisationInTheirUnits", {0}, {},
     [](JobHarness& h) {
       // 1500000000 / 10^6 = 1500. The memory clock 800999999 / 10^6 truncates to 800 rather than
       // rounding to 801.
       h.value(0, KIV_FI_GPU_CLOCK, 1500000000, kJobStartMs + 1);
       h.value(0, KIV_FI_MEM_CLOCK, 800999999, kJobStartMs + 1);
       h.value(0, KIV_FI_GPU_UTIL, 55, kJobStartMs + 1);
       // Bandwidth uses a unit of 1: readings 10 and 20 average 15.
       h.value(0, KIV_FI_PCIE_BANDWIDTH, 10, kJobStartMs + 1);
       h.value(0, KIV_FI_PCIE_BANDWIDTH, 20, kJobStartMs + 2);
     },
     {},
     [](const kiv_job_info_t& r) {
       expect_summary(r.gpus[0].gpu_clock, {1500, 1500, 1500, 0}, "gpu clock");
       expect_summary(r.gpus[0].memory_clock, {800, 800, 800, 0}, "memory clock");
       expect_summary(r.gpus[0].gpu_utilization, {55, 55, 55, 0}, "utilisation");
       expect_summary(r.gpus[0].pcie_total, {20, 10, 15, deviation_of_two(10, 20)}, "pcie total");
     }},
    {"PcieThroughputDividesSignedExtremesAndUnsignedAverage", {0}, {},
     [](JobHarness& h) {
       // Transmit readings 3·2^20 and 5·2^20 + 1 divide to 3 and 5. The average (8·2^20 + 1) / 2,
       // shifted right by 20, gives 4. The deviation is taken on the raw readings, then divided by
       // 2^20.
       h.value(0, KIV_FI_PCIE_TX, 3 * 1048576, kJobStartMs + 1);
       h.value(0, KIV_FI_PCIE_TX, 5 * 1048576 + 1, kJobStartMs + 2);
       h.value(0, KIV_FI_PCIE_RX, -1048577, kJobStartMs + 1);
     },
     {},
     [](const kiv_job_info_t& r) {
       expect_summary(r.gpus[0].pcie_tx, {5, 3, 4, (2 * 1048576 + 1) / std::sqrt(2.0) / 1048576},
                      "tx");
       // -1048577 / 2^20 truncates to -1; the average shifts the unsigned total right by 20.
       expect_summary(r.gpus[0].pcie_rx, {kAllOnes, kAllOnes, (1ULL << 44) - 2, 0}, "rx");
     }},
    {"MemoryUsageUnderATotalBelow100", {0}, {},
     [](JobHarness& h) {
       // Under a memory total of 99 the percentage is not computed, so utilisation stays
       // unsampled. The largest raw reading, 70, is still reported as memory used.
       h.value(0, KIV_FI_GPU_MEMORY_USAGE, 40, kJobStartMs + 1);
       h.value(0, KIV_FI_GPU_MEMORY_USAGE, 70, kJobStartMs + 2);
     },
     {{{0, KIV_FI_GPU_MEMORY_TOTAL}, 99}},
     [](const kiv_job_info_t& r) {
       expect_summary(r.gpus[0].memory_utilization, kUnsampled, "gpu");
       expect_summary(r.summary.memory_utilization, kUnsampled, "summary");
       EXPECT_EQ(r.gpus[0].max_gpu_memory_used, 70u);
       EXPECT_EQ(r.summary.max_gpu_memory_used, 70u);
     }},
    {"MemoryUsageWithoutATotal", {0, 1}, {},
     [](JobHarness& h) {
       // With no total at all, only memory used is kept: 90 and 40 per GPU, and the summary takes
       // the largest, 90.
       h.value(0, KIV_FI_GPU_MEMORY_USAGE, 90, kJobStartMs + 1);
       h.value(1, KIV_FI_GPU_MEMORY_USAGE, 40, kJobStartMs + 1);
     },
     {},
     [](const kiv_job_info_t& r) {
       expect_summary(r.summary.memory_utilization, kUnsampled, "summary");
       EXPECT_EQ(r.gpus[0].max_gpu_memory_used, 90u);
       EXPECT_EQ(r.gpus[1].max_gpu_memory_used, 40u);
       EXPECT_EQ(r.summary.max_gpu_memory_used, 90u);
     }},
    {"MemoryUsageInPercentOfTheTotal", {0}, {},
     [](JobHarness& h) {
       // Divided by 10, the readings 400 and 700 give 40 and 70 per cent. Memory used keeps the
       // raw 700.
       h.value(0, KIV_FI_GPU_MEMORY_USAGE, 400, kJobStartMs + 1);
       h.value(0, KIV_FI_GPU_MEMORY_USAGE, 700, kJobStartMs + 2);
     },
     {{{0, KIV_FI_GPU_MEMORY_TOTAL}, 1099}},  // adjuster 1099 / 100 = 10
     [](const kiv_job_info_t& r) {
       expect_summary(r.gpus[0].memory_utilization, {70, 40, 55, deviation_of_two(40, 70)}, "gpu");
       EXPECT_EQ(r.gpus[0].max_gpu_memory_used, 700u);
     }},
    {"DuplicateAnd65thProcess", {0}, {},
     [](JobHarness& h) {
       // Process text carries the PID after "PID: " and the name after "task: ". Stamps are in
       // milliseconds and are reported times 1000, so 2000 becomes 2000000.
       h.process(KIV_EVNT_NOTIF_PROCESS_START, "PID: 7  task: trainer", 1000);
       // A second start of PID 7 keeps the first name, "trainer", but moves the start time to this
       // event's 2000.
       h.process(KIV_EVNT_NOTIF_PROCESS_START, "PID: 7  task: renamed", 2000);
       h.process(KIV_EVNT_NOTIF_PROCESS_END, "PID: 7  task: trainer", 3000);
       // PIDs 100..163 make 64 more starts. With PID 7 already held, only 63 fit, so PID 163 is
       // dropped.
       for (uint32_t pid = 100; pid < 164; ++pid) {
         h.process(KIV_EVNT_NOTIF_PROCESS_START, "PID: " + std::to_string(pid) + "  task: w", 5);
       }
       // The end of the dropped 65th process finds no entry and changes nothing; the list still
       // ends at PID 162.
       h.process(KIV_EVNT_NOTIF_PROCESS_END, "PID: 163  task: w", 6);
     },
     {},
     [](const kiv_job_info_t& r) {
       ASSERT_EQ(r.num_processes, 64u);
       EXPECT_EQ(r.processes[0].pid, 7u);
       EXPECT_STREQ(r.processes[0].process_name, "trainer");
       EXPECT_EQ(r.processes[0].start_time, 2000000u);
       EXPECT_EQ(r.processes[0].stop_time, 3000000u);
       EXPECT_EQ(r.processes[1].pid, 100u);
       EXPECT_EQ(r.processes[1].stop_time, 0u);
       EXPECT_EQ(r.processes[63].pid, 162u);
     }},
    {"ProcessTextWithoutTerminator", {0}, {},
     [](JobHarness& h) {
       // More name characters right behind the record: a parse that runs past the record's
       // last byte picks them up.
       struct {
         // The struct places `behind` in memory right after the event record, so any read past the
         // record's last byte would reach the 'b's.
         kiv_field_value event;
         char behind[16];
       } memory;
       memory.event = unterminated_string(KIV_EVNT_NOTIF_PROCESS_START, 4000, 'a');
       // Fifteen characters; the record's remaining KIV_MAX_STR_LENGTH - 15 bytes stay 'a'.
       const char prefix[] = "PID: 42  task: ";
       std::memcpy(memory.event.value.str, prefix, sizeof(prefix) - 1);
       std::memset(memory.behind, 'b', sizeof(memory.behind) - 1);
       memory.behind[sizeof(memory.behind) - 1] = '\0';
       // Sent through GPU 0, a member of the job, unlike the helper's GPU outside it.
       ASSERT_EQ(h.cache.kiv_update_job_stats(0, "job", memory.event), KIV_ST_OK);
     },
     {},
     [](const kiv_job_info_t& r) {
       ASSERT_EQ(r.num_processes, 1u);
       EXPECT_EQ(r.processes[0].pid, 42u);
       // The name is every 'a' up to the record's end, KIV_MAX_STR_LENGTH - 15 characters, with no
       // 'b' added.
       EXPECT_EQ(std::string(r.processes[0].process_name),
                 std::string(KIV_MAX_STR_LENGTH - 15, 'a'));
       EXPECT_EQ(r.processes[0].start_time, 4000000u);
     }},
    {"ErrorCountDeltasOfAStoppedJob", {0, 1},
     {{{0, KIV_FI_ECC_CORRECT_TOTAL}, 7},
      {{0, KIV_FI_ECC_UNCORRECT_TOTAL}, 4},
      {{0, KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY}, 0xFFFFFFFEu},
      {{0, KIV_FI_PCIE_NAK_SENT_COUNT_ACC}, 50},  // not read at the stop
      {{1, KIV_FI_ECC_CORRECT_TOTAL}, 100},
      {{1, KIV_FI_ECC_UNCORRECT_TOTAL}, 1},
      {{1, KIV_FI_PCIE_NAK_SENT_COUNT_ACC}, 2}},
     [](JobHarness& h) {
       // Stopping at 7 s sets the end time; the later clock move to 60 s does not.
       h.clock_ms = kJobStartMs + 7000;
       h.stop({{{0, KIV_FI_ECC_CORRECT_TOTAL}, 10},
               {{0, KIV_FI_ECC_UNCORRECT_TOTAL}, 4},
               {{0, KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY}, 0x100000003ULL},
               {{1, KIV_FI_ECC_CORRECT_TOTAL}, 105},
               {{1, KIV_FI_ECC_UNCORRECT_TOTAL}, 3},
               {{1, KIV_FI_PCIE_NAK_SENT_COUNT_ACC}, 9},
               {{1, KIV_FI_PCIE_NAK_RCVD_COUNT_ACC}, 6}});
       h.clock_ms = kJobStartMs + 60000;
     },
     // Readings at the query do not count once the job is stopped.
     {{{0, KIV_FI_ECC_CORRECT_TOTAL}, 1000}},
     [](const kiv_job_info_t& r) {
       // GPU 0: 10 - 7 = 3 correctable errors and 4 - 4 = 0 uncorrectable.
       EXPECT_EQ(r.gpus[0].ecc_correct, 3u);
       EXPECT_EQ(r.gpus[0].ecc_uncorrect, 0u);
       // 0x100000003 - 0xFFFFFFFE taken in 32 bits is 3 - (2^32 - 2) mod 2^32 = 5.
       EXPECT_EQ(r.gpus[0].pcie_lc_perf_other_end_recovery_count, 5u);  // 32-bit difference
       // No reading at the stop: no known change, not the start reading.
       EXPECT_EQ(r.gpus[0].pcie_nak_sent_count_acc, 0u);
       // GPU 1: 105 - 100 = 5, 3 - 1 = 2 and 9 - 2 = 7. NAK received has no start reading, so its
       // stop reading of 6 counts in full.
       EXPECT_EQ(r.gpus[1].ecc_correct, 5u);
       EXPECT_EQ(r.gpus[1].ecc_uncorrect, 2u);
       EXPECT_EQ(r.gpus[1].pcie_nak_sent_count_acc, 7u);
       EXPECT_EQ(r.gpus[1].pcie_nak_rcvd_count_acc, 6u);
       // Summary counts add the GPUs: 3 + 5 = 8 and 0 + 2 = 2.
       EXPECT_EQ(r.summary.ecc_correct, 8u);
       EXPECT_EQ(r.summary.ecc_uncorrect, 2u);
       EXPECT_EQ(r.summary.pcie_lc_perf_other_end_recovery_count, 5u);
       EXPECT_EQ(r.summary.pcie_nak_sent_count_acc, 7u);
       EXPECT_EQ(r.summary.pcie_nak_rcvd_count_acc, 6u);
       EXPECT_EQ(r.summary.end_time, kJobStartS + 7);
       EXPECT_EQ(r.gpus[1].end_time, kJobStartS + 7);
     }},
    {"ErrorCountDeltasOfARunningJob", {0},
     {{{0, KIV_FI_ECC_CORRECT_TOTAL}, 7}, {{0, KIV_FI_ECC_UNCORRECT_TOTAL}, 2}},
     [](JobHarness&) {},
     {{{0, KIV_FI_ECC_CORRECT_TOTAL}, 10}, {{0, KIV_FI_PCIE_NAK_RCVD_COUNT_ACC}, 9}},
     [](const kiv_job_info_t& r) {
       // A running job takes the query's gauges as its end readings: 10 - 7 = 3.
       EXPECT_EQ(r.gpus[0].ecc_correct, 3u);
       EXPECT_EQ(r.gpus[0].ecc_uncorrect, 0u);  // no reading at the query
       // NAK received had no start reading, so the 9 at the query counts in full.
       EXPECT_EQ(r.gpus[0].pcie_nak_rcvd_count_acc, 9u);
       EXPECT_EQ(r.summary.ecc_correct, 3u);
     }},
    {"SecondStopChangesNothing", {0}, {{{0, KIV_FI_ECC_CORRECT_TOTAL}, 7}},
     [](JobHarness& h) {
       h.clock_ms = kJobStartMs + 5000;
       // The first stop fixes 10 as the end reading and 5 s as the end time.
       h.stop({{{0, KIV_FI_ECC_CORRECT_TOTAL}, 10}});
       h.clock_ms = kJobStartMs + 9000;
       h.stop({{{0, KIV_FI_ECC_CORRECT_TOTAL}, 20}});
     },
     {},
     [](const kiv_job_info_t& r) {
       // The second stop's reading of 20 and its time of 9 s are both ignored.
       EXPECT_EQ(r.gpus[0].ecc_correct, 3u);
       EXPECT_EQ(r.summary.end_time, kJobStartS + 5);
     }},
    {"StoppedJobStillTakesValues", {0}, {},
     [](JobHarness& h) {
       h.clock_ms = kJobStartMs + 5000;
       h.stop({});
       // A reading after the stop still enters the summary, as 50, while the end time stays at the
       // stop.
       h.value(0, KIV_FI_GPU_TEMP, 50000, kJobStartMs + 6000);
     },
     {},
     [](const kiv_job_info_t& r) {
       expect_summary(r.gpus[0].gpu_temperature, {50, 50, 50, 0.0}, "temperature");
       EXPECT_EQ(r.summary.end_time, kJobStartS + 5);
     }},
    {"EnergyOverAOneMillisecondSeries", {0}, {},
     [](JobHarness& h) {
       // 1 W for 3 s in steps of 1 ms: each step is one millijoule.
       for (uint64_t i = 0; i <= 3000; ++i) h.value(0, KIV_FI_POWER_USAGE, kWatt, kJobStartMs + i);
     },
     {},
     [](const kiv_job_info_t& r) {
       // 3000 steps of 1 W for 1 ms each make 3000 mJ, reported as 3 J; the 3001st reading only
       // starts a step.
       EXPECT_EQ(r.gpus[0].energy_consumed, 3u);
       expect_summary(r.gpus[0].power_usage, {1, 1, 1, 0}, "power");
     }},
    {"EnergyOfATimeStampGoingBackwards", {0}, {},
     [](JobHarness& h) {
       // 1000 W held from 10 s to 11 s gives 1000 J.
       h.value(0, KIV_FI_POWER_USAGE, 1000 * kWatt, kJobStartMs + 10000);
       h.value(0, KIV_FI_POWER_USAGE, 1000 * kWatt, kJobStartMs + 11000);
       // This reading goes back to 5 s; the step adds no energy, so the total stays 1000 J.
       h.value(0, KIV_FI_POWER_USAGE, 1000 * kWatt, kJobStartMs + 5000);
     },
     {},
     [](const kiv_job_info_t& r) { EXPECT_EQ(r.gpus[0].energy_consumed, 1000u); }},
};

// Prints the case name in failure messages instead of raw bytes of a struct that holds
// std::function members.
void PrintTo(const JobReportCase& c, std::ostream* os) { *os << c.name; }

class JobReportTest : public ::testing::TestWithParam<JobReportCase> {};

TEST_P(JobReportTest, Report) {
  const JobReportCase& c = GetParam();
  JobHarness h;
  ASSERT_EQ(h.start(c.gpus, c.start_gauges), KIV_ST_OK);
  c.feed(h);
  // The feed's ASSERTs return only from their helpers, so a fatal failure there is checked here
  // before the report is read.
  if (HasFatalFailure()) return;
  kiv_job_info_t report;
  // The 0xAB fill makes any report field left unwritten show in the expectations.
  std::memset(&report, 0xAB, sizeof(report));
  ASSERT_EQ(h.cache.kiv_job_get_stats("job", c.query_gauges, &report), KIV_ST_OK);
  c.expect(report);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobReportTest, ::testing::ValuesIn(kJobReportCases),
                         [](const ::testing::TestParamInfo<JobReportCase>& info) {
                           return std::string(info.param.name);
                         });

class JobStatsTest : public ::testing::Test {
 protected:
  uint64_t clock_ms_ = kJobStartMs;
  KivCacheManagerImpl cache_{[this] { return clock_ms_; }};

  kiv_status_t start(const std::string& id, const std::vector<uint32_t>& gpus = {0}) {
    return cache_.kiv_job_start_stats(id.c_str(), gpu_group(gpus), job_fields(), {});
  }
  kiv_status_t stop(const std::string& id) { return cache_.kiv_job_stop_stats(id.c_str(), {}); }
  // True when the cache still holds the job; get_stats answers OK for it.
  bool held(const std::string& id) {
    kiv_job_info_t report;
    return cache_.kiv_job_get_stats(id.c_str(), {}, &report) == KIV_ST_OK;
  }
};

TEST_F(JobStatsTest, RefusesNullArgumentsAndUnknownKeys) {
  kiv_job_info_t report;
  // A null job id or a null report is BAD_PARAMETER for every job call tried.
  EXPECT_EQ(cache_.kiv_job_get_stats(nullptr, {}, &report), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(cache_.kiv_job_get_stats("job", {}, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(cache_.kiv_job_start_stats(nullptr, gpu_group({0}), job_fields(), {}),
            KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(cache_.kiv_job_stop_stats(nullptr, {}), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(cache_.kiv_job_remove(nullptr), KIV_ST_BAD_PARAMETER);

  std::memset(&report, 0xAB, sizeof(report));
  EXPECT_EQ(cache_.kiv_job_get_stats("job", {}, &report), KIV_ST_NOT_FOUND);
  kiv_job_info_t cleared{};
  // An unknown job gives NOT_FOUND and a report cleared to all zeros, not the 0xAB fill.
  EXPECT_EQ(std::memcmp(&report, &cleared, sizeof(report)), 0);
  EXPECT_EQ(stop("job"), KIV_ST_NOT_FOUND);
  EXPECT_EQ(cache_.kiv_update_job_stats(0, "job", int_value(KIV_FI_GPU_TEMP, 1, 1)),
            KIV_ST_NOT_FOUND);

  ASSERT_EQ(start("job", {0}), KIV_ST_OK);
  // GPU 1 is not in the job, so its update is NOT_FOUND.
  EXPECT_EQ(cache_.kiv_update_job_stats(1, "job", int_value(KIV_FI_GPU_TEMP, 1, 1)),
            KIV_ST_NOT_FOUND);
  // GPU_ENERGY is not one of kJobFields, so that update is NOT_FOUND even on the job's GPU.
  EXPECT_EQ(cache_.kiv_update_job_stats(0, "job", int_value(KIV_FI_GPU_ENERGY, 1, 1)),
            KIV_ST_NOT_FOUND);
  EXPECT_EQ(cache_.kiv_update_job_stats(0, "job", int_value(KIV_FI_GPU_TEMP, 1, 1)), KIV_ST_OK);
}

TEST_F(JobStatsTest, SeventeenGpusAreRefusedWithAClearedRecord) {
  std::vector<uint32_t> gpus;
  for (uint32_t g = 0; g < 17; ++g) gpus.push_back(g);
  // A job over 17 GPUs is accepted at start; the limit shows only when its report is asked for.
  ASSERT_EQ(start("wide", gpus), KIV_ST_OK);
  gpus.pop_back();
  ASSERT_EQ(start("sixteen", gpus), KIV_ST_OK);

  kiv_job_info_t report;
  std::memset(&report, 0xAB, sizeof(report));
  // The report has room for 16 GPUs; the 17-GPU job gives MAX_LIMIT and a zeroed record.
  EXPECT_EQ(cache_.kiv_job_get_stats("wide", {}, &report), KIV_ST_MAX_LIMIT);
  kiv_job_info_t cleared{};
  EXPECT_EQ(std::memcmp(&report, &cleared, sizeof(report)), 0);
  ASSERT_EQ(cache_.kiv_job_get_stats("sixteen", {}, &report), KIV_ST_OK);
  EXPECT_EQ(report.num_gpus, 16u);
  EXPECT_EQ(report.gpus[15].gpu_id, 15u);
}

TEST_F(JobStatsTest, GroupAndFieldCountsAreBoundedByTheirArrays) {
  kiv_group_info_t group{};
  for (uint32_t i = 0; i < KIV_GROUP_MAX_ENTITIES; ++i) group.entity_ids[i] = i;
  // Both counts run past their arrays: the group by one entry, the fields to the largest uint32_t.
  group.count = KIV_GROUP_MAX_ENTITIES + 1;
  kiv_field_group_info_t fields{};
  for (uint32_t i = 0; i < KIV_MAX_NUM_FIELDS_PER_FIELD_GROUP; ++i) {
    // Filler field ids; only field 0, GPU_TEMP, is used by the update below.
    fields.field_ids[i] = static_cast<kiv_field_t>(KIV_FI_ECC_FIRST + i % 58);
  }
  fields.field_ids[0] = KIV_FI_GPU_TEMP;
  fields.count = 0xFFFFFFFFu;
  ASSERT_EQ(cache_.kiv_job_start_stats("job", group, fields, {}), KIV_ST_OK);
  // The job is listed with 64 GPUs, the group count cut back to its array.
  EXPECT_EQ(cache_.get_cache_stats(), "Cache samples: Job caches:<job:64> ");
  // GPU 63, the last entry the array holds, is accepted as a member.
  EXPECT_EQ(cache_.kiv_update_job_stats(63, "job", int_value(KIV_FI_GPU_TEMP, 1, 1)), KIV_ST_OK);
}

TEST_F(JobStatsTest, RestartReplacesTheJob) {
  ASSERT_EQ(start("job"), KIV_ST_OK);
  ASSERT_EQ(cache_.kiv_update_job_stats(0, "job", int_value(KIV_FI_GPU_TEMP, 1, 50000)),
            KIV_ST_OK);
  clock_ms_ += 10000;
  // Restarting the same id 10 s later replaces the job: two GPUs, a new start time and no earlier
  // readings.
  ASSERT_EQ(start("job", {0, 4}), KIV_ST_OK);
  EXPECT_EQ(cache_.get_cache_stats(), "Cache samples: Job caches:<job:2> ");
  kiv_job_info_t report;
  ASSERT_EQ(cache_.kiv_job_get_stats("job", {}, &report), KIV_ST_OK);
  EXPECT_EQ(report.summary.start_time, kJobStartS + 10);
  expect_summary(report.gpus[0].gpu_temperature, kUnsampled, "restarted");
}

TEST_F(JobStatsTest, RemoveAndRemoveAll) {
  ASSERT_EQ(start("a"), KIV_ST_OK);
  ASSERT_EQ(start("b"), KIV_ST_OK);
  EXPECT_EQ(cache_.kiv_job_remove("a"), KIV_ST_OK);
  // Removing a job that is gone still answers OK.
  EXPECT_EQ(cache_.kiv_job_remove("a"), KIV_ST_OK);
  EXPECT_FALSE(held("a"));
  EXPECT_TRUE(held("b"));
  EXPECT_EQ(cache_.kiv_job_remove_all(), KIV_ST_OK);
  EXPECT_FALSE(held("b"));
}

std::string job_name(int i) { return "job" + std::to_string(i); }

TEST_F(JobStatsTest, RunningJobsAreNeverEvicted) {
  // Fills the job table with 256 running jobs; a 257th start is refused with MAX_LIMIT and is not
  // held.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(start(job_name(i)), KIV_ST_OK);
  EXPECT_EQ(start("one-more"), KIV_ST_MAX_LIMIT);
  EXPECT_FALSE(held("one-more"));
  // Eviction removes only stopped jobs, so with every job running, none goes.
  cache_.evict_jobs();
  EXPECT_TRUE(held(job_name(0)));

  clock_ms_ += 1000;
  // Once job200 is stopped, a new start succeeds. The table then holds 257 until evict_jobs
  // removes the stopped job.
  ASSERT_EQ(stop(job_name(200)), KIV_ST_OK);
  EXPECT_EQ(start("one-more"), KIV_ST_OK);  // 257 held until the next eviction
  EXPECT_TRUE(held(job_name(200)));
  cache_.evict_jobs();
  EXPECT_FALSE(held(job_name(200)));
  EXPECT_TRUE(held("one-more"));
  EXPECT_TRUE(held(job_name(0)));
  // A restart of a held job needs no room.
  EXPECT_EQ(start(job_name(5)), KIV_ST_OK);
}

TEST_F(JobStatsTest, EvictionTakesTheOldestEndTimeThenTheEarlierStart) {
  // All starts run at the same clock reading, so the start times tie. Only the order of the start
  // calls separates job3 before job5 and job1's restart after both.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(start(job_name(i)), KIV_ST_OK);
  // job1 is restarted, so it now started after job3 and job5.
  ASSERT_EQ(start(job_name(1)), KIV_ST_OK);

  clock_ms_ = kJobStartMs + 20000;
  // job0 ends at 20 s; job5, job1 and job3 all end at 10 s.
  ASSERT_EQ(stop(job_name(0)), KIV_ST_OK);  // started first, ended last
  clock_ms_ = kJobStartMs + 10000;
  ASSERT_EQ(stop(job_name(5)), KIV_ST_OK);
  ASSERT_EQ(stop(job_name(1)), KIV_ST_OK);
  ASSERT_EQ(stop(job_name(3)), KIV_ST_OK);

  // Earliest end first. Among the 10 s ends the earlier start goes first, so 3, then 5, then 1,
  // and job0 last.
  const std::vector<std::string> expected_order = {job_name(3), job_name(5), job_name(1),
                                                   job_name(0)};
  for (size_t n = 0; n < expected_order.size(); ++n) {
    // Each new start brings the table to 257, and one evict_jobs call then removes exactly one
    // stopped job.
    ASSERT_EQ(start("new" + std::to_string(n)), KIV_ST_OK);
    cache_.evict_jobs();
    for (size_t k = 0; k < expected_order.size(); ++k) {
      // After n + 1 evictions, the first n + 1 jobs of the order are gone and the rest are held.
      EXPECT_EQ(held(expected_order[k]), k > n) << "after " << n + 1 << " evictions: "
                                                << expected_order[k];
    }
  }
}

// ---- health values ----------------------------------------------------------------------------

constexpr kiv_gpu_group_t kGroup = 3;
// Health samples are keyed by group, GPU and field. Every window case uses group kGroup, GPU 0 and
// this field.
constexpr kiv_field_t kHealthField = KIV_HEALTH_PCIE_REPLAY_COUNT;

struct WindowCase {
  const char* name;
  uint64_t start;
  uint64_t end;
  // False passes a null start_value.
  bool ask_start;
  // False passes a null end_value.
  bool ask_end;
  kiv_status_t status;
  // Values are ts / 100 in the samples stored, so a stamp also fixes the expected value.
  uint64_t start_ts;  // 0: start_value not written
  uint64_t end_ts;    // 0: end_value not written
};

// The samples are 1000, 2000 and 3000. start_value is the first sample at or after `start`, and
// end_value the last at or before `end`. So 1500..2500 gives 2000 for both. The reversed window
// 2500..1500 gives 3000 and 1000 and is still OK. A missing start sample leaves both outputs
// alone. A missing end sample leaves the start written and reports NOT_FOUND.
const WindowCase kWindowCases[] = {
    {"InsideTheWindow", 1500, 2500, true, true, KIV_ST_OK, 2000, 2000},
    {"WholeHistory", 0, 5000, true, true, KIV_ST_OK, 1000, 3000},
    {"ExactBounds", 2000, 2000, true, true, KIV_ST_OK, 2000, 2000},
    {"EmptyWindowGivesStartAfterEnd", 2500, 1500, true, true, KIV_ST_OK, 3000, 1000},
    {"NoStartSoNoEnd", 3500, 5000, true, true, KIV_ST_NOT_FOUND, 0, 0},
    {"NoEndKeepsTheStart", 0, 500, true, true, KIV_ST_NOT_FOUND, 1000, 0},
    {"OnlyStart", 2500, 0, true, false, KIV_ST_OK, 3000, 0},
    {"OnlyEnd", 0, 2999, false, true, KIV_ST_OK, 0, 2000},
    {"OnlyEndBeforeEverySample", 0, 999, false, true, KIV_ST_NOT_FOUND, 0, 0},
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class HealthWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(HealthWindowTest, Window) {
  const WindowCase& c = GetParam();
  KivCacheManagerImpl cache;
  // kiv_health_set makes the first sample; later updates are only accepted once it exists.
  ASSERT_EQ(cache.kiv_health_set(kGroup, kGpu, int_value(kHealthField, 1000, 10)), KIV_ST_OK);
  ASSERT_EQ(cache.kiv_update_health_stats(kGroup, kGpu, int_value(kHealthField, 2000, 20)),
            KIV_ST_OK);
  ASSERT_EQ(cache.kiv_update_health_stats(kGroup, kGpu, int_value(kHealthField, 3000, 30)),
            KIV_ST_OK);

  // ts 0 marks an output as not written, since no sample has stamp 0.
  kiv_field_value start = int_value(KIV_FI_INVALID, 0, -1);
  kiv_field_value end = int_value(KIV_FI_INVALID, 0, -1);
  // Both reads must leave the caller's status alone.
  start.status = end.status = 42;
  EXPECT_EQ(cache.kiv_health_get_values(kGroup, kGpu, kHealthField, c.start, c.end,
                                        c.ask_start ? &start : nullptr,
                                        c.ask_end ? &end : nullptr),
            c.status);
  EXPECT_EQ(start.ts, c.start_ts);
  EXPECT_EQ(end.ts, c.end_ts);
  if (c.start_ts != 0) {
    EXPECT_EQ(start.field_id, kHealthField);
    EXPECT_EQ(start.value.l_int, static_cast<int64_t>(c.start_ts / 100));
  }
  if (c.end_ts != 0) {
    EXPECT_EQ(end.value.l_int, static_cast<int64_t>(c.end_ts / 100));
  }
  EXPECT_EQ(start.status, 42);
  EXPECT_EQ(end.status, 42);
}

INSTANTIATE_TEST_SUITE_P(Windows, HealthWindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           return std::string(info.param.name);
                         });

// The window 0 to all ones makes start_value the oldest sample kept.
uint64_t oldest_health_ts(KivCacheManagerImpl* cache) {
  kiv_field_value start = int_value(KIV_FI_INVALID, 0, 0);
  EXPECT_EQ(cache->kiv_health_get_values(kGroup, kGpu, kHealthField, 0, kAllOnes, &start, nullptr),
            KIV_ST_OK);
  return start.ts;
}

TEST(HealthValuesTest, UpdatesKeepTheNewest300Samples) {
  KivCacheManagerImpl cache;
  // Baseline at 1 plus updates 2..300 make 300 samples, exactly the cap.
  ASSERT_EQ(cache.kiv_health_set(kGroup, kGpu, int_value(kHealthField, 1, 0)), KIV_ST_OK);
  for (uint64_t ts = 2; ts <= 300; ++ts) {
    ASSERT_EQ(cache.kiv_update_health_stats(kGroup, kGpu, int_value(kHealthField, ts, 0)),
              KIV_ST_OK);
  }
  EXPECT_EQ(oldest_health_ts(&cache), 1u);  // 300 samples: the baseline is still there
  // The 301st sample pushes out the oldest, the baseline itself.
  ASSERT_EQ(cache.kiv_update_health_stats(kGroup, kGpu, int_value(kHealthField, 301, 0)),
            KIV_ST_OK);
  EXPECT_EQ(oldest_health_ts(&cache), 2u);
  for (uint64_t ts = 302; ts <= 401; ++ts) {
    ASSERT_EQ(cache.kiv_update_health_stats(kGroup, kGpu, int_value(kHealthField, ts, 0)),
              KIV_ST_OK);
  }
  // After 401 the newest 300 are 102..401, so no sample lies at or before 101.
  EXPECT_EQ(oldest_health_ts(&cache), 102u);
  kiv_field_value end = int_value(KIV_FI_INVALID, 0, 0);
  ASSERT_EQ(cache.kiv_health_get_values(kGroup, kGpu, kHealthField, 0, 101, nullptr, &end),
            KIV_ST_NOT_FOUND);

  // The baseline itself has no cap.
  for (uint64_t ts = 1000; ts < 1400; ++ts) {
    ASSERT_EQ(cache.kiv_health_set(kGroup + 1, kGpu, int_value(kHealthField, ts, 0)), KIV_ST_OK);
  }
  kiv_field_value start = int_value(KIV_FI_INVALID, 0, 0);
  ASSERT_EQ(cache.kiv_health_get_values(kGroup + 1, kGpu, kHealthField, 0, 0, &start, nullptr),
            KIV_ST_OK);
  // Four hundred set calls keep the first stamp 1000 as the oldest, although 400 exceeds the
  // update cap of 300.
  EXPECT_EQ(start.ts, 1000u);
}

TEST(HealthValuesTest, TheCapHoldsWhileTheSamplesWrapAroundTheirStorage) {
  KivCacheManagerImpl cache;
  ASSERT_EQ(cache.kiv_health_set(kGroup, kGpu, int_value(kHealthField, 1, 1)), KIV_ST_OK);
  for (uint64_t ts = 2; ts <= 2000; ++ts) {
    ASSERT_EQ(cache.kiv_update_health_stats(kGroup, kGpu,
                                            int_value(kHealthField, ts, static_cast<int64_t>(ts))),
              KIV_ST_OK);
  }
  // After 2000 samples the newest 300 are 1701..2000.
  EXPECT_EQ(oldest_health_ts(&cache), 1701u);
  kiv_field_value start = int_value(KIV_FI_INVALID, 0, 0);
  kiv_field_value end = int_value(KIV_FI_INVALID, 0, 0);
  ASSERT_EQ(cache.kiv_health_get_values(kGroup, kGpu, kHealthField, 1800, 1900, &start, &end),
            KIV_ST_OK);
  // Values equal their stamps here, so the window 1800..1900 gives 1800 and 1900.
  EXPECT_EQ(start.value.l_int, 1800);
  EXPECT_EQ(end.value.l_int, 1900);
  EXPECT_EQ(cache.kiv_health_get_values(kGroup, kGpu, kHealthField, 0, 1700, nullptr, &end),
            KIV_ST_NOT_FOUND);
}

TEST(HealthValuesTest, UpdatesNeedABaselineAndClearRemovesIt) {
  KivCacheManagerImpl cache;
  kiv_field_value out = int_value(KIV_FI_INVALID, 0, 0);
  // An update needs an existing baseline for its exact group, GPU and field.
  EXPECT_EQ(cache.kiv_update_health_stats(kGroup, kGpu, int_value(kHealthField, 5, 1)),
            KIV_ST_NOT_FOUND);
  EXPECT_EQ(cache.kiv_health_get_values(kGroup, kGpu, kHealthField, 0, kAllOnes, &out, &out),
            KIV_ST_NOT_FOUND);

  ASSERT_EQ(cache.kiv_health_set(kGroup, kGpu, int_value(kHealthField, 5, 1)), KIV_ST_OK);
  // Same group, a field and a GPU without a baseline.
  EXPECT_EQ(cache.kiv_update_health_stats(kGroup, kGpu,
                                          int_value(KIV_HEALTH_RETIRED_PAGE_NUM, 6, 1)),
            KIV_ST_NOT_FOUND);
  EXPECT_EQ(cache.kiv_update_health_stats(kGroup, kGpu + 1, int_value(kHealthField, 6, 1)),
            KIV_ST_NOT_FOUND);
  EXPECT_EQ(cache.kiv_health_get_values(kGroup, kGpu, KIV_HEALTH_RETIRED_PAGE_NUM, 0, kAllOnes,
                                        &out, nullptr),
            KIV_ST_NOT_FOUND);
  // With neither output pointer, the call is BAD_PARAMETER.
  EXPECT_EQ(cache.kiv_health_get_values(kGroup, kGpu, kHealthField, 0, kAllOnes, nullptr,
                                        nullptr),
            KIV_ST_BAD_PARAMETER);

  // Clearing a group that has no health values still answers OK.
  EXPECT_EQ(cache.kiv_health_clear(kGroup + 7), KIV_ST_OK);
  EXPECT_EQ(cache.kiv_health_clear(kGroup), KIV_ST_OK);
  EXPECT_EQ(cache.kiv_health_get_values(kGroup, kGpu, kHealthField, 0, kAllOnes, &out, nullptr),
            KIV_ST_NOT_FOUND);
  // After a clear the key needs a new baseline before it takes updates again.
  EXPECT_EQ(cache.kiv_update_health_stats(kGroup, kGpu, int_value(kHealthField, 7, 1)),
            KIV_ST_NOT_FOUND);
}

TEST(HealthValuesTest, StringStartValueComesBackTerminated) {
  KivCacheManagerImpl cache;
  ASSERT_EQ(cache.kiv_health_set(kGroup, kGpu, unterminated_string(kHealthField, 5, 'z')),
            KIV_ST_OK);
  kiv_field_value start = unterminated_string(KIV_FI_INVALID, 0, 'q');
  // The stored string fills every byte; start_value comes back with KIV_MAX_STR_LENGTH - 1
  // characters and a terminator.
  ASSERT_EQ(cache.kiv_health_get_values(kGroup, kGpu, kHealthField, 0, 0, &start, nullptr),
            KIV_ST_OK);
  EXPECT_EQ(start.type, STRING);
  EXPECT_EQ(std::string(start.value.str, strnlen(start.value.str, KIV_MAX_STR_LENGTH)),
            std::string(KIV_MAX_STR_LENGTH - 1, 'z'));
}

// ---- threads ----------------------------------------------------------------------------------

TEST(CacheThreadsTest, OperationsFromManyThreadsShareOneCache) {
  KivCacheManagerImpl cache;
  constexpr int kPerThread = 2000;
  // Four writer threads, each on its own GPU of one shared job.
  ASSERT_EQ(cache.kiv_job_start_stats("job", gpu_group({0, 1, 2, 3}), job_fields(), {}),
            KIV_ST_OK);
  // All writers send health updates to one key (kGroup, GPU 0); this baseline lets them succeed.
  ASSERT_EQ(cache.kiv_health_set(kGroup, 0, int_value(kHealthField, 1, 0)), KIV_ST_OK);
  // Tells the reader to stop once every writer has been joined.
  std::atomic<bool> writing{true};
  const uint64_t base = now_ms();

  std::vector<std::thread> writers;
  for (uint32_t gpu = 0; gpu < 4; ++gpu) {
    writers.emplace_back([&cache, gpu, base] {
      for (int i = 1; i <= kPerThread; ++i) {
        // Stamps rise by 1 ms with each value on every thread, so 2000 ends up as each GPU's
        // newest sample.
        const uint64_t ts = base + static_cast<uint64_t>(i);
        cache.kiv_update_cache(gpu, int_value(kField, ts, i));
        cache.kiv_update_job_stats(gpu, "job", int_value(KIV_FI_POWER_USAGE, ts, 1000000));
        cache.kiv_update_health_stats(kGroup, 0, int_value(kHealthField, ts, i));
        // i = 2000 is a multiple of 100, so each GPU's last step is an eviction to ten samples;
        // the stats check below expects exactly 10.
        if (i % 100 == 0) cache.evict_cache(gpu, kField, 10, kHour);
      }
    });
  }
  // Mixes every kind of read with the writes until the writers finish; the return values are
  // ignored.
  std::thread reader([&] {
    kiv_field_value value;
    kiv_job_info_t report;
    while (writing.load()) {
      uint64_t next = 0;
      cache.kiv_field_get_latest_value(0, kField, &value);
      cache.kiv_field_get_value_since(1, kField, 0, &next, &value);
      cache.kiv_health_get_values(kGroup, 0, kHealthField, 0, kAllOnes, &value, &value);
      cache.kiv_job_get_stats("job", {}, &report);
      cache.get_cache_stats();
    }
  });
  for (std::thread& t : writers) t.join();
  // Set after all writers have joined, so the reader's last loop overlaps no write.
  writing = false;
  reader.join();

  for (uint32_t gpu = 0; gpu < 4; ++gpu) {
    kiv_field_value value;
    ASSERT_EQ(cache.kiv_field_get_latest_value(gpu, kField, &value), KIV_ST_OK);
    EXPECT_EQ(value.value.l_int, kPerThread);
  }
  EXPECT_EQ(cache.get_cache_stats(),
            "Cache samples:<0,201:10> <1,201:10> <2,201:10> <3,201:10>  Job caches:<job:4> ");
  kiv_job_info_t report;
  ASSERT_EQ(cache.kiv_job_get_stats("job", {}, &report), KIV_ST_OK);
  // Each power reading is 1000000 µW, 1 W, so the job's power average is 1.
  EXPECT_EQ(report.summary.power_usage.average, 1u);
}

}  // namespace
