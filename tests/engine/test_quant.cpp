/*
 * Holds the quantised scans and searches to slow reference versions written out here. A reference
 * builds a table of products for one query and adds up a row's entries in coordinate order; scores
 * are then compared for exact float equality, so a faster scan must round just as the reference
 * does. Collectors are mostly made as large as the row count, which brings back the scores of all
 * rows and not just the best. The tests go from single kernels to the index, the subset rerank,
 * the norms and the evaluation search.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "failure.hpp"
#include "failure_of.hpp"
#include "plain.hpp"
#include "pool.hpp"
#include "quant.hpp"
#include "quant_kernels.hpp"
#include "rank.hpp"
#include "util.hpp"

using namespace quibre;
using quibre::testing::failure_of;
using quibre::testing::plain;

namespace {

// Rows lie one after another in a single vector. The generator starts afresh from the seed on each
// call, so two calls with the same arguments give the same rows.
std::vector<float> random_rows(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> nd;
    std::vector<float> v(n * dim);
    for (auto& x : v) x = nd(gen);
    return v;
}

// Returns a view into `v`, not a copy, so the vector must outlive it.
std::span<const float> row(const std::vector<float>& v, std::size_t i, std::size_t dim) {
    return std::span(v).subspan(i * dim, dim);
}

// Plain references: the tables as written out for one query, and the
// sequential float sum of a row's entries in coordinate order.
std::vector<float> symmetric_lut_ref(std::span<const float> query, std::uint8_t bits) {
    const std::size_t dim = query.size(), levels = std::size_t{1} << bits;
    auto ranks = rank::rank_transform(query);
    // The midpoint of the code range. For 2 bits it is (4 - 1) * 0.5 = 1.5, so codes 0 to 3 stand
    // for -1.5, -0.5, 0.5 and 1.5, and query code 3 against row code 0 gives -2.25.
    const float c = (static_cast<float>(levels) - 1.0f) * 0.5f;
    std::vector<float> lut(dim * levels);
    for (std::size_t i = 0; i < dim; ++i) {
        float qc = static_cast<float>(rank::rank_to_bucket(ranks[i], dim, bits)) - c;
        for (std::size_t b = 0; b < levels; ++b) lut[i * levels + b] = qc * (static_cast<float>(b) - c);
    }
    return lut;
}

// Here the query keeps its float values and only the row side is coded. Nothing is normalised, so
// callers that compare with an index search pass a normalised query. With 2 bits, a query value of
// 0.5 and row code 3 give 0.5 * 1.5 = 0.75.
std::vector<float> asymmetric_lut_ref(std::span<const float> qn, std::uint8_t bits) {
    const std::size_t levels = std::size_t{1} << bits;
    std::vector<float> lut(qn.size() * levels);
    for (std::size_t i = 0; i < qn.size(); ++i) {
        for (std::size_t b = 0; b < levels; ++b) lut[i * levels + b] = qn[i] * rank::bucket_centre(b, bits);
    }
    return lut;
}

// Expects dim * bits to fill whole bytes, since that many bytes are read from the row. A
// coordinate owns 1 << bits neighbouring table entries: with 2 bits, coordinate 3 and code 1 pick
// entry (3 << 2) + 1 = 13. The additions must stay in this order, because float sums depend on it.
float lut_sum_ref(const std::uint8_t* packed_row, std::size_t dim, std::uint8_t bits, const std::vector<float>& lut) {
    auto codes = rank::unpack_buckets(std::span(packed_row, dim * bits / 8), dim, bits);
    float sum = 0.0f;
    for (std::size_t i = 0; i < dim; ++i) sum = sum + lut[(i << bits) + codes[i]];
    return sum;
}

// All n rows of a scan, finalised: (score, id) best first.
struct Ranked {
    std::vector<float> scores;
    std::vector<std::int64_t> ids;
};

// Sizes the result from the collector's own k, so a collector made with k equal to the number of
// rows offered hands all of them back.
Ranked finalize(const TopK& t) {
    Ranked r{std::vector<float>(t.k()), std::vector<std::int64_t>(t.k())};
    std::vector<TopK::Entry> scratch;
    t.finalize_into_with_scratch(scratch, r.scores, r.ids);
    return r;
}

// Checks that a result row lists ids by score descending, then id ascending
// (a repeated id may stand twice), each with its reference score.
void expect_ranked(std::span<const float> scores, std::span<const std::int64_t> ids, auto&& ref_score) {
    for (std::size_t p = 0; p < scores.size(); ++p) {
        // Checked before the id is cast to an unsigned index, where a negative one would become
        // huge. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_GE(ids[p], 0);
        ASSERT_EQ(scores[p], ref_score(static_cast<std::size_t>(ids[p]))) << "position " << p;
        if (p > 0) {
            ASSERT_TRUE(scores[p - 1] > scores[p] || (scores[p - 1] == scores[p] && ids[p - 1] <= ids[p]));
        }
    }
}

// Any byte is a valid run of packed codes, so these rows may hold codes in proportions that
// ranking would never produce.
std::vector<std::uint8_t> random_codes(std::size_t bytes, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(bytes);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

// Enough queries that the searches score them in blocks of 8 and end with a
// block of 3, whatever the pool size: every lane count the kernels use.
std::size_t blocked_nq() { return 8 * pool::num_threads() + 3; }

// Batch sizes whose last query block holds 3, 5 or 6 queries whatever the
// pool size, and one to three queries: passes of the row scan and of 4 and 8
// lanes, with idle lanes and without.
std::vector<std::size_t> blocked_batches() {
    const std::size_t full = 8 * pool::num_threads();
    // With 4 threads `full` is 32, and the batches are 1, 2, 3, 35, 37 and 38 queries.
    return {1, 2, 3, full + 3, full + 5, full + 6};
}

// Pairs of bits and dim that the index accepts. Rows fill whole bytes in all of them, from 1 byte
// for {1, 8} and {2, 4} up to 2048 bytes for {4, 4096}.
constexpr std::tuple<std::uint8_t, std::size_t> kIndexShapes[] = {
    {1, 8}, {1, 16}, {1, 104}, {1, 768}, {2, 4}, {2, 36}, {2, 384}, {4, 16}, {4, 144}, {4, 4096},
};

}  // namespace

// ---------------------------------------------------------------------------
// Kernels

TEST(QuantKernels, TableScansMatchTheSequentialSumInEveryLaneCount) {
    // Codes of any composition and tables of mixed magnitudes, where a
    // reordered sum would round differently.
    for (std::uint8_t bits : {1, 2, 4}) {
        for (std::size_t dim : {8u, 48u, 200u}) {
            const std::size_t n = 37, levels = std::size_t{1} << bits, bpv = dim * bits / 8;
            auto codes = random_codes(n * bpv, 3 + bits);
            std::vector<std::vector<float>> luts;
            std::mt19937 gen(dim);
            std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
            for (std::size_t q = 0; q < quant_kernels::kMaxLanes; ++q) {
                std::vector<float> lut(dim * levels);
                // The factor runs from 2^-15 to 2^14, so small entries lose low bits when added to
                // large ones, and which bits are lost depends on the order.
                for (auto& x : lut) x = ud(gen) * std::ldexp(1.0f, static_cast<int>(gen() % 30) - 15);
                luts.push_back(lut);
            }
            const float scale = 0.37f;
            for (std::size_t lanes : {1u, 4u, 8u}) {
                std::vector<float> inter(dim * levels * lanes);
                for (std::size_t e = 0; e < dim * levels; ++e) {
                    // Interleaves the tables: the values of one entry for all lanes stand side by
                    // side. With 4 lanes, entry 5 of query 2 goes to 5 * 4 + 2 = 22.
                    for (std::size_t q = 0; q < lanes; ++q) inter[e * lanes + q] = luts[q][e];
                }
                std::vector<TopK> tops;
                for (std::size_t q = 0; q < lanes; ++q) tops.emplace_back(n);
                quant_kernels::scan_lanes_to_topk(codes, n, dim, bits, inter, tops, scale);
                for (std::size_t q = 0; q < lanes; ++q) {
                    Ranked r = finalize(tops[q]);
                    expect_ranked(r.scores, r.ids, [&](std::size_t v) {
                        // The scale is applied once to the finished sum. Scaling the entries first
                        // would round differently and break the exact comparison.
                        return scale * lut_sum_ref(codes.data() + v * bpv, dim, bits, luts[q]);
                    });
                }
            }
            TopK single(n);
            // The one-query scans have a separate entry point for each code width; they must agree
            // with the same reference as the lanes.
            auto scan = bits == 1 ? quant_kernels::scan_b1_to_topk
                        : bits == 2 ? quant_kernels::scan_b2_to_topk
                                    : quant_kernels::scan_b4_to_topk;
            scan(codes, n, dim, luts[0], single, scale);
            Ranked r = finalize(single);
            expect_ranked(r.scores, r.ids, [&](std::size_t v) {
                return scale * lut_sum_ref(codes.data() + v * bpv, dim, bits, luts[0]);
            });
        }
    }
}

TEST(QuantKernels, SymmetricIntegerScanEqualsTheTableScan) {
    // Random codes, including dims whose rows end inside a 64-bit word and the
    // widest rows, whose table sums come closest to the float limit.
    for (auto [bits, dim, n] : {std::tuple<std::uint8_t, std::size_t, std::size_t>{1, 8, 21}, {1, 72, 21},
                                {1, 65528, 3}, {2, 4, 21}, {2, 44, 21}, {2, 65532, 3}, {4, 2, 21}, {4, 30, 21},
                                {4, 65520, 3}}) {
        const std::size_t levels = std::size_t{1} << bits, bpv = dim * bits / 8, nq = 5;
        auto codes = random_codes(n * bpv, 11);
        auto qcodes = random_codes(nq * bpv, 12);
        // An all-top-code query and row: the largest sums a table can give.
        std::fill(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(bpv), 0xFF);
        std::fill(qcodes.begin(), qcodes.begin() + static_cast<std::ptrdiff_t>(bpv), 0xFF);
        const float scale = 1.0f / 3.0f;
        std::vector<TopK> tops;
        for (std::size_t q = 0; q < nq; ++q) tops.emplace_back(n);
        quant_kernels::scan_symmetric_to_topk(codes, n, dim, bits, qcodes, tops, scale);
        const float c = (static_cast<float>(levels) - 1.0f) * 0.5f;
        for (std::size_t q = 0; q < nq; ++q) {
            // The table is built from the unpacked codes and not from ranks, since these random
            // query codes come from no vector.
            auto qc = rank::unpack_buckets(std::span(qcodes).subspan(q * bpv, bpv), dim, bits);
            std::vector<float> lut(dim * levels);
            for (std::size_t i = 0; i < dim; ++i) {
                for (std::size_t b = 0; b < levels; ++b) {
                    // Products of centred codes are multiples of 0.25, and the table sum stays
                    // exact even for the widest row: at 4 bits it is at most 65520 * 7.5 * 7.5 =
                    // 3685500, or 14742000 quarters, which is below 2^24. That is why a scan that
                    // counts in integers can match it bit for bit.
                    lut[i * levels + b] = (static_cast<float>(qc[i]) - c) * (static_cast<float>(b) - c);
                }
            }
            Ranked r = finalize(tops[q]);
            expect_ranked(r.scores, r.ids,
                          [&](std::size_t v) { return scale * lut_sum_ref(codes.data() + v * bpv, dim, bits, lut); });
        }
    }
}

TEST(QuantKernels, AsymmetricTableBuildAndBounds) {
    std::vector<float> query = {0.5f, -2.0f, 0.25f, 1.0f};
    // Four 2-bit codes pack into a single byte, so `codes` holds exactly one row.
    auto codes = rank::pack_buckets(std::vector<std::uint8_t>{3, 0, 1, 2}, 2);
    std::vector<float> lut(3, 9.0f);  // reused scratch: resized and overwritten
    TopK top(1);
    quant_kernels::scan_via_lut_scalar_with_lut(codes, 1, 4, 2, 4, query, top, lut, 2.0f);
    EXPECT_EQ(lut, asymmetric_lut_ref(query, 2));
    // 0.75 + 3 - 0.125 + 0.5, summed in coordinate order.
    EXPECT_EQ(finalize(top).scores, std::vector<float>{2.0f * 4.125f});

    // Three inputs that are each slightly too short: two rows asked of a one-byte buffer, 15 table
    // entries where 4 coordinates with 4 levels need 16, and 3 query values for dim 4.
    EXPECT_EQ(failure_of([&] { quant_kernels::scan_b2_to_topk(codes, 2, 4, lut, top, 1.0f); }),
              "range end index 2 out of range for slice of length 1");
    EXPECT_EQ(failure_of([&] { quant_kernels::scan_b2_to_topk(codes, 1, 4, std::span(lut).first(15), top, 1.0f); }),
              "range end index 16 out of range for slice of length 15");
    EXPECT_EQ(failure_of([&] {
                  quant_kernels::scan_via_lut_scalar_with_lut(codes, 1, 4, 2, 4, std::span(query).first(3), top, lut,
                                                              1.0f);
              }),
              "assertion `left == right` failed: query length must equal dim\n  left: 3\n right: 4");
    TopK untouched(1);
    quant_kernels::scan_b2_to_topk({}, 0, 4, {}, untouched, 1.0f);  // n = 0 reads nothing
    EXPECT_EQ(untouched.len(), 0u);
}

TEST(QuantKernels, ListedScanEqualsTheTableSumOfEachListedRow) {
    // Lists shorter and longer than one group of rows, with repeats, in no
    // order; rows that end inside a word; query values of mixed magnitudes
    // (a few subnormal), where a reordered or fused sum would round differently.
    for (std::uint8_t bits : {1, 2, 4}) {
        for (std::size_t dim : {16u, 40u, 200u, 1024u}) {
            const std::size_t n = 53, bpv = dim * bits / 8;
            auto codes = random_codes(n * bpv, 5 + bits);
            std::mt19937 gen(static_cast<unsigned>(dim));
            std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
            std::vector<float> query(dim);
            for (auto& x : query) x = ud(gen) * std::ldexp(1.0f, static_cast<int>(gen() % 40) - 20);
            // Both values lie below the smallest normal float, about 1.18e-38, so arithmetic that
            // flushes such values to zero would work from different table entries.
            query[1] = 1e-40f;
            query[dim - 1] = -3e-39f;
            const auto lut = asymmetric_lut_ref(query, bits);
            const float scale = 0.61f;
            for (std::size_t len : {1u, 15u, 16u, 27u, 37u, 53u}) {
                std::vector<std::uint32_t> ids(len);
                for (auto& id : ids) id = static_cast<std::uint32_t>(gen() % n);
                // Row 52 is the last one, where reading beyond a row's end would also leave the
                // code buffer. It opens and closes the lists longer than one entry, which
                // guarantees a repeat.
                ids[0] = static_cast<std::uint32_t>(n - 1);
                if (len > 1) ids[len - 1] = ids[0];
                // Has room for all entries of the list, so a repeated row must come back as often
                // as it is listed.
                TopK top(len);
                quant_kernels::scan_listed_asymmetric(codes, dim, bits, ids, query, top, scale);
                Ranked r = finalize(top);
                expect_ranked(r.scores, r.ids, [&](std::size_t v) {
                    return scale * lut_sum_ref(codes.data() + v * bpv, dim, bits, lut);
                });
                // expect_ranked accepts any repeats, so it cannot tell whether an entry was
                // dropped or doubled. Comparing sorted copies of the ids settles that.
                std::vector<std::int64_t> want(ids.begin(), ids.end()), got = r.ids;
                std::sort(want.begin(), want.end());
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, want) << int{bits} << " " << dim << " " << len;
            }
        }
    }
    auto codes = random_codes(3 * 2, 1);  // three rows of dim 4 at 4 bits
    std::vector<float> query(4, 1.0f);
    TopK top(2);
    // Rows take 2 bytes here, so row 3 would span bytes 6 to 8 of a 6-byte buffer. Row 0 before it
    // in the list is valid.
    EXPECT_EQ(failure_of([&] {
                  quant_kernels::scan_listed_asymmetric(codes, 4, 4, std::vector<std::uint32_t>{0, 3}, query, top, 1.0f);
              }),
              "range end index 8 out of range for slice of length 6");
    EXPECT_EQ(failure_of([&] {
                  quant_kernels::scan_listed_asymmetric(codes, 4, 4, std::vector<std::uint32_t>{0}, std::span(query).first(3),
                                                        top, 1.0f);
              }),
              "assertion `left == right` failed: query length must equal dim\n  left: 3\n right: 4");
    quant_kernels::scan_listed_asymmetric(codes, 4, 4, {}, query, top, 1.0f);  // an empty list reads nothing
    EXPECT_EQ(top.len(), 0u);
}

TEST(QuantKernels, RowScanEqualsTheTableSumOfEveryRow) {
    // The smallest dims and rows ending inside a 16-byte or 4-byte word; row
    // counts around one group of 16; one query and two; query values of mixed
    // magnitudes with zeros of both signs and subnormals, where a reordered
    // sum or a misformed entry would round differently.
    for (auto [bits, dim] : {std::tuple<std::uint8_t, std::size_t>{1, 8}, {1, 104}, {1, 392}, {2, 4}, {2, 36},
                             {2, 68}, {4, 16}, {4, 40}, {4, 144}}) {
        const std::size_t bpv = dim * bits / 8;
        std::mt19937 gen(static_cast<unsigned>(dim + bits));
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
        std::vector<std::vector<float>> queries(quant_kernels::kMaxRowQueries, std::vector<float>(dim));
        for (auto& query : queries) {
            for (auto& x : query) x = ud(gen) * std::ldexp(1.0f, static_cast<int>(gen() % 40) - 30);
            query[1] = 1e-40f;
            // At the smallest dim, 4, the three special values land on indexes 1, 2 and 3 and do
            // not overwrite one another. Index 0 is left for the positive zero set below.
            query[dim / 2] = -0.0f;
            query[dim - 1] = -3e-39f;
        }
        queries[1][0] = 0.0f;
        for (std::size_t n : {1u, 5u, 16u, 37u}) {
            auto codes = random_codes(n * bpv, static_cast<unsigned>(n));
            for (std::size_t nq = 1; nq <= quant_kernels::kMaxRowQueries; ++nq) {
                // The spans view the vectors in `queries`, which therefore have to stay in place
                // while the table is built.
                const std::vector<std::span<const float>> spans(
                    queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(nq));
                std::vector<quant_kernels::RowQuad> table;
                // The table is made for this set of queries, dim and bits together, and the scan
                // below is given the same dim and bits and one collector per query.
                quant_kernels::build_row_table(spans, dim, bits, table);
                std::vector<TopK> tops;
                for (std::size_t q = 0; q < nq; ++q) tops.emplace_back(n);
                const float scale = 0.83f;
                quant_kernels::scan_rows_to_topk(codes, n, dim, bits, table, tops, scale);
                for (std::size_t q = 0; q < nq; ++q) {
                    // The reference treats the queries one at a time, so a scan of two queries
                    // must give either of them the score it would get alone.
                    const auto lut = asymmetric_lut_ref(queries[q], bits);
                    Ranked r = finalize(tops[q]);
                    ASSERT_EQ(r.ids.size(), n);
                    expect_ranked(r.scores, r.ids, [&](std::size_t v) {
                        return scale * lut_sum_ref(codes.data() + v * bpv, dim, bits, lut);
                    });
                }
            }
        }
    }
    std::vector<float> query(16, 1.0f);
    const std::span<const float> three[3] = {query, query, query};
    std::vector<quant_kernels::RowQuad> table;
    quant_kernels::build_row_table(std::span(three, 1), 16, 4, table);
    auto codes = random_codes(8, 1);
    std::vector<TopK> tops;
    for (std::size_t q = 0; q < 3; ++q) tops.emplace_back(1);
    // The table was built for one query; it is the number of collectors passed, 3, that the
    // message reports.
    EXPECT_EQ(failure_of([&] { quant_kernels::scan_rows_to_topk(codes, 1, 16, 4, table, tops, 1.0f); }),
              "row scans take 1 or 2 queries, not 3");
    EXPECT_EQ(failure_of([&] {
                  quant_kernels::scan_rows_to_topk(codes, 2, 16, 4, table, std::span(tops).first(1), 1.0f);
              }),
              "range end index 16 out of range for slice of length 8");
    // `three` holds views of `query`, so build_row_table sees this value. It is 2^101, one power
    // of two above the limit.
    query[3] = 0x1p101f;
    EXPECT_EQ(failure_of([&] { quant_kernels::build_row_table(std::span(three, 1), 16, 4, table); }),
              "row scans take query values of magnitude at most 2^100");
}

// ---------------------------------------------------------------------------
// RankQuant

TEST(RankQuant, BothSearchesMatchThePlainReference) {
    for (auto [bits, dim] : kIndexShapes) {
        for (std::size_t nq : blocked_batches()) {
            const std::size_t n = 29;
            auto idx = quant::RankQuant::create(dim, bits);
            idx.add(random_rows(n, dim, 1));
            const std::size_t bpv = idx.bytes_per_vec();
            ASSERT_EQ(idx.byte_size(), n * bpv);
            auto queries = random_rows(nq, dim, 2);
            auto sym = idx.search(queries, n);
            auto asym = idx.search_asymmetric(queries, n);
            ASSERT_EQ(sym.k_eff, n);
            const float s = rank::rankquant_norm(dim, bits);
            // A symmetric score is a product of two coded vectors, both of length s, so it is
            // divided by s twice. In an asymmetric one the query already has unit length, and one
            // division is enough. For dim 16 at 2 bits the squares add up to 8 * 2.25 + 8 * 0.25 =
            // 20, so the symmetric scale is about 1/20.
            const float sym_scale = 1.0f / (s * s), asym_scale = 1.0f / s;
            for (std::size_t j = 0; j < nq; ++j) {
                // The raw query will do here, because only the ranks of its values count. The
                // asymmetric table below uses the values themselves and needs the normalised
                // query.
                auto slut = symmetric_lut_ref(row(queries, j, dim), bits);
                auto alut = asymmetric_lut_ref(util::l2_normalise(row(queries, j, dim)), bits);
                // Cuts out the slots of query j. Results of all queries lie in one flat array with
                // k_eff slots per query, and k_eff is n here.
                const auto at = [&](const auto& v) { return std::span(v).subspan(j * n, n); };
                expect_ranked(at(sym.scores), at(sym.ids), [&](std::size_t v) {
                    return sym_scale * lut_sum_ref(idx.codes.data() + v * bpv, dim, bits, slut);
                });
                expect_ranked(at(asym.scores), at(asym.ids), [&](std::size_t v) {
                    return asym_scale * lut_sum_ref(idx.codes.data() + v * bpv, dim, bits, alut);
                });
            }
        }
    }
}

TEST(RankQuant, StoredRowsArePackedBucketsOfTheRanks) {
    auto idx = quant::RankQuant::create(16, 4);
    auto rows = random_rows(3, 16, 5);
    idx.add(rows);
    // Adding no rows is allowed and must leave the three stored ones alone.
    idx.add({});
    EXPECT_EQ(idx.n_vectors, 3u);
    for (std::size_t v = 0; v < 3; ++v) {
        // Spells out the encoding step by step: values to ranks, ranks to buckets, buckets to
        // packed bytes. Sixteen coordinates at 4 bits take 8 bytes, hence the offsets v * 8 below.
        auto want = rank::pack_buckets(rank::bucket_ranks(rank::rank_transform(row(rows, v, 16)), 4), 4);
        EXPECT_EQ(std::vector<std::uint8_t>(idx.codes.begin() + static_cast<std::ptrdiff_t>(v * 8),
                                            idx.codes.begin() + static_cast<std::ptrdiff_t>(v * 8 + 8)),
                  want);
    }
}

TEST(RankQuant, SelfAndNegatedScores) {
    // dim 8: s * s rounds to 2 - 2^-23, so the self-score is 1 + 2^-23.
    for (auto [dim, self] : {std::tuple{8u, 1.0000001f}, std::tuple{16u, 1.0f}}) {
        auto idx = quant::RankQuant::create(dim, 1);
        std::vector<float> v(dim), neg(dim);
        for (std::size_t i = 0; i < dim; ++i) {
            // 5 shares no factor with 8 or 16, so i * 5 % dim runs through all values once and no
            // ranks tie. Negating the vector reverses the ranks, which flips all the 1-bit codes.
            v[i] = static_cast<float>((i * 5) % dim) + 0.5f;
            neg[i] = -v[i];
        }
        // The worse match goes in first, so the expected order 1, 0 can come only from the scores
        // and not from the ids.
        idx.add(neg);
        idx.add(v);
        auto res = idx.search(v, 2);
        EXPECT_EQ(res.scores, (std::vector<float>{self, -self}));
        EXPECT_EQ(res.ids, (std::vector<std::int64_t>{1, 0}));
    }
    EXPECT_EQ(1.0000001f, 1.0f + std::ldexp(1.0f, -23));
}

TEST(RankQuant, ShapesTiesZeroQueryAndRemoval) {
    auto idx = quant::RankQuant::create(8, 2);
    // The index is still empty. The two queries are counted all the same, while k_eff is cut to
    // the number of rows, 0.
    for (auto res : {idx.search(std::vector<float>(16, 1.0f), 5), idx.search_asymmetric(std::vector<float>(16), 5)}) {
        EXPECT_EQ(std::tie(res.nq, res.k_eff), std::tuple(2u, 0u));
        EXPECT_TRUE(res.scores.empty() && res.ids.empty());
    }
    // Rows 0 and 1 are equal and row 2 is their reverse, which gives a tie for first place and a
    // clear last.
    std::vector<float> rows = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 7, 6, 5, 4, 3, 2, 1};
    idx.add(rows);
    auto k0 = idx.search(row(rows, 0, 8), 0);
    EXPECT_EQ(std::tie(k0.nq, k0.k_eff), std::tuple(1u, 0u));
    // With no queries, k_eff is still worked out as the smaller of k and the row count, here 2.
    auto none = idx.search_asymmetric(std::vector<float>{}, 2);
    EXPECT_EQ(std::tie(none.nq, none.k_eff), std::tuple(0u, 2u));
    auto res = idx.search(row(rows, 0, 8), 100);
    EXPECT_EQ(res.k_eff, 3u);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(res.scores[0], res.scores[1]);
    // Equal coordinates rank by index, so this query's codes ascend like row 0's.
    EXPECT_EQ(idx.search(std::vector<float>(8, 3.0f), 1).ids, std::vector<std::int64_t>{0});

    // A zero query has no direction to normalise. It must give zero scores, not NaN, and so leave
    // the order to the ids.
    auto zero = idx.search_asymmetric(std::vector<float>(8, 0.0f), 2);
    EXPECT_EQ(zero.scores, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(zero.ids, (std::vector<std::int64_t>{0, 1}));
    std::vector<float> q = {0.3f, -1.0f, 2.0f, 0.7f, 0.1f, -0.4f, 1.5f, 0.2f}, q2(8);
    // Doubling is exact in binary floats and cancels in the normalisation, so the scores must be
    // equal to the last bit.
    for (std::size_t i = 0; i < 8; ++i) q2[i] = 2.0f * q[i];
    EXPECT_EQ(idx.search_asymmetric(q, 3).scores, idx.search_asymmetric(q2, 3).scores);

    // Copies the 2 bytes of row 2 before the removal moves them. swap_remove(0) fills the gap with
    // the last row and returns the id that row had, so old row 2 is found under id 0 afterwards.
    std::vector<std::uint8_t> last(idx.codes.end() - 2, idx.codes.end());
    EXPECT_EQ(idx.swap_remove(0), 2u);
    EXPECT_EQ(idx.n_vectors, 2u);
    EXPECT_EQ(idx.byte_size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(idx.codes.begin(), idx.codes.begin() + 2), last);
    EXPECT_EQ(idx.search(row(rows, 2, 8), 1).ids, std::vector<std::int64_t>{0});
    // Removing the last row moves nothing; the id returned is its own.
    EXPECT_EQ(idx.swap_remove(1), 1u);
    EXPECT_EQ(plain(idx.codes), last);
}

TEST(RankQuant, Failures) {
    auto idx = quant::RankQuant::create(8, 1);
    // The assertion compares the remainder with 0: 7 values leave 7 % 8 = 7.
    EXPECT_EQ(failure_of([&] { idx.add(std::vector<float>(7)); }),
              "assertion `left == right` failed: vectors length must be a multiple of dim\n  left: 7\n right: 0");
    std::vector<float> bad(8, 1.0f);
    bad[3] = std::numeric_limits<float>::quiet_NaN();
    const std::string non_finite =
        "quibre: input contains non-finite (NaN or ±Inf) values; embeddings must be finite";
    EXPECT_EQ(failure_of([&] { idx.add(bad); }), non_finite);
    EXPECT_EQ(failure_of([&] { idx.search(bad, 1); }), non_finite);
    EXPECT_EQ(failure_of([&] { idx.search_asymmetric(bad, 1); }), non_finite);
    EXPECT_EQ(failure_of([&] { idx.search(std::vector<float>(9), 1); }),
              "assertion `left == right` failed\n  left: 9\n right: 8");
    // Neither refused add may leave a trace: input has to be checked before anything is stored.
    EXPECT_EQ(idx.n_vectors, 0u);
    EXPECT_TRUE(idx.codes.empty());
    EXPECT_EQ(failure_of([&] { quant::RankQuant::create(8, 4); }), "dim 8 must be a multiple of 16 for bits = 4");
    EXPECT_EQ(failure_of([&] { quant::RankQuant::create(16, 3); }), "bits must be 1, 2, or 4");
}

// ---------------------------------------------------------------------------
// Subset rerank

TEST(RankQuantSubset, ScoresEqualTheWholeIndexSearch) {
    for (auto [bits, dim] : kIndexShapes) {
        const std::size_t n = 40;
        auto idx = quant::RankQuant::create(dim, bits);
        idx.add(random_rows(n, dim, 7));
        auto query = random_rows(1, dim, 8);
        auto whole = idx.search_asymmetric(query, n);
        std::vector<float> score_of(n);
        // Turns the ranking into a lookup by row id. This fills all slots because the whole search
        // was asked for n results.
        for (std::size_t p = 0; p < n; ++p) score_of[static_cast<std::size_t>(whole.ids[p])] = whole.scores[p];
        // Repeats, in no order; every occurrence is its own entry.
        std::vector<std::uint32_t> cands = {17, 3, 39, 3, 0, 22, 17, 3, 8, 31, 12};
        for (std::uint64_t k : {1u, 4u, 11u, 50u}) {
            auto res = idx.search_asymmetric_subset(query, cands, k);
            // k is limited by the length of the list with repeats counted: k = 50 gives 11
            // results, although only 8 different rows are listed.
            ASSERT_EQ(res.k_eff, std::min<std::uint64_t>(k, cands.size()));
            ASSERT_EQ(res.scores.size(), res.k_eff);
            expect_ranked(res.scores, res.ids, [&](std::size_t v) { return score_of[v]; });
            // The first k_eff entries of every listed occurrence in whole-index order.
            std::vector<std::int64_t> want;
            // Walks the whole ranking and writes an id as often as it is listed, so unlisted rows
            // add nothing. Ties are already in id order there, which fixes their order here too.
            // The resize then only shortens the 11 entries.
            for (std::size_t p = 0; p < n; ++p) {
                auto reps = std::count(cands.begin(), cands.end(), static_cast<std::uint32_t>(whole.ids[p]));
                want.insert(want.end(), static_cast<std::size_t>(reps), whole.ids[p]);
            }
            want.resize(res.k_eff);
            ASSERT_EQ(res.ids, want);
        }
    }
}

TEST(RankQuantSubset, RepeatsOrderEqualRowsAndZeroQueries) {
    auto idx = quant::RankQuant::create(16, 2);
    auto rows = random_rows(10, 16, 9);
    std::copy_n(rows.begin(), 16, rows.begin() + 7 * 16);  // row 7 equals row 0
    idx.add(rows);
    auto query = random_rows(1, 16, 10);

    auto three = idx.search_asymmetric_subset(query, std::vector<std::uint32_t>{2, 2, 2}, 5);
    EXPECT_EQ(three.ids, (std::vector<std::int64_t>{2, 2, 2}));
    EXPECT_EQ(three.scores, std::vector<float>(3, three.scores[0]));
    // The same three candidates in another order must give the same result: positions in the list
    // have no say in the ranking.
    auto a = idx.search_asymmetric_subset(query, std::vector<std::uint32_t>{7, 3, 5}, 3);
    auto b = idx.search_asymmetric_subset(query, std::vector<std::uint32_t>{5, 7, 3}, 3);
    EXPECT_EQ(a.scores, b.scores);
    EXPECT_EQ(a.ids, b.ids);
    // Row 7 is listed first but ties with row 0, so the smaller id comes first.
    auto equal_rows = idx.search_asymmetric_subset(query, std::vector<std::uint32_t>{7, 0}, 2);
    EXPECT_EQ(equal_rows.ids, (std::vector<std::int64_t>{0, 7}));
    EXPECT_EQ(equal_rows.scores[0], equal_rows.scores[1]);

    std::vector<std::uint32_t> listed = {9, 4, 6, 4, 1};
    std::vector<float> overflowing(16, 0.5f);
    overflowing[3] = 1e20f;  // sum of squares +inf: reciprocal 0, all zeros
    // The values 1e-14 give a norm of only 4e-14, and the query must then score like a zero one.
    // With all scores equal the order is by id: 1, 4, 4, 6, 9, of which the first four are kept.
    for (const auto& q : {std::vector<float>(16, 0.0f), std::vector<float>(16, 1e-14f), overflowing}) {
        auto res = idx.search_asymmetric_subset(q, listed, 4);
        EXPECT_EQ(res.scores, std::vector<float>(4, 0.0f));
        EXPECT_EQ(res.ids, (std::vector<std::int64_t>{1, 4, 4, 6}));
    }
}

TEST(RankQuantSubset, EmptyResultsAndFailures) {
    auto empty = quant::RankQuant::create(8, 1);
    auto none = empty.search_asymmetric_subset(std::vector<float>(8, 1.0f), {}, 3);
    EXPECT_EQ(none.k_eff, 0u);
    EXPECT_TRUE(none.scores.empty() && none.ids.empty());

    auto idx = quant::RankQuant::create(8, 1);
    idx.add(random_rows(3, 8, 4));
    std::vector<float> q(8, 1.0f);
    EXPECT_EQ(idx.search_asymmetric_subset(q, std::vector<std::uint32_t>{0, 1}, 0).k_eff, 0u);
    const std::string too_many =
        "search_asymmetric_subset: candidate list length 4 exceeds n_vectors 3; deduplicate repeated ids before "
        "calling";
    // The length of the list is checked even for k = 0, when no result is wanted. All four ids are
    // valid, so only the length can be the cause.
    for (std::uint64_t k : {0u, 2u}) {
        EXPECT_EQ(failure_of([&] { idx.search_asymmetric_subset(q, std::vector<std::uint32_t>{2, 2, 2, 2}, k); }),
                  too_many);
    }
    EXPECT_EQ(failure_of([&] { idx.search_asymmetric_subset(q, std::vector<std::uint32_t>{1, 3}, 1); }),
              "search_asymmetric_subset: candidate id out of range (n_vectors 3)");
    // The query length is checked even though the empty list leaves nothing to score.
    EXPECT_EQ(failure_of([&] { idx.search_asymmetric_subset(std::vector<float>(7), std::vector<std::uint32_t>{}, 1); }),
              "assertion `left == right` failed\n  left: 7\n right: 8");
    q[0] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(failure_of([&] { idx.search_asymmetric_subset(q, std::vector<std::uint32_t>{0}, 1); }),
              "quibre: input contains non-finite (NaN or ±Inf) values; embeddings must be finite");
}

// ---------------------------------------------------------------------------
// Norms and the evaluation search

TEST(QuantNorms, ExactNormAndItsAgreementWithTheClosedForm) {
    // bits 3, dim 10: buckets 0 0 1 2 3 4 4 5 6 7 around 3.5.
    EXPECT_EQ(quant::exact_rankquant_norm(10, 3), static_cast<float>(std::sqrt(54.5)));
    // All these dims are multiples of 2, 4 and 16, so the buckets are equally full and the closed
    // form applies. Summing the squares one by one must then give the same float.
    for (std::uint8_t bits : {1, 2, 4}) {
        for (std::uint64_t dim : {16u, 64u, 768u, 65520u}) {
            EXPECT_EQ(quant::exact_rankquant_norm(dim, bits), rank::rankquant_norm(dim, bits)) << dim;
            EXPECT_EQ(quant::asymmetric_norm(dim, bits), rank::rankquant_norm(dim, bits));
        }
    }
    // The exact norm takes widths from 1 to 8 bits, not just the 1, 2 and 4 of the index. The
    // largest dim is 65535.
    EXPECT_EQ(failure_of([] { quant::exact_rankquant_norm(10, 0); }), "bits must be in 1..=8");
    EXPECT_EQ(failure_of([] { quant::exact_rankquant_norm(10, 9); }), "bits must be in 1..=8");
    EXPECT_EQ(failure_of([] { quant::exact_rankquant_norm(1, 3); }), "dim must be >= 2");
    EXPECT_EQ(failure_of([] { quant::exact_rankquant_norm(65536, 3); }), "dim must fit in u16");
}

namespace {

// The evaluation score as written: sequential float sum from -0.0 of the
// products of centred query and corpus codes.
std::vector<float> centred_codes_ref(std::span<const float> v, std::uint8_t bits) {
    const std::size_t dim = v.size();
    auto ranks = rank::rank_transform(v);
    const float c = (static_cast<float>(1u << bits) - 1.0f) * 0.5f;
    std::vector<float> out(dim);
    // The bucket is the rank times the number of levels, divided by dim and rounded down, so dim
    // need not be a multiple of the levels. With dim 10 and 3 bits, ranks 0 and 1 share bucket 0
    // (8 / 10 = 0) and rank 9 gets 72 / 10 = 7.
    for (std::size_t i = 0; i < dim; ++i) out[i] = static_cast<float>((std::uint64_t{ranks[i]} << bits) / dim) - c;
    return out;
}

float eval_score_ref(const std::vector<float>& qc, const std::vector<float>& cc, float scale) {
    // Adding to -0.0 leaves any value unchanged, -0.0 included, whereas a start at +0.0 would turn
    // a sum of negative zeros positive.
    float sum = -0.0f;
    for (std::size_t i = 0; i < qc.size(); ++i) {
        float p = qc[i] * cc[i];
        sum = sum + p;
    }
    return sum * scale;
}

}  // namespace

TEST(EvalSearch, MatchesThePlainReferenceAtEveryWidth) {
    // Small dims take the exact integer path; bits 7 at dim 4000 and bits 8 at
    // dim 1000 have squared norms above 2^22 and take the float path.
    for (auto [bits, dim] : {std::tuple<std::uint8_t, std::size_t>{1, 10}, {2, 37}, {3, 10}, {3, 200}, {4, 50},
                             {5, 300}, {6, 130}, {7, 4000}, {8, 1000}, {8, 9}}) {
        // Centred codes are odd halves, so their products come in quarters. A float has 24
        // significant bits and so holds all quarters up to 2^22; beyond that, sums begin to round
        // and the order of adding matters.
        const std::size_t n = 23, nq = blocked_nq();
        auto corpus = random_rows(n, dim, 13);
        auto queries = random_rows(nq, dim, 14);
        // A copy and a negation of corpus rows: their partial sums grow to the
        // squared norm, past the range where float sums of quarters are exact.
        for (std::size_t i = 0; i < dim; ++i) {
            // Query 0 becomes corpus row 0 and query 1 the negative of row 1, so both kinds of
            // large sum occur, positive and negative.
            queries[i] = corpus[i];
            queries[dim + i] = -corpus[dim + i];
        }
        auto res = quant::rankquant_eval_search(corpus, queries, dim, bits, n);
        ASSERT_EQ(std::tie(res.nq, res.k_eff), std::tuple(nq, n));
        const float s = quant::exact_rankquant_norm(dim, bits);
        const float scale = 1.0f / (s * s);
        std::vector<std::vector<float>> cc;
        // Corpus codes do not depend on the query, so they are worked out once and shared by all
        // of them.
        for (std::size_t v = 0; v < n; ++v) cc.push_back(centred_codes_ref(row(corpus, v, dim), bits));
        for (std::size_t j = 0; j < nq; ++j) {
            auto qc = centred_codes_ref(row(queries, j, dim), bits);
            expect_ranked(std::span(res.scores).subspan(j * n, n), std::span(res.ids).subspan(j * n, n),
                          [&](std::size_t v) { return eval_score_ref(qc, cc[v], scale); });
        }
    }
}

TEST(EvalSearch, EqualsTheStoredIndexSearchedSymmetrically) {
    for (auto [bits, dim] : kIndexShapes) {
        const std::size_t n = 31, nq = blocked_nq();
        auto corpus = random_rows(n, dim, 15);
        auto queries = random_rows(nq, dim, 16);
        auto idx = quant::RankQuant::create(dim, bits);
        idx.add(corpus);
        // Runs from a single result to more than there are rows; both searches must cut 100 down
        // to 31. Ids and scores have to agree exactly, though one side codes the corpus during the
        // call and the other reads stored codes.
        for (std::uint64_t k : {1u, 7u, 31u, 100u}) {
            auto eval = quant::rankquant_eval_search(corpus, queries, dim, bits, k);
            auto stored = idx.search(queries, k);
            ASSERT_EQ(std::tie(eval.nq, eval.k_eff), std::tie(stored.nq, stored.k_eff));
            ASSERT_EQ(eval.ids, stored.ids) << int{bits} << " " << dim;
            ASSERT_EQ(eval.scores, stored.scores) << int{bits} << " " << dim;
        }
    }
}

TEST(EvalSearch, SelfAndReversedScoresAtThreeBits) {
    std::vector<float> up(10), down(10);
    for (std::size_t i = 0; i < 10; ++i) {
        up[i] = static_cast<float>(i);
        down[i] = -static_cast<float>(i);
    }
    // The reversed row comes first, so the better match has id 1 and cannot win by its id. The k
    // of 5 is cut to the 2 rows.
    std::vector<float> corpus = down;
    corpus.insert(corpus.end(), up.begin(), up.end());
    auto res = quant::rankquant_eval_search(corpus, up, 10, 3, 5);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(res.scores, (std::vector<float>{0.99999994f, -0.9449541f}));
    const float s = static_cast<float>(std::sqrt(54.5));
    EXPECT_EQ(res.scores[0], 54.5f * (1.0f / (s * s)));
    // The reverse does not score the negated self-score, because 10 coordinates cannot fill 8
    // buckets evenly. The codes of `up` are 0 0 1 2 3 4 4 5 6 7 and those of `down` 7 6 5 4 4 3 2
    // 1 0 0; their centred products add up to -51.5, not -54.5.
    EXPECT_EQ(res.scores[1], -51.5f * (1.0f / (s * s)));

    // With dim a multiple of the level count the reverse is an exact mirror.
    std::vector<float> up16(16), down16(16);
    for (std::size_t i = 0; i < 16; ++i) {
        up16[i] = static_cast<float>(i);
        down16[i] = -static_cast<float>(i);
    }
    // Now all 8 buckets hold two coordinates, and code b becomes 7 - b in the reverse. The squares
    // add up to 4 * (12.25 + 6.25 + 2.25 + 0.25) = 84, and the reversed row reaches exactly -84.
    const float s16 = quant::exact_rankquant_norm(16, 3);
    EXPECT_EQ(quant::rankquant_eval_search(down16, up16, 16, 3, 1).scores,
              std::vector<float>{-84.0f * (1.0f / (s16 * s16))});
}

TEST(EvalSearch, ShapesTiesAndFailures) {
    auto corpus = random_rows(4, 6, 17);
    std::copy_n(corpus.begin(), 6, corpus.begin() + 12);  // row 2 equals row 0
    // 3x + 1 grows with x and so keeps the order of the values. The search sees only ranks, which
    // makes row 3 equal to row 0 in its eyes.
    for (std::size_t i = 0; i < 6; ++i) corpus[18 + i] = 3.0f * corpus[i] + 1.0f;  // row 3: same rank order
    auto q = random_rows(2, 6, 18);
    auto none = quant::rankquant_eval_search(corpus, {}, 6, 2, 3);
    EXPECT_EQ(std::tie(none.nq, none.k_eff), std::tuple(0u, 3u));
    EXPECT_TRUE(none.scores.empty());
    auto k0 = quant::rankquant_eval_search(corpus, q, 6, 2, 0);
    EXPECT_EQ(std::tie(k0.nq, k0.k_eff), std::tuple(2u, 0u));
    auto empty = quant::rankquant_eval_search({}, q, 6, 2, 3);
    EXPECT_EQ(std::tie(empty.nq, empty.k_eff), std::tuple(2u, 0u));
    auto all = quant::rankquant_eval_search(corpus, q, 6, 2, 10);
    EXPECT_EQ(all.k_eff, 4u);
    // Rows 0, 2 and 3 have the same codes as the query and tie for first place, so they come out
    // by id and row 1 is left out.
    auto self = quant::rankquant_eval_search(corpus, std::span(corpus).first(6), 6, 2, 3);
    EXPECT_EQ(self.ids, (std::vector<std::int64_t>{0, 2, 3}));
    EXPECT_EQ(self.scores, std::vector<float>(3, self.scores[0]));

    // In the two length failures below, `left` is the remainder: 7 % 6 = 1 and 5 % 6 = 5.
    EXPECT_EQ(failure_of([&] { quant::rankquant_eval_search(corpus, q, 6, 9, 1); }), "bits must be in 1..=8");
    EXPECT_EQ(failure_of([&] { quant::rankquant_eval_search(corpus, q, 1, 2, 1); }), "dim must be >= 2");
    EXPECT_EQ(failure_of([&] { quant::rankquant_eval_search(corpus, q, 65536, 2, 1); }), "dim must fit in u16");
    EXPECT_EQ(failure_of([&] { quant::rankquant_eval_search(std::span(corpus).first(7), q, 6, 2, 1); }),
              "assertion `left == right` failed: corpus length must be a multiple of dim\n  left: 1\n right: 0");
    EXPECT_EQ(failure_of([&] { quant::rankquant_eval_search(corpus, std::span(q).first(5), 6, 2, 1); }),
              "assertion `left == right` failed: queries length must be a multiple of dim\n  left: 5\n right: 0");
    auto bad = q;
    // Index 7 belongs to the second query, so a check of the first query alone would not find it.
    bad[7] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(failure_of([&] { quant::rankquant_eval_search(corpus, bad, 6, 2, 1); }),
              "quibre: input contains non-finite (NaN or ±Inf) values; embeddings must be finite");
    // The largest possible k must be cut to the single row before any result is sized by it.
    // failure_of returns this text when nothing is thrown.
    EXPECT_EQ(failure_of([&] { quant::rankquant_eval_search(std::vector<float>(6), q, 6, 2, ~std::uint64_t{0}); }),
              "<no failure>");
}
