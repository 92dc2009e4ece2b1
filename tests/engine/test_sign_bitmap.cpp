/*
 * Checks an index that keeps one bit per coordinate, set where the float is strictly greater than
 * zero, and that ranks stored rows by how many bits differ from a query. Random rows with fixed
 * seeds go through both the index and slow reference functions that work on the floats, and the
 * two results must match. The batched calls are also held to the single-query ones, and the raw
 * scan functions are called directly with hand-made word buffers. Other tests pin down exact
 * failure messages and which one wins when an input breaks two rules. Tests share no index, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "failure.hpp"
#include "failure_of.hpp"
#include "sign_bitmap.hpp"

using namespace quibre;
using quibre::testing::failure_of;
using sign_bitmap::SignBitmap;

namespace {

// Compared as a whole string, so a change to the wording, even in the punctuation, fails the tests
// that use it.
const std::string kNonFinite =
    "quibre: input contains non-finite (NaN or ±Inf) values; embeddings must be finite";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The smallest float above zero. It still has to set a bit, so these tests would notice arithmetic
// that treats subnormals as zero.
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

// Values of every sign class: positive, negative, both zeros, subnormals.
std::vector<float> random_vectors(std::mt19937& gen, std::size_t rows, std::size_t dim) {
    // Three of the eight entries (1.5, kTiny and 3e-30) are positive and set a bit; the other five
    // leave it clear. Rows therefore differ in many places without being mirror images.
    const float pool[] = {1.5f, -2.0f, 0.0f, -0.0f, kTiny, -kTiny, 3e-30f, -7.25f};
    std::vector<float> v(rows * dim);
    // The generator is passed by reference and moves on with each value, so adding or reordering
    // calls in a test changes the data that follows.
    for (auto& x : v) x = pool[gen() % 8];
    return v;
}

// Reference Hamming distance straight from the floats.
std::uint32_t ref_distance(const float* a, const float* b, std::size_t dim) {
    std::uint32_t d = 0;
    // Both zeros compare as not positive, so 0.0 against -2.0 adds 0 while kTiny against 0.0 adds
    // 1. The comparison of two bools yields exactly 0 or 1.
    for (std::size_t j = 0; j < dim; ++j) d += (a[j] > 0.0f) != (b[j] > 0.0f);
    return d;
}

std::vector<std::uint32_t> ref_distances(const std::vector<float>& stored, const float* query, std::size_t dim) {
    // The row count is derived from the buffer length, so dim must not be zero and stored must
    // hold whole rows.
    std::vector<std::uint32_t> d(stored.size() / dim);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = ref_distance(stored.data() + i * dim, query, dim);
    return d;
}

// Dense scores as a plain vector, to compare with expected ones.
std::vector<std::uint32_t> plain(const sign_bitmap::Scores& scores) { return {scores.begin(), scores.end()}; }

// Reference candidates: every id fully sorted by (distance, id), then cut.
std::vector<std::uint32_t> ref_candidates(const std::vector<std::uint32_t>& dist, std::uint64_t m) {
    std::vector<std::uint32_t> ids(dist.size());
    std::iota(ids.begin(), ids.end(), 0u);
    std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
        // The id breaks ties, which leaves no two entries equal. Without it std::sort could put
        // rows of the same distance in any order and the expected list would not be unique.
        return dist[a] != dist[b] ? dist[a] < dist[b] : a < b;
    });
    // The minimum is taken in 64 bits before resizing, so an m of ~0 becomes the row count. A
    // larger m must not pad the list with zeros, which would look like id 0.
    ids.resize(std::min<std::uint64_t>(m, ids.size()));
    return ids;
}

// dim has to be a width the index accepts and vectors a whole number of finite rows, otherwise add
// fails here and not in the call being tested.
SignBitmap index_of(const std::vector<float>& vectors, std::size_t dim) {
    SignBitmap s = SignBitmap::create(dim);
    s.add(vectors);
    return s;
}

}  // namespace

TEST(SignBitmap, CreateIsEmpty) {
    // qpv is the number of 64-bit words per row: 64 / 64 = 1, 128 / 64 = 2 and 16777216 / 64 =
    // 262144.
    for (auto [dim, qpv] : {std::pair<std::uint64_t, std::uint64_t>{64, 1}, {128, 2}, {16777216, 262144}}) {
        SignBitmap s = SignBitmap::create(dim);
        EXPECT_EQ(s.dim, dim);
        EXPECT_EQ(s.qpv, qpv);
        EXPECT_EQ(s.n_vectors, 0u);
        EXPECT_TRUE(s.words.empty());
    }
}

// Fixes the bit layout: coordinate j lands in word j / 64 at bit j % 64, lowest bit first. The
// query bitmap must use the same layout, or comparing it with stored rows would be meaningless.
TEST(SignBitmap, AddStoresStrictlyPositiveCoordinates) {
    const std::size_t dim = 128;
    auto row_of = [&](float fill) { return std::vector<float>(dim, fill); };
    std::vector<float> subnormal = row_of(0.0f);
    subnormal[3] = kTiny;
    std::vector<float> mixed = row_of(-1.0f);
    // The chosen positions are the edges of the two words. Coordinates 0 and 63 give the lowest
    // and highest bit of word 0, 127 gives the highest bit of word 1, and 64 holds a negative zero
    // that must stay clear. The value at 63 is subnormal.
    mixed[0] = 2.0f;
    mixed[63] = 1e-40f;
    mixed[64] = -0.0f;
    mixed[127] = 5.0f;
    struct Case {
        std::vector<float> row;
        std::uint64_t w0, w1;
    } cases[] = {
        {row_of(0.0f), 0, 0},
        {row_of(-0.0f), 0, 0},
        {row_of(-3.0f), 0, 0},
        {subnormal, 1ULL << 3, 0},
        {mixed, 1ULL | (1ULL << 63), 1ULL << 63},
        {row_of(0.5f), ~0ULL, ~0ULL},
    };
    SignBitmap s = SignBitmap::create(dim);
    std::vector<float> all;
    for (const Case& c : cases) all.insert(all.end(), c.row.begin(), c.row.end());
    s.add(all);
    ASSERT_EQ(s.n_vectors, std::size(cases));
    ASSERT_EQ(s.words.size(), 2 * std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Row i takes words 2 * i and 2 * i + 1, because 128 coordinates need two words.
        EXPECT_EQ(s.words[2 * i], cases[i].w0) << "row " << i;
        EXPECT_EQ(s.words[2 * i + 1], cases[i].w1) << "row " << i;
        EXPECT_EQ(s.build_query_bitmap(cases[i].row), std::vector<std::uint64_t>({cases[i].w0, cases[i].w1}));
    }
}

TEST(SignBitmap, AddAppendsInOrderAndEmptyBatchChangesNothing) {
    std::mt19937 gen(1);
    const std::size_t dim = 192;
    const std::vector<float> a = random_vectors(gen, 3, dim), b = random_vectors(gen, 5, dim);
    SignBitmap s = SignBitmap::create(dim);
    s.add(a);
    const auto after_a = s.words;
    // An empty batch is valid input and not an error; the words and the count must both stay as
    // they were.
    s.add({});
    EXPECT_EQ(s.words, after_a);
    EXPECT_EQ(s.n_vectors, 3u);
    s.add(b);
    ASSERT_EQ(s.n_vectors, 8u);
    ASSERT_EQ(s.words.size(), 8 * 3u);
    for (std::size_t i = 0; i < 8; ++i) {
        // Rows 0 to 2 come from the first batch and rows 3 to 7 from the second, so index row 3 is
        // row 0 of b. Ids follow the order of insertion across calls.
        const float* row = i < 3 ? a.data() + i * dim : b.data() + (i - 3) * dim;
        EXPECT_EQ(std::vector<std::uint64_t>(s.words.begin() + i * 3, s.words.begin() + i * 3 + 3),
                  s.build_query_bitmap(std::span(row, dim)));
    }
}

TEST(SignBitmap, AddChecksFinitenessThenLengthThenCapacity) {
    SignBitmap s = SignBitmap::create(64);
    std::vector<float> odd(65, 1.0f);
    EXPECT_EQ(failure_of([&] { s.add(odd); }), "assertion `left == right` failed\n  left: 65\n right: 64");
    // The batch now has both a bad length and a NaN, and the finiteness message must win. The same
    // 65 values without the NaN gave the length message above.
    odd[64] = kNaN;
    EXPECT_EQ(failure_of([&] { s.add(odd); }), kNonFinite);
    std::vector<float> row(64, -kInf);
    EXPECT_EQ(failure_of([&] { s.add(row); }), kNonFinite);

    s.n_vectors = MAX_VECTORS;  // only the count matters to the capacity check
    row.assign(64, 1.0f);
    EXPECT_EQ(failure_of([&] { s.add(row); }),
              "quibre: index would exceed MAX_VECTORS (67108864); had 67108864, adding 1");
    // The rejected calls must leave no words behind, so the checks have to come before the first
    // write.
    EXPECT_TRUE(s.words.empty());

    // With dim 0 the row length cannot be divided out. The row passed is finite, so the finiteness
    // check does not hide this failure.
    SignBitmap zero = SignBitmap::create(0);
    EXPECT_EQ(failure_of([&] { zero.add(row); }), "attempt to divide by zero");
}

TEST(SignBitmap, QueryBitmapChecksLengthThenFiniteness) {
    SignBitmap s = SignBitmap::create(128);
    // Wrong in both length and content: the length message must come first here, the reverse of
    // the order in add.
    std::vector<float> q(64, kNaN);
    EXPECT_EQ(failure_of([&] { s.build_query_bitmap(q); }),
              "assertion `left == right` failed\n  left: 64\n right: 128");
    q.assign(128, 1.0f);
    // Coordinate 100 belongs to the second word, so looking at only the first 64 values would miss
    // it.
    q[100] = kInf;
    EXPECT_EQ(failure_of([&] { s.build_query_bitmap(q); }), kNonFinite);
    EXPECT_EQ(failure_of([&] { s.score_all(q); }), kNonFinite);
}

TEST(SignBitmap, ScoreAllMatchesReferenceAgreement) {
    std::mt19937 gen(2);
    // The last width is 65920 coordinates, more than 16 bits can count. A row scored against
    // itself must reach that full number, so a 16-bit total would show up as a mismatch.
    for (std::size_t dim : {64, 320, 64 * 1030}) {
        const std::size_t n = 11;
        const std::vector<float> stored = random_vectors(gen, n, dim);
        const SignBitmap s = index_of(stored, dim);
        for (int t = 0; t < 3; ++t) {
            const std::vector<float> q = random_vectors(gen, 1, dim);
            const std::vector<std::uint32_t> dist = ref_distances(stored, q.data(), dim);
            const auto agree = s.score_all(q);
            ASSERT_EQ(agree.size(), n);
            // Agreement and distance split the coordinates between them, so they must add up to
            // dim.
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(agree[i] + dist[i], dim) << "dim " << dim << " row " << i;
        }
        for (std::size_t i = 0; i < n; ++i) {
            // A stored row used as its own query has no differing bit and must score exactly dim.
            EXPECT_EQ(s.score_all(std::span(stored).subspan(i * dim, dim))[i], dim);
        }
    }
}

TEST(SignBitmap, ScoreAllSignPatterns) {
    const std::size_t dim = 128;
    std::vector<float> stored(dim, 1.0f);                 // row 0: all positive
    stored.insert(stored.end(), dim, -1.0f);              // row 1: all negative
    for (std::size_t j = 0; j < dim; ++j) stored.push_back(j >= 64 ? 1.0f : -1.0f);  // row 2: upper half
    const SignBitmap s = index_of(stored, dim);
    std::vector<float> lower(dim, 0.0f);
    // This query sets bits 0 to 63 only. It shares 64 set bits with row 0, 64 clear bits with row
    // 1, and nothing with row 2, whose set bits are the other half: hence 64, 64, 0.
    std::fill(lower.begin(), lower.begin() + 64, 2.0f);
    struct Case {
        std::vector<float> query;
        std::vector<std::uint32_t> agreement;
    } cases[] = {
        {std::vector<float>(dim, -0.5f), {0, 128, 64}},
        {std::vector<float>(dim, 0.0f), {0, 128, 64}},
        {std::vector<float>(dim, -0.0f), {0, 128, 64}},
        {std::vector<float>(dim, kTiny), {128, 0, 64}},
        {lower, {64, 64, 0}},
    };
    // The first three queries have no positive value and must give the same scores, whether the
    // values are negative or either zero.
    for (const Case& c : cases) EXPECT_EQ(plain(s.score_all(c.query)), c.agreement);

    const SignBitmap empty = SignBitmap::create(dim);
    EXPECT_TRUE(empty.score_all(lower).empty());
}

TEST(SignBitmap, ScanMatchesReferenceForEveryRowGroupAndChunkShape) {
    std::mt19937 gen(3);
    // Rows of 1 and 2 words fill more than one tile of 16 KiB; rows of 513
    // and more words are compared in several chunks; the widths of 4 to 16
    // words have kernels of their own. Row counts around the group of four,
    // and a block of eight queries and a short one.
    for (auto [qpv, n] : {std::pair<std::size_t, std::size_t>{1, 2054}, {2, 1031}, {3, 13}, {4, 9}, {6, 9}, {8, 9},
                          {12, 9}, {16, 9}, {512, 6}, {513, 6}, {1030, 9}}) {
        const std::size_t dim = qpv * 64;
        // Eleven queries make one full block of eight and a short one of three.
        const std::size_t nq = 11;
        // For one-word rows, 2054 * 8 = 16432 bytes, which is 6 rows more than the 2048 that fill
        // 16 KiB. For two-word rows, 1031 * 16 = 16496 bytes, 7 rows more than 1024.
        const std::vector<float> stored = random_vectors(gen, n, dim);
        const std::vector<float> queries = random_vectors(gen, nq, dim);
        const SignBitmap s = index_of(stored, dim);
        for (std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                 std::size_t{6}, std::size_t{9}, n}) {
            // Some shapes hold only 6 rows, so the count of 9 is skipped there; taking more words
            // than exist from the span would be undefined.
            if (rows > n) continue;
            const auto words = std::span(s.words).first(rows * qpv);
            std::vector<std::uint64_t> block;
            for (std::size_t q = 0; q < nq; ++q) {
                auto b = s.build_query_bitmap(std::span(queries).subspan(q * dim, dim));
                block.insert(block.end(), b.begin(), b.end());
            }
            // The buffer starts at 7 and not 0, so a scan that added to the old contents instead
            // of overwriting them would give wrong distances.
            std::vector<std::uint32_t> batched(nq * rows, 7);
            sign_bitmap::sign_scan_collect_batched(words, rows, qpv, block, nq, batched);
            for (std::size_t q = 0; q < nq; ++q) {
                // Two spare entries follow the result. They must keep their 7, which shows that
                // the scan accepts a longer output and writes only the first rows entries.
                std::vector<std::uint32_t> single(rows + 2, 7);
                sign_bitmap::sign_scan_collect(words, rows, qpv, std::span(block).subspan(q * qpv, qpv), single);
                EXPECT_EQ(single[rows], 7u);
                EXPECT_EQ(single[rows + 1], 7u);
                for (std::size_t i = 0; i < rows; ++i) {
                    const std::uint32_t want = ref_distance(stored.data() + i * dim, queries.data() + q * dim, dim);
                    ASSERT_EQ(single[i], want) << "qpv " << qpv << " rows " << rows << " q " << q << " i " << i;
                    // Batched results are laid out query by query: the distance of query q to row
                    // i is at q * rows + i.
                    ASSERT_EQ(batched[q * rows + i], want) << "qpv " << qpv << " rows " << rows << " q " << q;
                }
            }
        }
    }
}

TEST(SignBitmap, ScanChecks) {
    const std::vector<std::uint64_t> words = {1, 2, 3, 4};  // two rows of two words
    const std::vector<std::uint64_t> query = {0, 0};
    std::vector<std::uint32_t> out(1, 9);
    // An empty index writes nothing and tests nothing.
    sign_bitmap::sign_scan_collect({}, 0, 2, std::span(query).first(1), out);
    // Five queries with no query words would be too short for any real scan, yet with zero rows
    // the call must return quietly and leave out alone.
    sign_bitmap::sign_scan_collect_batched({}, 0, 2, {}, 5, out);
    EXPECT_EQ(out[0], 9u);

    // The output is too short as well, with 1 entry for 2 rows, but the query length is tested
    // first.
    EXPECT_EQ(failure_of([&] { sign_bitmap::sign_scan_collect(words, 2, 2, std::span(query).first(1), out); }),
              "popcount: doc and query bitmap rows must be equal length");
    EXPECT_EQ(failure_of([&] { sign_bitmap::sign_scan_collect(words, 2, 2, query, out); }),
              "index out of bounds: the len is 1 but 2 x 1 entries are needed");
    out.assign(2, 9);
    // Three rows of two words need 6 words and there are 4. The output has only 2 entries for 3
    // rows, so this also fixes that the stored words are tested before the output.
    EXPECT_EQ(failure_of([&] { sign_bitmap::sign_scan_collect(words, 3, 2, query, out); }),
              "index out of bounds: the len is 4 but 3 x 2 entries are needed");
    out.assign(4, 9);
    EXPECT_EQ(failure_of([&] { sign_bitmap::sign_scan_collect_batched(words, 2, 2, query, 2, out); }),
              "index out of bounds: the len is 2 but 2 x 2 entries are needed");
    const std::vector<std::uint64_t> block = {0, 0, 0, 0};
    // Two queries over two rows need 4 results, so one missing entry must be enough to fail.
    const auto short_out = std::span(out).first(3);
    EXPECT_EQ(failure_of([&] { sign_bitmap::sign_scan_collect_batched(words, 2, 2, block, 2, short_out); }),
              "index out of bounds: the len is 3 but 2 x 2 entries are needed");
    // The failed batched calls must not have written partial results.
    EXPECT_EQ(out, std::vector<std::uint32_t>(4, 9));
    sign_bitmap::sign_scan_collect(words, 2, 2, query, out);
    // Against a zero query the distance is the number of set bits: words 1 and 2 give 1 + 1 = 2,
    // words 3 and 4 give 2 + 1 = 3. The last two entries lie beyond the rows and keep 9.
    EXPECT_EQ(out, (std::vector<std::uint32_t>{2, 3, 9, 9}));
}

TEST(SignBitmap, TopMCandidatesMatchFullSortReference) {
    std::mt19937 gen(4);
    // Lists from a few ids to all of them; the larger n make the collectors
    // cut back their lists.
    for (auto [dim, n] : {std::pair<std::size_t, std::size_t>{64, 700}, {128, 90}, {1024, 300}, {64, 3001},
                          {1024, 2500}}) {
        // A width of 64 allows only 65 different distances, so 700 or 3001 rows are bound to
        // contain ties and the order by id is really put to use.
        const std::vector<float> stored = random_vectors(gen, n, dim);
        const SignBitmap s = index_of(stored, dim);
        const std::vector<float> queries = random_vectors(gen, 4, dim);
        for (std::size_t q = 0; q < 4; ++q) {
            const auto query = std::span(queries).subspan(q * dim, dim);
            const std::vector<std::uint32_t> dist = ref_distances(stored, query.data(), dim);
            // The values of m surround the row count. From n upwards all ids are expected, and ~0
            // checks that a huge m neither overflows nor is used as a size.
            for (std::uint64_t m : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{n / 2}, std::uint64_t{n - 1},
                                    std::uint64_t{n}, std::uint64_t{n + 5}, ~std::uint64_t{0}}) {
                ASSERT_EQ(s.top_m_candidates(query, m), ref_candidates(dist, m)) << "dim " << dim << " m " << m;
            }
        }
    }
}

TEST(SignBitmap, TopMCandidatesTiesAndExactMatch) {
    const std::size_t dim = 64;
    std::vector<float> stored;
    for (int i = 0; i < 6; ++i) stored.insert(stored.end(), dim, -1.0f);
    const SignBitmap same = index_of(stored, dim);
    std::vector<float> q(dim, 1.0f);
    // All six rows are at distance 64, so the cut must keep the lowest ids and not just any four.
    EXPECT_EQ(same.top_m_candidates(q, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(same.top_m_candidates(q, 100), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));

    // Rows 2 and 4 share the query's sign pattern.
    for (std::size_t i : {2, 4}) std::fill_n(stored.begin() + i * dim, 32, 3.0f);
    const SignBitmap s = index_of(stored, dim);
    std::vector<float> pattern(dim, 0.0f);
    std::fill_n(pattern.begin(), 32, 0.25f);
    // The pattern sets bits 0 to 31, as rows 2 and 4 do, so both are at distance 0. The other rows
    // have no bit set and are at distance 32; id 0 takes the third place.
    EXPECT_EQ(s.top_m_candidates(pattern, 3), (std::vector<std::uint32_t>{2, 4, 0}));
    EXPECT_EQ(plain(s.score_all(pattern)), (std::vector<std::uint32_t>{32, 32, 64, 32, 64, 32}));

    // An all-zero query is at distance popcount(row) from every row.
    EXPECT_EQ(s.top_m_candidates(std::vector<float>(dim, -0.0f), 6), (std::vector<std::uint32_t>{0, 1, 3, 5, 2, 4}));
}

TEST(SignBitmap, TopMCandidatesEmptyCasesAndChecks) {
    const std::size_t dim = 64;
    std::mt19937 gen(5);
    const SignBitmap s = index_of(random_vectors(gen, 5, dim), dim);
    const SignBitmap empty = SignBitmap::create(dim);
    std::vector<float> q(dim, 1.0f);
    EXPECT_TRUE(s.top_m_candidates(q, 0).empty());
    EXPECT_TRUE(empty.top_m_candidates(q, 10).empty());

    q[7] = kNaN;  // checked even when nothing would be scanned
    EXPECT_EQ(failure_of([&] { s.top_m_candidates(q, 0); }), kNonFinite);
    EXPECT_EQ(failure_of([&] { empty.top_m_candidates(q, 3); }), kNonFinite);
    // The NaN is still in place, so with 65 values both rules are broken and the length message
    // must win.
    q.push_back(1.0f);
    EXPECT_EQ(failure_of([&] { s.top_m_candidates(q, 3); }),
              "assertion `left == right` failed\n  left: 65\n right: 64");
}

TEST(SignBitmap, BatchedRowsEqualSingleQueryResults) {
    std::mt19937 gen(6);
    // The query counts lie around multiples of eight: 9 = 8 + 1, 17 = 2 * 8 + 1, 37 = 4 * 8 + 5,
    // an exact 8, and 3 for a lone short block.
    for (auto [dim, n, nq] : {std::tuple<std::size_t, std::size_t, std::size_t>{64, 301, 9},
                              {256, 50, 17},
                              {64 * 600, 7, 3},
                              {128, 2999, 37},
                              {1024, 133, 11},
                              {320, 19, 8}}) {
        const std::vector<float> stored = random_vectors(gen, n, dim);
        const SignBitmap s = index_of(stored, dim);
        const std::vector<float> queries = random_vectors(gen, nq, dim);
        const auto agree = s.score_all_batched_flat(queries);
        ASSERT_EQ(agree.size(), nq * n);
        for (std::uint64_t m : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{n}, std::uint64_t{n + 1}}) {
            const auto lists = s.top_m_candidates_batched(queries, m);
            ASSERT_EQ(lists.size(), nq);
            for (std::size_t q = 0; q < nq; ++q) {
                // The lists must be identical in order as well as content, so batching may not
                // change how ties are resolved.
                EXPECT_EQ(lists[q], s.top_m_candidates(std::span(queries).subspan(q * dim, dim), m))
                    << "dim " << dim << " m " << m << " q " << q;
            }
        }
        for (std::size_t q = 0; q < nq; ++q) {
            const auto query = std::span(queries).subspan(q * dim, dim);
            // The flat result holds n scores per query, so those of query q run from q * n up to
            // (q + 1) * n.
            const std::vector<std::uint32_t> row(agree.begin() + q * n, agree.begin() + (q + 1) * n);
            EXPECT_EQ(row, plain(s.score_all(query))) << "dim " << dim << " q " << q;
            const std::vector<std::uint32_t> dist = ref_distances(stored, query.data(), dim);
            // Also compared with the float reference, since a mistake shared by the single and
            // batched paths would pass the check above.
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(row[i] + dist[i], dim);
        }
    }
}

TEST(SignBitmap, BatchedEmptyCases) {
    const std::size_t dim = 64;
    std::mt19937 gen(7);
    const SignBitmap s = index_of(random_vectors(gen, 4, dim), dim);
    const SignBitmap empty = SignBitmap::create(dim);
    const std::vector<float> queries = random_vectors(gen, 3, dim);

    EXPECT_TRUE(s.score_all_batched_flat({}).empty());
    EXPECT_TRUE(s.top_m_candidates_batched({}, 5).empty());
    EXPECT_TRUE(empty.score_all_batched_flat(queries).empty());
    // A batch of three queries still yields three lists, each empty, so callers can index the
    // result by query. Only a batch without queries yields no lists.
    const auto none = std::vector<std::vector<std::uint32_t>>(3);
    EXPECT_EQ(empty.top_m_candidates_batched(queries, 5), none);
    EXPECT_EQ(s.top_m_candidates_batched(queries, 0), none);
}

TEST(SignBitmap, BatchedChecks) {
    const std::size_t dim = 64;
    std::mt19937 gen(8);
    const SignBitmap s = index_of(random_vectors(gen, 4, dim), dim);
    const SignBitmap empty = SignBitmap::create(dim);
    std::vector<float> queries = random_vectors(gen, 3, dim);
    // The bad value sits in the second query, so testing only the first one would not find it.
    queries[dim + 5] = -kInf;
    // Finiteness is tested even when no bitmap is scanned afterwards.
    EXPECT_EQ(failure_of([&] { empty.score_all_batched_flat(queries); }), kNonFinite);
    EXPECT_EQ(failure_of([&] { s.top_m_candidates_batched(queries, 0); }), kNonFinite);
    EXPECT_EQ(failure_of([&] { empty.top_m_candidates_batched(queries, 3); }), kNonFinite);
    // Now 193 values, one more than 3 * 64 = 192, which is the right-hand number in the message.
    // The infinity is still there, so the length is tested before finiteness.
    queries.push_back(0.0f);
    const std::string not_multiple = "assertion `left == right` failed\n  left: 193\n right: 192";
    EXPECT_EQ(failure_of([&] { s.score_all_batched_flat(queries); }), not_multiple);
    EXPECT_EQ(failure_of([&] { s.top_m_candidates_batched(queries, 2); }), not_multiple);
}

TEST(SignBitmap, BatchedBufferOverflows) {
    // Counts no real index reaches; the buffers are never touched.
    const std::vector<float> queries(4 * 64, 1.0f);
    SignBitmap wide = SignBitmap::create(64);
    // Four queries times 2^62 words is 2^64, one more than 64 bits can hold, and would wrap to 0.
    // With n_vectors at 1 the score count stays at 4, so only the bitmap length overflows.
    wide.qpv = std::uint64_t{1} << 62;
    wide.n_vectors = 1;
    EXPECT_EQ(failure_of([&] { wide.score_all_batched_flat(queries); }),
              "batched query-bitmap buffer length (batch * qpv) overflows usize");
    EXPECT_EQ(failure_of([&] { wide.top_m_candidates_batched(queries, 1); }),
              "batched query-bitmap buffer length (batch * qpv) overflows usize");

    SignBitmap many = SignBitmap::create(64);
    // Here qpv is still 1 and the bitmap length is just 4; it is the score count, 4 * 2^62, that
    // overflows. The two entry points word this failure differently.
    many.n_vectors = std::uint64_t{1} << 62;
    EXPECT_EQ(failure_of([&] { many.score_all_batched_flat(queries); }),
              "batched dense score buffer length (batch * n) overflows usize");
    EXPECT_EQ(failure_of([&] { many.top_m_candidates_batched(queries, 1); }),
              "batched candidate score buffer length (batch * n) overflows usize");
}

TEST(SignBitmap, LargestDimension) {
    // The two rows take 128 MiB as floats but only 4 MiB as bits, which makes this test much
    // heavier on memory than the others.
    const std::size_t dim = MAX_SIGN_BITMAP_DIM;
    // Row 0 positive where j % 3 == 0; row 1 negative except a subnormal at
    // the last coordinate, which row 0 also has (dim - 1 is a multiple of 3).
    std::vector<float> vectors(2 * dim, -1.0f);
    for (std::size_t j = 0; j < dim; j += 3) vectors[j] = 1.0f;
    vectors[2 * dim - 1] = kTiny;
    SignBitmap s = SignBitmap::create(dim);
    s.add(vectors);
    ASSERT_EQ(s.n_vectors, 2u);
    ASSERT_EQ(s.words.size(), 2 * 262144u);
    // The last word of row 1 has only its top bit set, from the subnormal at the final coordinate.
    EXPECT_EQ(s.words[262144 + 262143], 1ULL << 63);
    // Bits 0, 3, 6 and so on up to 63 are set, the multiples of 3 within the first word.
    EXPECT_EQ(s.words[0], 0x9249249249249249ULL);

    // The multiples of 3 from 0 to 16777215 number 5592406. The last one is positive in both rows,
    // which leaves 5592405 differences and an agreement of 11184811.
    const std::uint32_t distance = 5592405;  // positives of row 0 but the last
    const auto row0 = std::span(vectors).first(dim), row1 = std::span(vectors).subspan(dim);
    EXPECT_EQ(plain(s.score_all(row0)), (std::vector<std::uint32_t>{16777216, 16777216 - distance}));
    EXPECT_EQ(s.top_m_candidates(row1, 2), (std::vector<std::uint32_t>{1, 0}));
    // The stored rows serve as the two queries, so the scores form a symmetric 2 by 2 table with
    // the full dimension on its diagonal.
    EXPECT_EQ(plain(s.score_all_batched_flat(vectors)),
              (std::vector<std::uint32_t>{16777216, 16777216 - distance, 16777216 - distance, 16777216}));
    EXPECT_EQ(s.top_m_candidates_batched(vectors, 1), (std::vector<std::vector<std::uint32_t>>{{0}, {1}}));
}
