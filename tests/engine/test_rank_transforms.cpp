/*
 * Checks the rank transform, bucketing, bit packing and norm functions in rank against hand-worked
 * values, a reference argsort and round trips. The stages can chain, with floats turned into
 * ranks, ranks into small bucket codes and codes into packed bytes, but each test feeds its stage
 * directly. Failure cases compare the full text that failure_of returns, so rewording a message
 * breaks these tests just as a changed result does.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "failure.hpp"
#include "failure_of.hpp"
#include "rank.hpp"

using namespace quibre;
using quibre::testing::failure_of;

TEST(RankTransform, TiesBreakByIndexAndZerosDoNotOrder) {
    struct Case {
        std::vector<float> v;
        std::vector<std::uint16_t> want;
    };
    // In the last case the two -1.0 entries take ranks 0 and 1 in index order, 2.0 takes 2 and 3.0
    // takes 3, which gives {3, 0, 2, 1} by position.
    const std::vector<Case> cases = {
        {{}, {}},
        {{7.0f}, {0}},
        {{0.0f, -0.0f}, {0, 1}},
        {{-0.0f, 0.0f}, {0, 1}},
        {{1.0f, 1.0f, 0.5f}, {1, 2, 0}},
        {{3.0f, -1.0f, 2.0f, -1.0f}, {3, 0, 2, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rank::rank_transform(c.v), c.want);
        // No expected rank is 99, so a slot left unwritten shows up as a mismatch.
        std::vector<std::uint16_t> out(c.v.size(), 99);
        rank::rank_transform_into(c.v, out);
        EXPECT_EQ(out, c.want);
    }
}

TEST(RankTransform, MatchesStableArgsortOnRandomData) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> small(-3, 3);  // many ties
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<float> v(97);
        for (auto& x : v) x = static_cast<float>(small(gen)) * 0.5f;
        std::vector<std::uint16_t> order(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return v[a] < v[b]; });
        std::vector<std::uint16_t> want(v.size());
        // order maps rank to index, and the transform is its inverse. For {3, -1, 2, -1}, order is
        // {1, 3, 2, 0} and the inverse is {3, 0, 2, 1}.
        for (std::size_t r = 0; r < v.size(); ++r) want[order[r]] = static_cast<std::uint16_t>(r);
        EXPECT_EQ(rank::rank_transform(v), want);
    }
}

TEST(RankTransform, LengthLimitAndFiniteness) {
    std::vector<float> ok(65535, 1.0f);
    auto r = rank::rank_transform(ok);
    EXPECT_EQ(r.back(), 65534);
    // Ranks 0 to 65535 would still fit in 16 bits, but the length 65536 does not, and the length
    // is what is limited.
    std::vector<float> big(65536, 1.0f);
    EXPECT_EQ(failure_of([&] { rank::rank_transform(big); }), "dim must fit in u16");
    std::vector<float> nan = {1.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(failure_of([&] { rank::rank_transform(nan); }),
              "quibre: input contains non-finite (NaN or ±Inf) values; embeddings must be finite");
    // The input is both non-finite and of the wrong length for out; the length message shows which
    // check comes first.
    std::vector<std::uint16_t> out(3);
    EXPECT_EQ(failure_of([&] { rank::rank_transform_into(nan, out); }), "out must have the same length as v");
}

TEST(Bucketing, RulesAndFailures) {
    EXPECT_EQ(rank::rank_to_bucket(0, 1, 3), 0);
    // A bucket is rank * 2^bits / d rounded down: 9 * 4 / 10 gives 3, and 5 * 2 / 10 below gives
    // 1.
    EXPECT_EQ(rank::rank_to_bucket(9, 10, 2), 3);
    EXPECT_EQ(rank::rank_to_bucket(5, 10, 1), 1);
    EXPECT_EQ(failure_of([] { rank::rank_to_bucket(0, 4, 9); }), "bits too large");
    EXPECT_EQ(failure_of([] { rank::rank_to_bucket(0, 0, 2); }), "d must be positive");
    EXPECT_EQ(failure_of([] { rank::rank_to_bucket(4, 4, 2); }), "rank (4) must be < d (4)");

    EXPECT_TRUE(rank::bucket_ranks({}, 3).empty());
    EXPECT_EQ(failure_of([] { rank::bucket_ranks({}, 9); }), "bits too large");
    std::vector<std::uint16_t> perm(128);
    for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<std::uint16_t>(127 - i);
    // With 128 ranks and 2^7 buckets each rank has a bucket to itself, so the codes equal the
    // ranks.
    auto codes7 = rank::bucket_ranks(perm, 7);
    for (std::size_t i = 0; i < perm.size(); ++i) EXPECT_EQ(codes7[i], perm[i]);
    for (auto c : rank::bucket_ranks(perm, 0)) EXPECT_EQ(c, 0);
    // bucket_ranks takes d from the number of ranks, here 2, so rank 3 is out of range.
    std::vector<std::uint16_t> bad = {0, 3};
    EXPECT_EQ(failure_of([&] { rank::bucket_ranks(bad, 1); }), "rank (3) must be < d (2)");
}

TEST(Packing, LayoutRoundTripAndFailures) {
    // The first code goes into the highest bits: 01 10 11 00 is 0x6C.
    std::vector<std::uint8_t> c2 = {1, 2, 3, 0};
    EXPECT_EQ(rank::pack_buckets(c2, 2), std::vector<std::uint8_t>{0x6C});
    std::vector<std::uint8_t> c4 = {3, 10};
    EXPECT_EQ(rank::pack_buckets(c4, 4), std::vector<std::uint8_t>{0x3A});
    std::vector<std::uint8_t> c1 = {1, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(rank::pack_buckets(c1, 1), std::vector<std::uint8_t>{0x81});

    std::mt19937 gen(3);
    for (std::uint8_t bits : {1, 2, 4, 8}) {
        std::vector<std::uint8_t> codes(64);
        // The mask keeps each code below 1 << bits, which pack_buckets requires.
        for (auto& c : codes) c = static_cast<std::uint8_t>(gen() & ((1u << bits) - 1));
        auto packed = rank::pack_buckets(codes, bits);
        EXPECT_EQ(packed.size(), rank::packed_bytes_per_vec(64, bits));
        EXPECT_EQ(rank::unpack_buckets(packed, 64, bits), codes);
    }
    EXPECT_EQ(failure_of([&] { rank::pack_buckets(c2, 3); }), "bits must be 1, 2, 4, or 8");
    EXPECT_EQ(failure_of([&] { rank::unpack_buckets(c2, 4, 3); }), "bits must be 1, 2, 4, or 8");
    EXPECT_EQ(failure_of([] { rank::packed_bytes_per_vec(8, 3); }), "bits must be 1,2,4,8");
    std::vector<std::uint8_t> three = {1, 1, 1};
    EXPECT_EQ(failure_of([&] { rank::pack_buckets(three, 2); }),
              "assertion `left == right` failed: d (3) must be a multiple of codes_per_byte (4) for bits = 2\n"
              "  left: 3\n right: 0");
    std::vector<std::uint8_t> wide = {4, 0, 0, 0};
    EXPECT_EQ(failure_of([&] { rank::pack_buckets(wide, 2); }),
              "bucket code 4 out of range: every code must be < 1 << bits (4)");
}

TEST(Norms, ExactRoundingAndCentres) {
    // Centres are spaced by one and symmetric about zero, bucket - (2^bits - 1) / 2, so bucket 3
    // of 4 lies at 3 - 1.5 = 1.5.
    EXPECT_EQ(rank::bucket_centre(0, 1), -0.5f);
    EXPECT_EQ(rank::bucket_centre(127, 7), 63.5f);
    EXPECT_EQ(rank::bucket_centre(3, 2), 1.5f);
    EXPECT_EQ(failure_of([] { rank::bucket_centre(4, 2); }), "bucket 4 out of range for bits = 2");
    EXPECT_EQ(rank::rank_norm(2), 0.70710677f);
    EXPECT_EQ(rank::rank_norm(1), 0.0f);
    // Zero compares equal to negative zero, so the sign bit is needed to pin the -0.0 result.
    float z = rank::rank_norm(0);
    EXPECT_TRUE(z == 0.0f && std::signbit(z));
    for (std::uint64_t d : {4u, 100u, 768u}) {
        // One-bit centres are -0.5 and 0.5, so every coordinate adds 0.25 to the squared norm.
        EXPECT_EQ(rank::rankquant_norm(d, 1), static_cast<float>(std::sqrt(static_cast<double>(d) / 4.0)));
    }
    EXPECT_EQ(rank::rankquant_norm(0, 4), 0.0f);
    EXPECT_EQ(failure_of([] { rank::rankquant_norm(8, 3); }), "bits must be 1,2,4,8");
}
