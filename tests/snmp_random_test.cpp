// Request ids, msgIDs and privacy salts drawn by many threads at once: the
// ids must not repeat within or across threads (a thread's block of random
// values is refilled, not reused), and no two encrypted messages of the
// process may share a salt, not even in the half that DES sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "snmp/usm.h"

namespace {

// Each of `threads` threads draws `count` values with `draw`.
template <typename Draw>
std::vector<std::vector<uint64_t>> DrawInThreads(int threads, int count, Draw draw) {
  std::vector<std::vector<uint64_t>> got(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&got, t, count, draw] {
      auto& mine = got[static_cast<size_t>(t)];
      for (int i = 0; i < count; ++i) mine.push_back(draw());
    });
  for (auto& th : pool) th.join();
  return got;
}

size_t DistinctCount(const std::vector<std::vector<uint64_t>>& got) {
  std::vector<uint64_t> all;
  for (const auto& v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return static_cast<size_t>(std::unique(all.begin(), all.end()) - all.begin());
}

TEST(SnmpRandom, MessageIdsDoNotRepeatWithinOrAcrossThreads) {
  // 1000 draws per thread cross many refills of its block.
  auto got = DrawInThreads(8, 1000, [] { return snmp::MessageRandomU64(); });
  EXPECT_EQ(DistinctCount(got), 8000u);
}

TEST(SnmpRandom, PrivacySaltsAreUniqueAcrossThreadsEvenInTheirLowHalf) {
  auto got = DrawInThreads(8, 20000, [] { return snmp::NextPrivacySalt(); });
  EXPECT_EQ(DistinctCount(got), 160000u);
  // DES sends only the low half: still unique over this many messages.
  std::vector<uint32_t> low;
  for (const auto& v : got)
    for (uint64_t s : v) low.push_back(static_cast<uint32_t>(s));
  std::sort(low.begin(), low.end());
  EXPECT_EQ(std::unique(low.begin(), low.end()), low.end());
}

}  // namespace
