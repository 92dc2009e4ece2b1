/*
 * Checks that a search split over threads gives the same answer as one plain scan. The first test
 * looks at plans alone: which queries go into which block, and how the rows are cut into ranges.
 * The second collects the best rows range by range and merges them by hand, then lets
 * k_search::run do the split on the pool. Both results are compared with one collector that was
 * offered all rows, and the scores tie often enough for ids to matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "k_search.hpp"
#include "util.hpp"

using namespace quibre;

namespace {

// A score with many ties, so that equal scores sit in different row ranges
// and only the ids decide between them.
float tied_score(std::uint64_t row, std::size_t query) { return static_cast<float>(((row + query) * 7) % 13); }

// Equality covers the order of the ids as well as the scores, so two results with the same scores
// but tied rows swapped count as different.
struct Found {
    std::vector<float> scores;
    std::vector<std::int64_t> ids;
    bool operator==(const Found&) const = default;
};

Found finalized(const TopK& top, std::uint64_t k) {
    Found f{std::vector<float>(k), std::vector<std::int64_t>(k)};
    std::vector<TopK::Entry> scratch;
    top.finalize_into_with_scratch(scratch, f.scores, f.ids);
    return f;
}

}  // namespace

TEST(KSearch, PlansCoverEveryQueryAndRowOnce) {
    struct Case {
        std::size_t nq, max_block, align;
        std::uint64_t n_rows, row_bytes, k_eff;
        std::size_t threads;
    };
    const std::vector<Case> cases = {
        {1, 64, 1, 40000, 1536, 10, 8},  {100, 8, 4, 40000, 512, 10, 8}, {100, 8, 4, 40000, 512, 10, 15},
        {5, 64, 1, 3000, 192, 7, 16},    {1, 8, 4, 100, 64, 1, 16},      {37, 64, 1, 3000, 192, 7, 8},
        {1, 64, 1, 1000000, 16, 5000, 4}, {9, 8, 4, 50000, 96, 1, 1},     {200, 64, 1, 10000, 768, 10, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nq) + " queries, " + std::to_string(c.n_rows) + " rows, " +
                     std::to_string(c.threads) + " threads");
        const k_search::Plan p = k_search::plan(c.nq, c.max_block, c.align, c.n_rows, c.row_bytes, c.k_eff, c.threads);
        // `next` is the first query not yet covered. Requiring b.q0 to equal it rules out gaps and
        // overlaps, and the check after the loop rules out a missing tail.
        std::size_t next = 0;
        for (const k_search::QueryBlock& b : p.blocks) {
            EXPECT_EQ(b.q0, next);
            EXPECT_EQ(b.q0 % c.align, 0u);
            EXPECT_GE(b.qn, 1u);
            EXPECT_LE(b.qn, c.max_block);
            next = b.q0 + b.qn;
        }
        EXPECT_EQ(next, c.nq);
        // Must stop the test on failure: with no ranges, p.ranges - 1 below would wrap round.
        ASSERT_GE(p.ranges, 1u);
        if (p.ranges == 1) {
            EXPECT_EQ(p.range_rows, c.n_rows);
        } else {
            // The last range must hold at least one row, and the ranges together must reach the
            // end. For 40000 rows in 8 ranges, 5056 rows each would pass: 7 * 5056 = 35392 is
            // below 40000 and 8 * 5056 = 40448 is not.
            EXPECT_LT((p.ranges - 1) * p.range_rows, c.n_rows);
            EXPECT_GE(p.ranges * p.range_rows, c.n_rows);
            EXPECT_EQ(p.range_rows % 64, 0u);
            EXPECT_GE(p.range_rows, 4 * c.k_eff);
        }
        if (c.threads == 1) {
            EXPECT_EQ(p.ranges, 1u);
        }
    }
    // One query over many rows: one range per thread.
    const k_search::Plan one = k_search::plan(1, 64, 1, 40000, 1536, 10, 8);
    EXPECT_EQ(one.blocks.size(), 1u);
    EXPECT_EQ(one.ranges, 8u);
    // 13 blocks of 8 leave 3 of 16 thread slots empty; three ranges each fill 39 of 40.
    const k_search::Plan hundred = k_search::plan(100, 8, 4, 40000, 512, 10, 8);
    EXPECT_EQ(hundred.blocks.size(), 13u);
    EXPECT_EQ(hundred.ranges, 3u);
    // Enough blocks for the threads: no split.
    EXPECT_EQ(k_search::plan(37, 64, 1, 3000, 192, 7, 8).ranges, 1u);
    // Too few rows to split.
    EXPECT_EQ(k_search::plan(1, 8, 4, 100, 64, 1, 16).ranges, 1u);
}

// The best k of every range, merged, are the best k of all rows, ties by id
// included, whatever the ranges.
TEST(KSearch, RangeCollectorsMergeIntoTheWholeScan) {
    constexpr std::uint64_t n = 10000;
    for (std::uint64_t k : {1u, 10u, 500u}) {
        for (std::uint64_t range : {64u, 640u, 3333u}) {
            SCOPED_TRACE(std::to_string(k) + " kept, ranges of " + std::to_string(range));
            TopK whole(k);
            for (std::uint64_t i = 0; i < n; ++i) whole.maybe_insert(i, tied_score(i, 0));
            TopK merged(k);
            for (std::uint64_t r0 = 0; r0 < n; r0 += range) {
                TopK part(k);
                // Ids are offered relative to the range while the score comes from the global row,
                // so the merge needs r0 to restore them. Ranges of 3333 end with one that starts
                // at row 9999 and holds a single row, which leaves its collector part-filled for k
                // of 10 or 500.
                for (std::uint64_t i = r0; i < std::min(n, r0 + range); ++i) part.maybe_insert(i - r0, tied_score(i, 0));
                part.offer_all_into(merged, r0);
            }
            EXPECT_EQ(finalized(merged, k), finalized(whole, k));
        }
    }

    // Through the pool, with its own plan for this machine's thread count.
    for (std::size_t nq : {1u, 3u, 40u}) {
        SearchResult out;
        out.nq = nq;
        out.k_eff = 25;
        out.scores.assign(nq * out.k_eff, 0.0f);
        // No row has id -1, so a slot that the run leaves unwritten shows up in the comparison.
        out.ids.assign(nq * out.k_eff, -1);
        k_search::run(8, 1, n, 4096, 1, out,
                      [&](std::size_t q0, std::size_t qn, std::uint64_t r0, std::uint64_t rn, std::vector<TopK>& tops) {
                          ASSERT_EQ(tops.size(), qn + 1);
                          for (std::size_t j = 0; j < qn; ++j) {
                              // Rows are numbered within the range and queries within the block;
                              // only the score uses global positions. The collector beyond the
                              // first qn stays empty here.
                              for (std::uint64_t i = 0; i < rn; ++i) tops[j].maybe_insert(i, tied_score(r0 + i, q0 + j));
                          }
                      });
        for (std::size_t q = 0; q < nq; ++q) {
            TopK whole(out.k_eff);
            for (std::uint64_t i = 0; i < n; ++i) whole.maybe_insert(i, tied_score(i, q));
            const Found want = finalized(whole, out.k_eff);
            const Found got{std::vector<float>(out.scores.begin() + q * 25, out.scores.begin() + (q + 1) * 25),
                            std::vector<std::int64_t>(out.ids.begin() + q * 25, out.ids.begin() + (q + 1) * 25)};
            EXPECT_EQ(got, want) << "query " << q;
        }
    }
}
