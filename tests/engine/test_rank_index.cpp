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

TEST(RankIndex, BothScoresMatchThePlainReference) {
    for (std::size_t dim : {7u, 64u, 1800u, 1801u, 3000u}) {
        const std::size_t n = 37, nq = 11;
        rank::Rank idx = rank::Rank::create(dim);
        idx.add(random_rows(n, dim, 1));
        auto queries = random_rows(nq, dim, 2);
        auto sym = idx.search(queries, n);
        auto asym = idx.search_asymmetric(queries, n);
        for (std::size_t j = 0; j < nq; ++j) {
            std::span<const float> qj(queries.data() + j * dim, dim);
            auto qr = rank::rank_transform(qj);
            auto qn = util::l2_normalise(qj);
            for (std::size_t p = 0; p < n; ++p) {
                auto id = static_cast<std::size_t>(sym.ids[j * n + p]);
                ASSERT_EQ(sym.scores[j * n + p], spearman_ref(idx.ranks.data() + id * dim, qr, dim)) << dim;
                auto ida = static_cast<std::size_t>(asym.ids[j * n + p]);
                ASSERT_EQ(asym.scores[j * n + p], asym_ref(idx.ranks.data() + ida * dim, qn, dim)) << dim;
            }
        }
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
