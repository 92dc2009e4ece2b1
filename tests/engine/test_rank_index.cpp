#include <gtest/gtest.h>

#include <random>

#include "plain.hpp"
#include "rank.hpp"
#include "util.hpp"

using namespace quibre;
using quibre::testing::plain;

namespace {

std::vector<float> random_rows(std::size_t n, std::size_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> nd;
    std::vector<float> v(n * dim);
    for (auto& x : v) x = nd(gen);
    return v;
}

// Plain per-pair references of the two scores.
float spearman_ref(const std::uint16_t* r, const std::vector<std::uint16_t>& q, std::int64_t dim) {
    std::int64_t acc = 0;
    for (std::int64_t c = 0; c < dim; ++c) acc += (2 * std::int64_t{r[c]} - (dim - 1)) * (2 * std::int64_t{q[c]} - (dim - 1));
    float norm = rank::rank_norm(static_cast<std::uint64_t>(dim));
    float scale = 1.0f / (norm * norm);
    return (static_cast<float>(acc) / 4.0f) * scale;
}

float asym_ref(const std::uint16_t* r, const std::vector<float>& qn, std::size_t dim) {
    float qsum = -0.0f;
    for (float x : qn) qsum = qsum + x;
    float dot = 0.0f;
    for (std::size_t c = 0; c < dim; ++c) dot = dot + qn[c] * static_cast<float>(r[c]);
    float centre = (static_cast<float>(dim) - 1.0f) * 0.5f;
    float t = qsum * centre;
    float u = dot - t;
    return (1.0f / rank::rank_norm(dim)) * u;
}

}  // namespace

TEST(RankIndex, SelfScoresAtSmallDims) {
    for (auto [dim, want, rev] : {std::tuple{2u, 1.0000001f, -1.0000001f}, std::tuple{4u, 1.0f, -1.0f}}) {
        rank::Rank idx = rank::Rank::create(dim);
        std::vector<float> v(dim), r(dim);
        for (std::size_t c = 0; c < dim; ++c) {
            v[c] = static_cast<float>(c);
            r[c] = -static_cast<float>(c);
        }
        idx.add(v);
        idx.add(r);
        auto res = idx.search(v, 2);
        EXPECT_EQ(res.scores[0], want);
        EXPECT_EQ(res.scores[1], rev);
        EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 1}));
    }
}

// Every pair's score of both searches against the plain references. The
// symmetric kernels score rows in groups of three against queries in groups
// of four (two above dim 7947), eight coordinates at a time, and 64 queries
// per pass (16 above dim 1800), summing dims above 1800 in segments; the
// asymmetric kernel scores rows in groups of twelve against queries in groups
// of four, one coordinate at a time, and 128 queries per pass (fewer above dim
// 384). The cases cover dims below, at and off a multiple of eight, both
// sides of dims 1800 and 7947 where the method changes, more than one segment
// with and without a tail, row and query counts off those groups, and more
// than one pass.
namespace {

void expect_reference_scores(std::size_t dim, std::size_t n, std::size_t nq, const std::vector<float>& rows,
                             const std::vector<float>& queries) {
    rank::Rank idx = rank::Rank::create(dim);
    idx.add(rows);
    auto sym = idx.search(queries, n);
    auto asym = idx.search_asymmetric(queries, n);
    for (std::size_t j = 0; j < nq; ++j) {
        std::span<const float> qj(queries.data() + j * dim, dim);
        auto qr = rank::rank_transform(qj);
        auto qn = util::l2_normalise(qj);
        for (std::size_t p = 0; p < n; ++p) {
            auto id = static_cast<std::size_t>(sym.ids[j * n + p]);
            ASSERT_EQ(sym.scores[j * n + p], spearman_ref(idx.ranks.data() + id * dim, qr, dim))
                << "dim " << dim << " n " << n << " query " << j;
            auto ida = static_cast<std::size_t>(asym.ids[j * n + p]);
            ASSERT_EQ(asym.scores[j * n + p], asym_ref(idx.ranks.data() + ida * dim, qn, dim))
                << "dim " << dim << " n " << n << " query " << j;
        }
    }
}

}  // namespace

TEST(RankIndex, BothScoresMatchThePlainReference) {
    for (auto [dim, n, nq] : {std::tuple<std::size_t, std::size_t, std::size_t>{2, 5, 3}, {3, 13, 5}, {5, 25, 9},
                              {7, 37, 11}, {8, 3, 4}, {9, 38, 5}, {17, 1, 1}, {17, 29, 7}, {64, 37, 11}, {383, 2, 65},
                              {385, 23, 130}, {1799, 38, 9}, {1800, 37, 11}, {1801, 37, 11}, {3000, 37, 11}, {4999, 5, 6},
                              {5000, 7, 17}, {7948, 4, 3}}) {
        expect_reference_scores(dim, n, nq, random_rows(n, dim, 1), random_rows(nq, dim, 2));
    }
}

