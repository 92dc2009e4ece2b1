#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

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

namespace {

// The collector as first written: every accepted offer rescans all slots.
// Large collectors find their worst entry another way and must agree with
// it slot for slot, which shows in the ids of entries equal in score and key.
struct PlainTopK {
    std::vector<float> scores;
    std::vector<std::int64_t> ids, keys;
    std::optional<std::vector<std::int64_t>> table;
    std::size_t len = 0, worst = 0;

    explicit PlainTopK(std::size_t k) : scores(k), ids(k), keys(k) {}

    void offer(std::uint64_t doc_id, float score) {
        const auto id = static_cast<std::int64_t>(doc_id);
        const std::int64_t key = table ? (*table)[doc_id] : id;
        const float s = score + 0.0f;
        const std::size_t k = scores.size();
        if (len < k) {
            scores[len] = s, ids[len] = id, keys[len] = key;
            if (++len == k) rescan();
            return;
        }
        if (k == 0) return;
        const std::int32_t ts = total_order_key(s), tw = total_order_key(scores[worst]);
        if (ts < tw || (ts == tw && key >= keys[worst])) return;
        scores[worst] = s, ids[worst] = id, keys[worst] = key;
        rescan();
    }
    void rescan() {
        worst = 0;
        for (std::size_t i = 1; i < len; ++i) {
            const std::int32_t si = total_order_key(scores[i]), sw = total_order_key(scores[worst]);
            if (si < sw || (si == sw && keys[i] > keys[worst])) worst = i;
        }
    }
    float admission() const { return len < scores.size() ? -kInf : scores[worst]; }
    Row finalize(std::size_t n) const {
        std::vector<std::size_t> order(len);
        for (std::size_t i = 0; i < len; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const std::int32_t sa = total_order_key(scores[a]), sb = total_order_key(scores[b]);
            if (sa != sb) return sa > sb;
            return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
        });
        Row r{std::vector<float>(n, -kInf), std::vector<std::int64_t>(n, -1)};
        for (std::size_t i = 0; i < n && i < len; ++i) r.scores[i] = scores[order[i]], r.ids[i] = ids[order[i]];
        return r;
    }
};

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

// Scores and ids, bit for bit (so +0.0 and -0.0 differ), at output lengths
// of exactly k, shorter than the entries held and longer.
void expect_same_rows(const TopK& t, const PlainTopK& want, std::size_t k) {
    std::vector<std::size_t> lengths = {k, k + 3};
    if (t.len() > 1) lengths.push_back(t.len() - 1);
    for (std::size_t n : lengths) {
        const Row got = finalize(t, n), ref = want.finalize(n);
        EXPECT_EQ(bits_of(got.scores), bits_of(ref.scores)) << "output length " << n;
        EXPECT_EQ(got.ids, ref.ids) << "output length " << n;
    }
}

// Offer streams that tie often in score and in key, with the extremes of
// the finite floats, both zeros and both infinities.
struct Stream {
    std::vector<std::uint64_t> ids;
    std::vector<float> scores;
};

Stream tied_stream(std::mt19937_64& gen, std::size_t n, std::uint64_t id_range) {
    const float pool[] = {-0.0f,
                          0.0f,
                          std::numeric_limits<float>::denorm_min(),
                          -std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::lowest(),
                          std::numeric_limits<float>::min(),
                          kInf,
                          -kInf,
                          1.0f,
                          0.5f};
    Stream s;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = gen();
        // A third from the pool; the rest from a few hundred values, whole
        // numbers or neighbours of 1.0 a few units in the last place apart,
        // so that ties fall anywhere among the retained entries too.
        const std::uint64_t v = (r >> 8) % 301;
        s.scores.push_back(r % 3 == 0   ? pool[(r >> 8) % std::size(pool)]
                           : r % 3 == 1 ? static_cast<float>(v) - 150.0f
                                        : std::bit_cast<float>(0x3f800000u + static_cast<std::uint32_t>(v)));
        s.ids.push_back((r >> 20) % id_range);
    }
    return s;
}

std::vector<std::int64_t> tied_key_table(std::mt19937_64& gen, std::size_t n) {
    const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                     -1, 0};
    std::vector<std::int64_t> table(n);
    for (auto& key : table) {
        const std::uint64_t r = gen();
        key = r % 5 == 0 ? extremes[(r >> 8) % 4] : static_cast<std::int64_t>((r >> 8) % (n / 3 + 1)) - 40;
    }
    return table;
}

// Collector sizes on both sides of the switch to the tree, at it, around
// the group size, and large.
std::vector<std::size_t> slot_counts() {
    const std::size_t t = TopK::TREE_MIN_SLOTS, g = TopK::TREE_GROUP;
    return {1, 5, t - 1, t, t + 1, g, g + 1, 4 * g + 1, 300, 2000};
}

}  // namespace

TEST(TopK, MatchesPlainCollectorOnTiedStreams) {
    std::mt19937_64 gen(31);
    for (std::size_t k : slot_counts()) {
        for (bool with_table : {false, true}) {
            SCOPED_TRACE("k = " + std::to_string(k) + (with_table ? ", key table" : ""));
            const std::size_t n = 4 * k + 200;
            // Ids repeat, so that even without a table equal keys meet.
            const std::uint64_t id_range = with_table ? n : 3 * k + 7;
            TopK t(k);
            std::optional<std::vector<std::int64_t>> table;
            if (with_table) {
                table = tied_key_table(gen, n);
                t.set_key_table(*table);
            }
            // The second round reuses the collector after reset.
            for (int round = 0; round < 2; ++round) {
                if (round > 0) t.reset();
                PlainTopK want(k);
                want.table = table;
                const Stream s = tied_stream(gen, n, id_range);
                for (std::size_t i = 0; i < n; ++i) {
                    t.maybe_insert(s.ids[i], s.scores[i]);
                    want.offer(s.ids[i], s.scores[i]);
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(t.admission_score()),
                              std::bit_cast<std::uint32_t>(want.admission()))
                        << "round " << round << ", offer " << i;
                    if (i == k / 2) expect_same_rows(t, want, k);  // not yet full
                }
                expect_same_rows(t, want, k);
            }
        }
    }
}

// The merge of a search split into row ranges: each range's retained
// entries, in slot order, offered with the range's first row added to
// their ids, into one collector reset between queries.
TEST(TopK, MergesLikePlainCollectors) {
    std::mt19937_64 gen(47);
    for (std::size_t k : slot_counts()) {
        SCOPED_TRACE("k = " + std::to_string(k));
        const std::size_t parts = 3, part_rows = 2 * k + 50;
        TopK merged(k);
        for (int query = 0; query < 2; ++query) {
            merged.reset();
            PlainTopK want(k);
            for (std::size_t r = 0; r < parts; ++r) {
                // Ids repeat within a range, so merged keys tie as well.
                const Stream s = tied_stream(gen, part_rows, part_rows / 2);
                TopK part(k);
                PlainTopK plain_part(k);
                for (std::size_t i = 0; i < part_rows; ++i) {
                    part.maybe_insert(s.ids[i], s.scores[i]);
                    plain_part.offer(s.ids[i], s.scores[i]);
                }
                part.offer_all_into(merged, r * part_rows);
                for (std::size_t i = 0; i < plain_part.len; ++i) {
                    want.offer(static_cast<std::uint64_t>(plain_part.ids[i]) + r * part_rows, plain_part.scores[i]);
                }
            }
            expect_same_rows(merged, want, k);
        }
    }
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
