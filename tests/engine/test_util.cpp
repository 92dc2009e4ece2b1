#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "failure.hpp"
#include "failure_of.hpp"
#include "util.hpp"

using namespace quibre;
using quibre::testing::failure_of;

namespace {

struct Row {
    std::vector<float> scores;
    std::vector<std::int64_t> ids;
};

Row finalize(const TopK& t, std::size_t len) {
    Row r{std::vector<float>(len), std::vector<std::int64_t>(len)};
    std::vector<TopK::Entry> scratch;
    t.finalize_into_with_scratch(scratch, r.scores, r.ids);
    return r;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(TopK, OrderAndTies) {
    {
        TopK a(1), b(1);
        a.maybe_insert(5, 1.0f);
        a.maybe_insert(3, 1.0f);
        b.maybe_insert(3, 1.0f);
        b.maybe_insert(5, 1.0f);
        EXPECT_EQ(finalize(a, 1).ids, std::vector<std::int64_t>{3});
        EXPECT_EQ(finalize(b, 1).ids, std::vector<std::int64_t>{3});
    }
    {
        TopK t(2);
        const float s[] = {0.5f, 0.9f, 0.9f, 0.1f};
        for (std::uint64_t i = 0; i < 4; ++i) t.maybe_insert(i, s[i]);
        Row r = finalize(t, 2);
        EXPECT_EQ(r.scores, (std::vector<float>{0.9f, 0.9f}));
        EXPECT_EQ(r.ids, (std::vector<std::int64_t>{1, 2}));
    }
}

TEST(TopK, NegativeZeroShortFillAndZeroSlots) {
    TopK t(3);
    t.maybe_insert(0, -0.0f);
    Row r = finalize(t, 4);
    EXPECT_FALSE(std::signbit(r.scores[0]));
    EXPECT_EQ(r.ids, (std::vector<std::int64_t>{0, -1, -1, -1}));
    EXPECT_EQ(r.scores[1], -kInf);
    EXPECT_EQ(r.scores[3], -kInf);

    TopK none(0);
    none.maybe_insert(1, 5.0f);
    EXPECT_EQ(none.len(), 0u);
    EXPECT_EQ(finalize(none, 2).ids, (std::vector<std::int64_t>{-1, -1}));
}

TEST(TopK, KeepsBestWhateverTheOfferOrder) {
    std::mt19937 gen(11);
    for (int trial = 0; trial < 50; ++trial) {
        const std::size_t n = 200, k = 1 + gen() % 20;
        std::vector<float> scores(n);
        for (auto& s : scores) s = static_cast<float>(gen() % 17);  // heavy ties
        std::vector<std::uint64_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), gen);
        TopK t(k);
        for (auto id : order) t.maybe_insert(id, scores[id]);
        std::vector<std::uint64_t> want(n);
        for (std::size_t i = 0; i < n; ++i) want[i] = i;
        std::stable_sort(want.begin(), want.end(), [&](auto a, auto b) { return scores[a] > scores[b]; });
        Row r = finalize(t, k);
        for (std::size_t i = 0; i < k; ++i) {
            EXPECT_EQ(r.ids[i], static_cast<std::int64_t>(want[i]));
            EXPECT_EQ(r.scores[i], scores[want[i]]);
        }
    }
}

TEST(TopK, KeyTableBreaksTiesByKey) {
    TopK t(2);
    t.set_key_table({30, 10, 20});
    for (std::uint64_t i = 0; i < 3; ++i) t.maybe_insert(i, 1.0f);
    EXPECT_EQ(finalize(t, 2).ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(failure_of([] { TopK(1).maybe_insert(1ULL << 63, 0.0f); }), "quibre: doc_id exceeds i64::MAX");
}

TEST(L2Normalise, ExactRoundingAndDegenerateNorms) {
    EXPECT_TRUE(util::l2_normalise(std::vector<float>{}).empty());
    std::vector<float> v = {3.0f, 4.0f};
    volatile float inv = 1.0f / 5.0f;
    EXPECT_EQ(util::l2_normalise(v), (std::vector<float>{3.0f * inv, 4.0f * inv}));
    EXPECT_EQ(util::l2_normalise(std::vector<float>{0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(util::l2_normalise(std::vector<float>{1e-24f, -1e-24f}), (std::vector<float>{0.0f, 0.0f}));
    auto big = util::l2_normalise(std::vector<float>{2e19f, -1.0f});
    EXPECT_EQ(big[0], 0.0f);
    EXPECT_TRUE(std::signbit(big[1]));
}

TEST(Checks, FinitenessCapacityResultLenPopcount) {
    std::vector<float> ok = {std::numeric_limits<float>::max(), -0.0f, 1e-45f};
    util::check_finite(ok);
    const std::string msg = "quibre: input contains non-finite (NaN or ±Inf) values; embeddings must be finite";
    for (float bad : {kInf, -kInf, std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> v = {1.0f, bad};
        EXPECT_EQ(failure_of([&] { util::check_finite(v); }), msg);
    }
    EXPECT_EQ(util::check_capacity(67108863, 1, 4), 67108864u);
    EXPECT_EQ(failure_of([] { util::check_capacity(67108864, 1, 4); }),
              "quibre: index would exceed MAX_VECTORS (67108864); had 67108864, adding 1");
    EXPECT_EQ(failure_of([] { util::check_capacity(~0ULL, 1, 4); }), "quibre: n_vectors overflows usize");
    EXPECT_EQ(failure_of([] { util::search_result_len(1ULL << 40, 1ULL << 40); }),
              "search result buffer length (nq * k) overflows usize");
    std::vector<std::uint64_t> a = {0xFF, 0x1}, b = {0x0F, 0x3};
    EXPECT_EQ(util::popcount_and(a, b), 5u);
    EXPECT_EQ(util::popcount_xor(a, b), 5u);
    std::vector<std::uint64_t> c = {1};
    EXPECT_EQ(failure_of([&] { util::popcount_and(a, c); }), "popcount: doc and query bitmap rows must be equal length");
}

// Loads and writes copy straight between the file and these buffers and rely
// on large ones starting at a fixed place in a page; a refused allocation
// must reach the caller as std::bad_alloc.
TEST(RowBuffer, LargeBlocksStartAtTheirPageOffsetAndRefusalsThrow) {
    for (std::size_t bytes : {std::size_t{64} << 10, std::size_t{5} << 20}) {
        util::Buffer<std::uint16_t> v(bytes / 2);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 4096, util::ROW_PAGE_OFFSET) << bytes;
        v.assign(v.size(), 7);  // the whole block is usable
        EXPECT_EQ(v.back(), 7);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators end the process on a request this size
    // instead of throwing, so the refusal is checked in plain builds only.
    util::Buffer<std::uint64_t> huge;
    EXPECT_THROW(huge.reserve(std::size_t{1} << 58), std::bad_alloc);
    EXPECT_TRUE(huge.empty());
#endif
}