// Batches of one to four queries take the asymmetric kernel that scores
// sixteen rows (eight from three queries) against each query, eight
// coordinates at a time. Every pair's score of every batch, drawn from four
// random queries and an all-zero one, against the plain reference, at dims
// with and without eight-coordinate chunks and tails of one to seven, row
// counts off those groups, and one count long enough to be split into ranges
// over several threads.
TEST(RankIndex, AsymmetricFewQueryBatchesMatchThePlainReference) {
    for (auto [dim, n] : {std::pair<std::size_t, std::size_t>{2, 37}, {3, 17}, {5, 23}, {12, 41}, {17, 45}, {383, 29},
                          {385, 3001}}) {
        rank::Rank idx = rank::Rank::create(dim);
        idx.add(random_rows(n, dim, 3));
        std::vector<float> queries = random_rows(5, dim, 4);
        std::fill(queries.begin() + 4 * static_cast<std::ptrdiff_t>(dim), queries.end(), 0.0f);
        for (std::size_t b = 1; b <= 4; ++b) {
            for (std::size_t j0 : {std::size_t{0}, 5 - b}) {
                auto res = idx.search_asymmetric(std::span(queries).subspan(j0 * dim, b * dim), n);
                for (std::size_t j = 0; j < b; ++j) {
                    auto qn = util::l2_normalise(std::span(queries).subspan((j0 + j) * dim, dim));
                    for (std::size_t p = 0; p < n; ++p) {
                        auto id = static_cast<std::size_t>(res.ids[j * n + p]);
                        ASSERT_EQ(res.scores[j * n + p], asym_ref(idx.ranks.data() + id * dim, qn, dim))
                            << "dim " << dim << " n " << n << " batch " << b << " query " << j0 + j;
                    }
                }
            }
        }
    }
}

// The largest sums the kernels' 32-bit lanes hold: a permutation against
// itself and against its reverse, around the dims where the method changes and
// at the largest dim.
TEST(RankIndex, ExtremeSumsAtTheKernelLimits) {
    for (std::size_t dim : {1799u, 1800u, 1801u, 7947u, 7948u, 65535u}) {
        std::vector<float> up(dim), down(dim);
        for (std::size_t c = 0; c < dim; ++c) {
            up[c] = static_cast<float>(c);
            down[c] = -static_cast<float>(c);
        }
        std::vector<float> rows = up;
        rows.insert(rows.end(), down.begin(), down.end());
        std::vector<float> queries = rows;
        expect_reference_scores(dim, 2, 2, rows, queries);
        rank::Rank idx = rank::Rank::create(dim);
        idx.add(rows);
        auto res = idx.search(queries, 2);
        EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 1, 1, 0})) << dim;
        EXPECT_GT(res.scores[0], 0.999f);
        EXPECT_LT(res.scores[1], -0.999f);
    }
}

TEST(RankIndex, ShapesTiesZeroQueryAndRemoval) {
    rank::Rank idx = rank::Rank::create(4);
    auto empty = idx.search(std::vector<float>(8, 1.0f), 5);
    EXPECT_EQ(empty.nq, 2u);
    EXPECT_EQ(empty.k_eff, 0u);
    std::vector<float> rows = {1, 2, 3, 4, 1, 2, 3, 4, 4, 3, 2, 1};
    idx.add(rows);
    idx.add({});
    EXPECT_EQ(idx.n_vectors, 3u);
    auto res = idx.search(std::vector<float>{1, 2, 3, 4}, 10);
    EXPECT_EQ(res.k_eff, 3u);
    EXPECT_EQ(res.ids, (std::vector<std::int64_t>{0, 1, 2}));
    auto zero = idx.search_asymmetric(std::vector<float>(4, 0.0f), 2);
    EXPECT_EQ(zero.scores, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(zero.ids, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(idx.search(std::vector<float>{}, 2).nq, 0u);

    EXPECT_EQ(idx.swap_remove(0), 2u);
    EXPECT_EQ(idx.n_vectors, 2u);
    EXPECT_EQ(std::vector<std::uint16_t>(idx.ranks.begin(), idx.ranks.begin() + 4), (std::vector<std::uint16_t>{3, 2, 1, 0}));
    EXPECT_EQ(idx.swap_remove(1), 1u);
    EXPECT_EQ(plain(idx.ranks), (std::vector<std::uint16_t>{3, 2, 1, 0}));
}
