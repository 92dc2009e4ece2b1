/*
 * Checks Bitmap's stored rows, query bitmaps, searches and candidate lists against slow references
 * built on std::stable_sort and std::popcount. Seeded generators make inputs full of ties;
 * stored_ref and query_ref turn them into bits, overlaps_ref counts shared bits, and ranking_ref
 * orders the ids, so an expected list is a prefix of one full ranking. The Shortlists tests skip
 * the bitmaps and feed collect_shortlists a ready rank matrix, where the lowest rank wins instead
 * of the highest overlap. The last tests pin failure messages and check that a refused call leaves
 * the index or the output buffer as it was.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <tuple>

#include "bitmap.hpp"
#include "failure.hpp"
#include "failure_of.hpp"
#include "plain.hpp"
#include "util.hpp"

using namespace quibre;
using quibre::testing::failure_of;
using quibre::testing::plain;
using bitmap::Bitmap;

namespace {

// Values from a small set, with zeros of both signs, so that tie groups
// straddle the cut often.
std::vector<float> tied_rows(std::size_t n, std::size_t dim, unsigned seed) {
    // The seed alone decides the rows, so a test can build the same data again by passing the same
    // shape and seed.
    std::mt19937 gen(seed);
    std::vector<float> v(n * dim);
    for (auto& x : v) {
        int c = static_cast<int>(gen() % 7) - 3;
        // c runs from -3 to 3, giving the seven values -1.5 to 1.5 in steps of 0.5. A zero draws
        // once more to choose its sign, so changing this line shifts all values after the first
        // zero.
        x = c == 0 ? ((gen() & 1) ? -0.0f : 0.0f) : static_cast<float>(c) * 0.5f;
    }
    return v;
}

// A permutation of 0 to dim - 1, so no two coordinates tie and the stored and the query rule must
// pick the same ones. Tests may rely on the values being distinct but not on their order, since
// std::shuffle may permute differently from one standard library to another.
std::vector<float> distinct_row(std::size_t dim, unsigned seed) {
    std::vector<float> v(dim);
    std::iota(v.begin(), v.end(), 0.0f);
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    return v;
}

// Packs coordinate numbers into 64-bit words, lowest bit first: coordinate 70 of 128 becomes bit 6
// of word 1. dim must be a multiple of 64, because the division rounds down and a coordinate in a
// partial last word would be written past the end. The 1 is 64 bits wide since shifting an int by
// 32 or more is undefined.
std::vector<std::uint64_t> bits_of(std::size_t dim, const std::vector<std::size_t>& set) {
    std::vector<std::uint64_t> w(dim / 64, 0);
    for (std::size_t j : set) w[j / 64] |= std::uint64_t{1} << (j % 64);
    return w;
}

// Plain references of the two tie rules. Stored: coordinates ranked
// ascending, ties by ascending index, the n_top highest ranks kept. Query: a
// stable descending sort, the first n_top kept.
std::vector<std::uint64_t> stored_ref(std::span<const float> v, std::size_t n_top) {
    // Equal values stay in ascending index order and the end of the list is kept, so the highest
    // indices win a tie. For values 1, 0, 1, 1 and n_top 2 the order is 1, 0, 2, 3 and coordinates
    // 2 and 3 are kept. Zeros of both signs compare equal and so tie. The values must hold no NaN,
    // which would break the ordering the sort needs.
    std::vector<std::size_t> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    return bits_of(v.size(), std::vector<std::size_t>(idx.end() - static_cast<std::ptrdiff_t>(n_top), idx.end()));
}

// Here the front of a descending order is kept, so the lowest indices win a tie. The values 1, 0,
// 1, 1 with n_top 2 sort to 0, 2, 3, 1 and coordinates 0 and 2 are kept, against 2 and 3 on the
// stored side.
std::vector<std::uint64_t> query_ref(std::span<const float> v, std::size_t n_top) {
    std::vector<std::size_t> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return v[a] > v[b]; });
    return bits_of(v.size(), std::vector<std::size_t>(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n_top)));
}

// Overlap of the query with each stored row, indexed by row id. The query bits come from
// query_ref, while the row bits are read from the index itself, so this reference is only as good
// as the stored words, which BothSidesMatchThePlainTieRules checks separately.
std::vector<std::uint32_t> overlaps_ref(const Bitmap& b, std::span<const float> query) {
    std::vector<std::uint64_t> q = query_ref(query, b.n_top);
    std::vector<std::uint32_t> s(b.n_vectors);
    for (std::size_t i = 0; i < b.n_vectors; ++i) {
        std::uint32_t c = 0;
        // Row i occupies the qpv words from i * qpv on.
        for (std::size_t w = 0; w < b.qpv; ++w) c += std::popcount(q[w] & b.words[i * b.qpv + w]);
        s[i] = c;
    }
    return s;
}

// All ids fully sorted by overlap descending, then id ascending.
std::vector<std::uint32_t> ranking_ref(const std::vector<std::uint32_t>& s) {
    // The ids start out ascending and the sort is stable, so the comparison needs no id term:
    // overlaps 2, 5, 2 give 1, 0, 2.
    std::vector<std::uint32_t> ids(s.size());
    std::iota(ids.begin(), ids.end(), 0u);
    std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return s[a] > s[b]; });
    return ids;
}

// m may exceed the list, as when a test asks for more candidates than there are rows; the whole
// list then comes back.
std::vector<std::uint32_t> prefix(const std::vector<std::uint32_t>& v, std::size_t m) {
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(m, v.size()))};
}

Bitmap filled(std::size_t dim, std::size_t n_top, std::size_t n, unsigned seed) {
    Bitmap b = Bitmap::create(dim, n_top);
    b.add(tied_rows(n, dim, seed));
    return b;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Compared as a whole string, so the ± has to be the same bytes here as in the engine's message.
const std::string kNonFinite = "quibre: input contains non-finite (NaN or ±Inf) values; embeddings must be finite";

}  // namespace

// 65472 is 1023 * 64, the largest multiple of 64 that MAX_DIM (65535) admits. The n_top values 63
// and 1 are dim - 1 at one end and a single bit at the other.
TEST(Bitmap, CreateSetsWordsPerRow) {
    for (auto [dim, n_top, qpv] : {std::tuple{64u, 63u, 1u}, std::tuple{65472u, 1u, 1023u}}) {
        Bitmap b = Bitmap::create(dim, n_top);
        EXPECT_EQ(b.qpv, qpv);
        EXPECT_EQ(b.n_top, n_top);
        EXPECT_EQ(b.n_vectors, 0u);
        EXPECT_TRUE(b.words.empty());
    }
}

// Coordinate 5 is certain of its place, and 10, 20 and 30 compete for the one left. The stored row
// takes 30 and the query takes 10, so a vector searched against itself scores 1 here, not n_top.
TEST(Bitmap, TieGroupAtTheCutSplitsOppositeWays) {
    Bitmap b = Bitmap::create(64, 2);
    std::vector<float> v(64, 0.0f);
    v[5] = 3.0f;
    v[10] = v[20] = v[30] = 1.0f;
    b.add(v);
    EXPECT_EQ(plain(b.words), bits_of(64, {5, 30}));
    EXPECT_EQ(b.build_query_bitmap_fp32(v), bits_of(64, {5, 10}));
    SearchResult r = b.search(v, 1);
    EXPECT_EQ(r.scores, std::vector<float>{1.0f});
    EXPECT_EQ(r.ids, std::vector<std::int64_t>{0});
}

TEST(Bitmap, ConstantVectorTakesTheLastBitStoredAndTheFirstAsQuery) {
    std::vector<float> zeros(128, 0.0f), mixed(128, 0.0f);
    // Coordinate 0 becomes -0.0 while 1 stays +0.0. An order that ranked -0.0 below +0.0 would set
    // query bit 1 instead of bit 0, so this input shows that the signs tie.
    for (std::size_t j = 0; j < 128; j += 3) mixed[j] = -0.0f;
    for (const auto& v : {zeros, mixed, std::vector<float>(128, 2.5f)}) {
        Bitmap b = Bitmap::create(128, 1);
        b.add(v);
        EXPECT_EQ(plain(b.words), (std::vector<std::uint64_t>{0, std::uint64_t{1} << 63}));
        EXPECT_EQ(b.build_query_bitmap_fp32(v), (std::vector<std::uint64_t>{1, 0}));
        // The stored bit is 127 and the query bit is 0, so nothing overlaps; the row is still
        // returned, with score 0.
        EXPECT_EQ(b.search(v, 1).scores, std::vector<float>{0.0f});
    }
}

TEST(Bitmap, BothSidesMatchThePlainTieRules) {
    for (auto [dim, n_top] : {std::tuple{64u, 1u}, std::tuple{64u, 31u}, std::tuple{64u, 63u}, std::tuple{192u, 70u},
                              std::tuple{1024u, 100u}}) {
        const std::size_t n = 13;
        std::vector<float> data = tied_rows(n, dim, dim + n_top);
        Bitmap b = Bitmap::create(dim, n_top);
        // Adding 5 rows and then 8 makes the second call append to existing words, so a wrong
        // starting offset would show up in rows 5 to 12.
        b.add(std::span(data).first(5 * dim));
        b.add(std::span(data).subspan(5 * dim));
        ASSERT_EQ(b.n_vectors, n);
        ASSERT_EQ(b.words.size(), n * b.qpv);
        for (std::size_t i = 0; i < n; ++i) {
            std::span<const float> v = std::span(data).subspan(i * dim, dim);
            // Copies the row's qpv words into an ordinary vector, the type stored_ref returns, so
            // that the two can be compared directly.
            std::vector<std::uint64_t> row(b.words.begin() + static_cast<std::ptrdiff_t>(i * b.qpv),
                                           b.words.begin() + static_cast<std::ptrdiff_t>((i + 1) * b.qpv));
            EXPECT_EQ(row, stored_ref(v, n_top)) << dim << " " << n_top << " row " << i;
            EXPECT_EQ(b.build_query_bitmap_fp32(v), query_ref(v, n_top)) << dim << " " << n_top << " row " << i;
        }
    }
}

// With no tie at the cut both rules keep the coordinates holding 216 to 255, so the two bitmaps
// are equal and the self overlap is the full n_top of 40.
TEST(Bitmap, DistinctValuesGiveOneBitmapAndFullSelfOverlap) {
    Bitmap b = Bitmap::create(256, 40);
    std::vector<float> v = distinct_row(256, 3);
    b.add(v);
    EXPECT_EQ(plain(b.words), b.build_query_bitmap_fp32(v));
    EXPECT_EQ(b.search(v, 1).scores, std::vector<float>{40.0f});
}

TEST(Bitmap, AddingNoRowsChangesNothing) {
    Bitmap b = filled(64, 8, 3, 1);
    // A copy, not a reference: the comparison after add would otherwise compare the words with
    // themselves.
    const auto before = b.words;
    b.add({});
    EXPECT_EQ(b.words, before);
    EXPECT_EQ(b.n_vectors, 3u);
}

TEST(Bitmap, SearchMatchesTheReferenceRanking) {
    // 37 rows: not a multiple of the row tile; 70 queries: several blocks.
    for (std::size_t dim : {64u, 320u}) {
        Bitmap b = filled(dim, dim / 4, 37, 7);
        std::vector<float> queries = tied_rows(70, dim, 8);
        // k = 50 asks for more than the 37 rows, so k_eff is 37 and each query gets a complete
        // ranking.
        for (std::uint64_t k : {1u, 5u, 37u, 50u}) {
            SearchResult r = b.search(queries, k);
            const std::size_t k_eff = std::min<std::size_t>(k, 37);
            // These stop the test on failure because the loop below indexes ids by nq and k_eff; a
            // result of the wrong shape would be read past its end.
            ASSERT_EQ(r.nq, 70u);
            ASSERT_EQ(r.k_eff, k_eff);
            ASSERT_EQ(r.ids.size(), 70 * k_eff);
            for (std::size_t q = 0; q < 70; ++q) {
                // Results are row-major, so query q owns the entries from q * k_eff on. Overlaps
                // are at most 80 here (320 / 4), which a float holds exactly, so the scores can be
                // compared for equality.
                std::vector<std::uint32_t> s = overlaps_ref(b, std::span(queries).subspan(q * dim, dim));
                std::vector<std::uint32_t> want = prefix(ranking_ref(s), k_eff);
                for (std::size_t j = 0; j < k_eff; ++j) {
                    ASSERT_EQ(r.ids[q * k_eff + j], want[j]) << "query " << q << " k " << k;
                    ASSERT_EQ(r.scores[q * k_eff + j], static_cast<float>(s[want[j]]));
                }
            }
        }
    }
}

TEST(Bitmap, SearchShapesAtTheEdges) {
    Bitmap empty = Bitmap::create(64, 4);
    Bitmap b = filled(64, 4, 5, 2);
    std::vector<float> q3 = tied_rows(3, 64, 9);
    struct Case {
        const Bitmap* idx;
        std::size_t nq;
        std::uint64_t k;
        std::uint64_t k_eff;
    };
    // k_eff is min(k, rows) and does not depend on the number of queries: no queries with k = 4
    // still report 4, with empty buffers. Three queries with k = 9 on five rows give k_eff 5 and
    // 15 entries.
    for (Case c : {Case{&b, 3, 0, 0}, Case{&empty, 3, 4, 0}, Case{&b, 0, 4, 4}, Case{&b, 3, 9, 5}}) {
        SearchResult r = c.idx->search(std::span(q3).first(c.nq * 64), c.k);
        EXPECT_EQ(r.nq, c.nq);
        EXPECT_EQ(r.k_eff, c.k_eff);
        EXPECT_EQ(r.scores.size(), c.nq * c.k_eff);
        EXPECT_EQ(r.ids.size(), c.nq * c.k_eff);
    }
}

TEST(Bitmap, EqualOverlapsComeOutByAscendingId) {
    // Rows 3 and 7 equal the query; the others share nothing with it.
    Bitmap b = Bitmap::create(64, 4);
    // Both vectors have exactly n_top ones, so no tie reaches the cut and the stored and query
    // bits of hit agree. That makes the overlap 4 for a hit and 0 for a miss.
    std::vector<float> hit(64, 0.0f), miss(64, 0.0f);
    for (std::size_t j : {1u, 2u, 3u, 4u}) hit[j] = 1.0f;
    for (std::size_t j : {40u, 41u, 42u, 43u}) miss[j] = 1.0f;
    // One row per call, so i is also the row's id.
    for (std::size_t i = 0; i < 10; ++i) b.add(i == 3 || i == 7 ? hit : miss);
    EXPECT_EQ(b.search(hit, 1).ids, std::vector<std::int64_t>{3});
    EXPECT_EQ(b.search(hit, 2).ids, (std::vector<std::int64_t>{3, 7}));
    EXPECT_EQ(b.search(hit, 2).scores, (std::vector<float>{4.0f, 4.0f}));
    // The third place goes to a row with overlap 0, and among those the lowest id wins, which is
    // 0.
    EXPECT_EQ(b.top_m_candidates(hit, 3), (std::vector<std::uint32_t>{3, 7, 0}));
}

TEST(Bitmap, TopMCandidatesMatchTheReferenceRanking) {
    // Dims cover every row length the overlap kernel unrolls and some it does
    // not; the larger n make the collectors cut back their lists.
    for (auto [dim, n_top, n] : {std::tuple{64u, 3u, 45u}, std::tuple{128u, 60u, 200u}, std::tuple{256u, 30u, 50u},
                                 std::tuple{512u, 64u, 33u}, std::tuple{640u, 9u, 8u}, std::tuple{768u, 100u, 17u},
                                 std::tuple{1024u, 128u, 19u}, std::tuple{384u, 48u, 1200u},
                                 std::tuple{64u, 5u, 3001u}}) {
        Bitmap b = filled(dim, n_top, n, dim + n);
        std::vector<float> queries = tied_rows(6, dim, n);
        for (std::size_t q = 0; q < 6; ++q) {
            std::span<const float> query = std::span(queries).subspan(q * dim, dim);
            std::vector<std::uint32_t> all = ranking_ref(overlaps_ref(b, query));
            // One full ranking serves all five lengths, so a shorter list has to be a prefix of a
            // longer one. The lengths include 0 and a request for more rows than exist.
            for (std::uint64_t m : {0u, 1u, 7u, n, n + 5}) {
                EXPECT_EQ(b.top_m_candidates(query, m), prefix(all, m)) << dim << " m " << m;
            }
        }
    }
}

// Ranks with few distinct values (long tie runs at every cut), a moderate
// spread, one too wide for the collector's rank counts, and a narrow band
// with rare far outliers.
std::vector<std::uint32_t> random_ranks(std::size_t count, int kind, unsigned seed) {
    // Ranks for the Shortlists tests, where a smaller number is better, unlike the overlaps used
    // above.
    std::mt19937 gen(seed);
    std::vector<std::uint32_t> r(count);
    for (auto& x : r) {
        switch (kind) {
            case 0: x = gen() % 4; break;
            case 1: x = gen() % 61; break;
            case 2: x = gen() % 1000000; break;
            // About one value in 50 is drawn from 0 to 4999 and the rest lie in 3000 to 3009, so
            // outliers fall on both sides of the band. The few below it must come first in a
            // shortlist.
            default: x = gen() % 50 == 0 ? gen() % 5000 : 3000 + gen() % 10; break;
        }
    }
    return r;
}

// Lists straight from a rank matrix (nq x n): every id sorted by (rank, id).
std::vector<std::vector<std::uint32_t>> shortlists_ref(const std::vector<std::uint32_t>& ranks, std::size_t nq,
                                                       std::size_t m) {
    // nq must be nonzero and divide the matrix size, since the row length is derived from it.
    const std::size_t n = ranks.size() / nq;
    std::vector<std::vector<std::uint32_t>> lists(nq);
    for (std::size_t q = 0; q < nq; ++q) {
        std::vector<std::uint32_t> ids(n);
        std::iota(ids.begin(), ids.end(), 0u);
        std::stable_sort(ids.begin(), ids.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return ranks[q * n + a] < ranks[q * n + b]; });
        lists[q] = prefix(ids, m);
    }
    return lists;
}

// Runs collect_shortlists over a ready matrix, so that a wrong list points at the collecting and
// merging and not at the overlap counts.
std::vector<std::vector<std::uint32_t>> shortlists_of(const std::vector<std::uint32_t>& ranks, std::size_t nq,
                                                      std::size_t m, const bitmap::ShortlistPlan& plan,
                                                      bool on_pool) {
    const std::size_t n = ranks.size() / nq;
    return bitmap::collect_shortlists(
        nq, n, m, plan, on_pool,
        [&](std::uint64_t q0, std::uint64_t qn, std::uint64_t i0, std::uint64_t count, std::uint32_t* out) {
            // Copies the tile of qn queries by count rows that was asked for. The source steps by
            // n but out is packed, stepping by count. With n = 2003, q0 = 3, j = 1, i0 = 128 and
            // count = 128, the copy starts at 4 * 2003 + 128 = 8140 and lands at out + 128.
            for (std::uint64_t j = 0; j < qn; ++j) {
                std::copy_n(ranks.begin() + static_cast<std::ptrdiff_t>((q0 + j) * n + i0), count, out + j * count);
            }
        });
}

TEST(Shortlists, EveryPlanGivesTheSortedPrefix) {
    // Neither size divides evenly by most of the plans' blocks and ranges: blocks of 3 queries
    // leave 1 over, ranges of 128 rows leave 83, ranges of 500 leave 3 and ranges of 7 leave 1.
    const std::size_t nq = 7, n = 2003;
    // One block and range; blocks and ranges ending mid-way; ranges shorter
    // than the list.
    const std::vector<bitmap::ShortlistPlan> plans = {{1, n, 64}, {3, 128, 64}, {16, 500, 100}, {2, 7, 7}};
    for (int kind = 0; kind < 4; ++kind) {
        const std::vector<std::uint32_t> ranks = random_ranks(nq * n, kind, 30 + kind);
        // Lists short enough to be cut back many times, one whose collector
        // fills just below n, and whole rankings.
        for (std::size_t m : {std::size_t{1}, std::size_t{5}, std::size_t{200}, std::size_t{870}, n - 1, n}) {
            // Computed once per m and shared by all plans and both pool settings: the plan may
            // change how the work is cut up but not the lists.
            const auto want = shortlists_ref(ranks, nq, m);
            for (const auto& plan : plans) {
                for (bool on_pool : {false, true}) {
                    ASSERT_EQ(shortlists_of(ranks, nq, m, plan, on_pool), want)
                        << "kind " << kind << " m " << m << " block " << plan.query_block << " range "
                        << plan.range_rows << " pool " << on_pool;
                }
            }
        }
    }
}

TEST(Shortlists, PlansForAnyThreadCountGiveTheSameLists) {
    const std::size_t n = 20011, m = 50;
    for (std::size_t nq : {std::size_t{1}, std::size_t{3}, std::size_t{40}}) {
        // Kind 1 has 61 distinct ranks, about 328 rows for each, so a list of 50 is normally cut
        // inside the first tie group. Entries from different ranges then have to be merged by id,
        // whichever range finished first.
        const std::vector<std::uint32_t> ranks = random_ranks(nq * n, 1, static_cast<unsigned>(nq));
        const auto want = shortlists_ref(ranks, nq, m);
        for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{8}, std::size_t{64}}) {
            const bitmap::ShortlistPlan plan = bitmap::plan_shortlists(nq, n, m, 96, threads);
            // The ranges must be multiples of the 96 passed to the planner, though 20011 is not
            // one: 208 * 96 is 19968, which leaves 43 rows for a shorter end.
            EXPECT_EQ(plan.range_rows % 96, 0u);
            EXPECT_EQ(shortlists_of(ranks, nq, m, plan, true), want) << "nq " << nq << " threads " << threads;
        }
    }
    // A lone query at several threads is split into ranges, so the merge runs.
    EXPECT_LT(bitmap::plan_shortlists(1, n, m, 96, 8).range_rows, n);
}

TEST(Bitmap, IdenticalRowsListInIdOrder) {
    Bitmap b = Bitmap::create(64, 5);
    std::vector<float> v = tied_rows(1, 64, 4);
    for (int i = 0; i < 20; ++i) b.add(v);
    std::vector<float> q = tied_rows(1, 64, 5);
    // Identical rows have the same overlap with whatever query is drawn, so the order rests on the
    // id alone and 12 of the 20 rows come out as 0 to 11.
    std::vector<std::uint32_t> want(12);
    std::iota(want.begin(), want.end(), 0u);
    EXPECT_EQ(b.top_m_candidates(q, 12), want);
}

TEST(Bitmap, BatchedAndChunkedListsEqualTheSingleQueryLists) {
    // 37 queries: several query blocks, the last one short; 1024 and 640 take
    // the kernel for a fixed and for any row length past a block of 8 queries.
    for (auto [dim, n, rows] : {std::tuple{64u, 83u, 12u}, std::tuple{256u, 16u, 12u}, std::tuple{128u, 1777u, 37u},
                                std::tuple{1024u, 300u, 11u}, std::tuple{640u, 45u, 9u}}) {
        Bitmap b = filled(dim, 11, n, n);
        std::vector<float> queries = tied_rows(rows, dim, dim);
        for (std::uint64_t m : {1u, 10u, n, n + 1}) {
            // The single-query lists serve as the reference here;
            // TopMCandidatesMatchTheReferenceRanking checks them against the full sort.
            std::vector<std::vector<std::uint32_t>> single;
            for (std::size_t q = 0; q < rows; ++q) {
                single.push_back(b.top_m_candidates(std::span(queries).subspan(q * dim, dim), m));
            }
            EXPECT_EQ(b.top_m_candidates_batched(queries, m), single) << "m " << m;
            // The sizes cover one query at a time, uneven splits and one batch larger than the
            // input: 12 queries in batches of 5 go as 5, 5 and 2.
            for (std::uint64_t batch_size : {1u, 4u, 5u, 12u, 1000u}) {
                EXPECT_EQ(b.top_m_candidates_batched_chunked(queries, m, batch_size), single)
                    << "m " << m << " batch_size " << batch_size;
            }
        }
    }
}

TEST(Bitmap, BatchedEdgeShapes) {
    Bitmap empty = Bitmap::create(64, 4);
    Bitmap b = filled(64, 4, 5, 2);
    std::vector<float> q3 = tied_rows(3, 64, 9);
    // Asking for nothing, or searching an empty index, still returns one list per query, each
    // empty. The outer vector is empty just when there are no queries.
    const std::vector<std::vector<std::uint32_t>> three_empty(3);
    EXPECT_EQ(b.top_m_candidates(std::span(q3).first(64), 0), std::vector<std::uint32_t>{});
    EXPECT_EQ(empty.top_m_candidates(std::span(q3).first(64), 3), std::vector<std::uint32_t>{});
    EXPECT_EQ(b.top_m_candidates_batched(q3, 0), three_empty);
    EXPECT_EQ(empty.top_m_candidates_batched(q3, 2), three_empty);
    EXPECT_EQ(b.top_m_candidates_batched_chunked(q3, 0, 2), three_empty);
    EXPECT_EQ(empty.top_m_candidates_batched_chunked(q3, 2, 2), three_empty);
    EXPECT_TRUE(b.top_m_candidates_batched({}, 2).empty());
    EXPECT_TRUE(b.top_m_candidates_batched_chunked({}, 2, 3).empty());
    // With no rows the chunk length is never examined.
    EXPECT_TRUE(b.top_m_candidates_batched_chunked({}, 2, 0).empty());
}

TEST(Bitmap, SearchSubsetMatchesTheReferenceHitOrder) {
    Bitmap b = filled(128, 20, 40, 12);
    std::vector<float> query = tied_rows(1, 128, 13);
    std::vector<std::uint32_t> s = overlaps_ref(b, query);
    std::mt19937 gen(14);
    std::vector<std::uint32_t> ids(60);
    for (auto& id : ids) id = gen() % 40;  // unsorted, with repeats
    // Each occurrence of an id becomes its own hit. Sixty draws from 40 ids must repeat some, and
    // repeats are equal pairs, so their order among themselves cannot affect the comparison.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hits;
    for (std::uint32_t id : ids) hits.push_back({s[id], id});
    std::sort(hits.begin(), hits.end(),
              [](auto x, auto y) { return x.first > y.first || (x.first == y.first && x.second < y.second); });
    for (std::uint64_t k : {1u, 17u, 60u, 100u}) {
        SearchResult r = b.search_subset(query, ids, k);
        // The bound is the number of ids passed in, 60, and not the 40 rows of the index, because
        // repeats count.
        const std::size_t k_eff = std::min<std::size_t>(k, 60);
        ASSERT_EQ(r.k_eff, k_eff);
        ASSERT_EQ(r.ids.size(), k_eff);
        for (std::size_t j = 0; j < k_eff; ++j) {
            EXPECT_EQ(r.ids[j], hits[j].second) << "k " << k << " pos " << j;
            EXPECT_EQ(r.scores[j], static_cast<float>(hits[j].first));
        }
    }
}

TEST(Bitmap, SearchSubsetScoresEachOccurrence) {
    Bitmap b = filled(64, 6, 8, 21);
    std::vector<float> query = tied_rows(1, 64, 22);
    SearchResult r = b.search_subset(query, std::vector<std::uint32_t>{5, 2, 5}, 3);
    ASSERT_EQ(r.k_eff, 3u);
    // Both entries for row 5 have the same score and id, so they sit side by side, with row 2
    // before or after them. The first 5 is therefore at position 0 or 1, and this is asserted
    // before first5 + 1 is used as an index.
    auto first5 = std::find(r.ids.begin(), r.ids.end(), 5) - r.ids.begin();
    ASSERT_LT(first5, 2);
    EXPECT_EQ(r.ids[first5 + 1], 5);
    EXPECT_EQ(r.scores[first5], r.scores[first5 + 1]);
    EXPECT_EQ(std::count(r.ids.begin(), r.ids.end(), 2), 1);
    // k = 0 or no ids: nothing is examined, not even an id out of range.
    for (auto [ids, k] : {std::pair{std::vector<std::uint32_t>{99}, 0u}, std::pair{std::vector<std::uint32_t>{}, 4u}}) {
        SearchResult e = b.search_subset(query, ids, k);
        EXPECT_EQ(e.k_eff, 0u);
        EXPECT_TRUE(e.scores.empty() && e.ids.empty());
    }
}

TEST(Bitmap, BodyOverlapScoresFollowTheListOrder) {
    Bitmap b = filled(192, 30, 10, 31);
    std::vector<float> query = tied_rows(1, 192, 32);
    std::vector<std::uint64_t> q = b.build_query_bitmap_fp32(query);
    std::vector<std::uint32_t> s = overlaps_ref(b, query);
    std::vector<std::uint32_t> ids{9, 0, 4, 4, 7};
    // An overlap cannot exceed n_top, which is 30, so a slot left at 12345 would show that it was
    // never written.
    std::vector<std::uint32_t> out(ids.size(), 12345);
    b.body_overlap_scores_subset(q, ids, out);
    EXPECT_EQ(out, (std::vector<std::uint32_t>{s[9], s[0], s[4], s[4], s[7]}));
    std::vector<std::uint32_t> none;
    b.body_overlap_scores_subset(q, {}, none);

    // The subset search reports the same overlaps.
    SearchResult r = b.search_subset(query, ids, ids.size());
    // The search returns hits in score order, not in the order of ids, so the expected overlap is
    // looked up through the returned id.
    for (std::size_t j = 0; j < r.k_eff; ++j) EXPECT_EQ(r.scores[j], static_cast<float>(s[r.ids[j]]));
}

TEST(Bitmap, FailuresCarryTheirMessages) {
    Bitmap b = filled(64, 4, 3, 41);
    std::vector<float> row(64, 1.0f), bad = row, short_row(63, 1.0f), long_batch(65, 1.0f);
    // A single NaN in the middle of the row must be enough to reject it.
    bad[17] = kNaN;
    std::vector<std::uint64_t> q = b.build_query_bitmap_fp32(row);
    std::vector<std::uint32_t> out1(1);
    const std::string len_64_63 = "assertion `left == right` failed\n  left: 63\n right: 64";
    const std::string len_65_64 = "assertion `left == right` failed\n  left: 65\n right: 64";
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    // Some non-finite cases pass k or m as 0, which shows that the values are checked before the
    // shortcut for an empty result. In the overflow case 2^58 * 64 is 2^64, one past the largest
    // 64-bit value. The id cases use 3, the first id past the three rows, and 7.
    const std::vector<Case> cases = {
        {"add length", [&] { b.add(long_batch); }, len_65_64},
        {"add non-finite", [&] { b.add(bad); }, kNonFinite},
        {"query length", [&] { b.build_query_bitmap_fp32(short_row); }, len_64_63},
        {"query non-finite", [&] { b.build_query_bitmap_fp32(bad); }, kNonFinite},
        {"search length", [&] { b.search(long_batch, 1); }, len_65_64},
        {"search non-finite", [&] { b.search(bad, 0); }, kNonFinite},
        {"top_m length", [&] { b.top_m_candidates(short_row, 1); }, len_64_63},
        {"top_m non-finite", [&] { b.top_m_candidates(bad, 0); }, kNonFinite},
        {"batched length", [&] { b.top_m_candidates_batched(long_batch, 1); }, len_65_64},
        {"batched non-finite", [&] { b.top_m_candidates_batched(bad, 0); }, kNonFinite},
        {"chunked length", [&] { b.top_m_candidates_batched_chunked(long_batch, 1, 1); }, len_65_64},
        {"chunked non-finite", [&] { b.top_m_candidates_batched_chunked(bad, 1, 1); }, kNonFinite},
        {"chunk zero", [&] { b.top_m_candidates_batched_chunked(row, 1, 0); }, "chunk_size must not be zero"},
        {"chunk overflow", [&] { b.top_m_candidates_batched_chunked(row, 1, std::uint64_t{1} << 58); },
         "batch_size * dim overflows usize"},
        {"subset length", [&] { b.search_subset(short_row, std::vector<std::uint32_t>{0}, 1); }, len_64_63},
        {"subset non-finite", [&] { b.search_subset(bad, std::vector<std::uint32_t>{}, 0); }, kNonFinite},
        {"subset id", [&] { b.search_subset(row, std::vector<std::uint32_t>{0, 3}, 1); },
         "body_overlap_scores_subset: doc_id out of range [0, 3)"},
        {"overlap q length",
         [&] { b.body_overlap_scores_subset(std::vector<std::uint64_t>(2), std::vector<std::uint32_t>{0}, out1); },
         "assertion `left == right` failed\n  left: 2\n right: 1"},
        {"overlap out length",
         [&] { b.body_overlap_scores_subset(q, std::vector<std::uint32_t>{0, 1}, out1); },
         "assertion `left == right` failed\n  left: 1\n right: 2"},
        {"overlap id", [&] { b.body_overlap_scores_subset(q, std::vector<std::uint32_t>{7}, out1); },
         "body_overlap_scores_subset: doc_id out of range [0, 3)"},
        {"zero dim", [&] { Bitmap::create(0, 0).add({}); }, "attempt to divide by zero"},
    };
    // A call that raises nothing yields "<no failure>" and so fails the comparison too. The cases
    // share b and run in order, which lets the two checks below show that the rejected adds left
    // its three rows of one word alone.
    for (const Case& c : cases) EXPECT_EQ(failure_of(c.call), c.message) << c.name;
    EXPECT_EQ(b.n_vectors, 3u);
    EXPECT_EQ(b.words.size(), 3u);
}

TEST(Bitmap, OutOfRangeIdWritesNothing) {
    Bitmap b = filled(64, 4, 3, 51);
    std::vector<std::uint64_t> q = b.build_query_bitmap_fp32(tied_rows(1, 64, 52));
    // 77 is more than an overlap can be with n_top 4, so it marks untouched slots. Ids 0 and 1 are
    // valid and come before the bad 3; all three slots keeping 77 shows that the whole list is
    // checked before the first score is written.
    std::vector<std::uint32_t> out(3, 77);
    EXPECT_NE(failure_of([&] { b.body_overlap_scores_subset(q, std::vector<std::uint32_t>{0, 1, 3}, out); }),
              "<no failure>");
    EXPECT_EQ(out, (std::vector<std::uint32_t>{77, 77, 77}));
}

TEST(Bitmap, CapacityIsCheckedBeforeTheIndexChanges) {
    Bitmap b = Bitmap::create(64, 4);
    // From here on n_vectors claims rows that words does not hold, so b may be used only for calls
    // that fail before reading a row.
    b.n_vectors = MAX_VECTORS;  // pretend full; no row is touched before the check
    EXPECT_EQ(failure_of([&] { b.add(std::vector<float>(64, 1.0f)); }),
              "quibre: index would exceed MAX_VECTORS (67108864); had 67108864, adding 1");
    EXPECT_TRUE(b.words.empty());
}
