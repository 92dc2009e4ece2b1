#include "util.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "failure.hpp"

namespace quibre {

namespace {

// a before b in the finalised order: score descending, key ascending, slot ascending.
bool entry_before(const TopK::Entry& a, const TopK::Entry& b) {
    std::int32_t sa = total_order_key(a.score), sb = total_order_key(b.score);
    if (sa != sb) return sa > sb;
    if (a.key != b.key) return a.key < b.key;
    return a.slot < b.slot;
}

// Sorts n numbers ascending by their bits from 63 down to low_bit (the rest
// in any order), in place: a byte at a time, most significant first, each
// pass permuting the numbers into their buckets and recursing into them,
// small buckets by comparison. A comparison sort of thousands of numbers
// mostly waits on mispredicted branches; these passes do not branch on the
// data.
void radix_sort_high(std::uint64_t* a, std::size_t n, int shift, int low_bit) {
    constexpr std::size_t kSmall = 64;
    if (n <= kSmall || shift < low_bit) {
        std::sort(a, a + n);
        return;
    }
    const auto digit = [shift](std::uint64_t v) { return static_cast<std::size_t>(v >> shift) & 0xff; };
    std::size_t count[256] = {};
    for (std::size_t i = 0; i < n; ++i) ++count[digit(a[i])];
    if (count[digit(a[0])] == n) {
        radix_sort_high(a, n, shift - 8, low_bit);
        return;
    }
    std::size_t next[256], end[256];
    std::size_t at = 0;
    for (std::size_t b = 0; b < 256; ++b) {
        next[b] = at;
        at += count[b];
        end[b] = at;
    }
    for (std::size_t b = 0; b < 256; ++b) {
        while (next[b] < end[b]) {
            std::uint64_t v = a[next[b]];
            for (std::size_t d = digit(v); d != b; d = digit(v)) std::swap(v, a[next[d]++]);
            a[next[b]++] = v;
        }
    }
    for (std::size_t b = 0, first = 0; b < 256; first += count[b], ++b) {
        if (count[b] > 1) radix_sort_high(a + first, count[b], shift - 8, low_bit);
    }
}

}  // namespace

TopK::TopK(std::uint64_t k)
    : scores_(k, -std::numeric_limits<float>::infinity()),
      ids_(k, -1),
      keys_(k, std::numeric_limits<std::int64_t>::max()),
      k_(k) {
    if (k >= TREE_MIN_SLOTS && k <= std::numeric_limits<std::uint32_t>::max()) {
        // A whole number of levels keeps every replay the same length.
        groups_ = std::bit_ceil((k + TREE_GROUP - 1) / TREE_GROUP);
        tree_.resize(2 * groups_);
    }
}

void TopK::set_key_table(std::vector<std::int64_t> table) { key_table_ = std::move(table); }

void TopK::reset() {
    std::fill(scores_.begin(), scores_.end(), -std::numeric_limits<float>::infinity());
    std::fill(ids_.begin(), ids_.end(), -1);
    std::fill(keys_.begin(), keys_.end(), std::numeric_limits<std::int64_t>::max());
    len_ = 0;
    worst_slot_ = 0;
    worst_key_ = std::numeric_limits<std::int64_t>::max();
    worst_score_ = std::numeric_limits<float>::infinity();
}

void TopK::insert(std::uint64_t doc_id, float score) {
    if (doc_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail("quibre: doc_id exceeds i64::MAX");
    }
    auto id = static_cast<std::int64_t>(doc_id);
    std::int64_t key = id;
    if (key_table_) {
        if (doc_id >= key_table_->size()) {
            fail(format("index out of bounds: the len is {} but the index is {}", key_table_->size(), doc_id));
        }
        key = (*key_table_)[doc_id];
    }
    float s = score + bias_;
    if (len_ < k_) {
        scores_[len_] = s;
        ids_[len_] = id;
        keys_[len_] = key;
        ++len_;
        if (len_ == k_) find_worst_when_full();
        return;
    }
    if (k_ == 0) return;
    std::int32_t ks = total_order_key(s), kw = total_order_key(worst_score_);
    if (ks < kw) return;
    if (ks == kw && key >= worst_key_) return;
    scores_[worst_slot_] = s;
    ids_[worst_slot_] = id;
    keys_[worst_slot_] = key;
    find_worst_after_overwrite();
}

void TopK::find_worst_when_full() {
    if (tree_.empty()) {
        rescan();
        return;
    }
    build_tree();
    take_tree_root();
}

void TopK::find_worst_after_overwrite() {
    if (tree_.empty()) {
        rescan();
        return;
    }
    replay_tree(worst_slot_);
    take_tree_root();
}

inline TopK::Badness TopK::badness(std::uint64_t slot) const noexcept {
    const std::uint32_t score_up = static_cast<std::uint32_t>(total_order_key(scores_[slot])) ^ 0x80000000u;
    const std::uint64_t key_up = static_cast<std::uint64_t>(keys_[slot]) ^ (std::uint64_t{1} << 63);
    return Badness{~score_up} << 96 | Badness{key_up} << 32 | ~static_cast<std::uint32_t>(slot);
}

namespace {

// The rescan's worst among n adjacent slots, as an offset from the first:
// the lowest score over the scores alone (loops the compiler unrolls and
// vectorises when n is fixed), then the largest key among the slots holding
// it, the first of equal keys.
template <class N>
std::uint64_t worst_of_group(const float* scores, const std::int64_t* keys, N n) {
    std::int32_t low = std::numeric_limits<std::int32_t>::max();
    for (std::uint64_t i = 0; i < n; ++i) low = std::min(low, total_order_key(scores[i]));
    std::uint64_t hits = 0;
    for (std::uint64_t i = 0; i < n; ++i) hits |= std::uint64_t{total_order_key(scores[i]) == low} << i;
    std::uint64_t worst = static_cast<std::uint64_t>(std::countr_zero(hits));
    for (hits &= hits - 1; hits != 0; hits &= hits - 1) {
        const auto i = static_cast<std::uint64_t>(std::countr_zero(hits));
        if (keys[i] > keys[worst]) worst = i;
    }
    return worst;
}

}  // namespace

TopK::Badness TopK::group_badness(std::uint64_t group) const noexcept {
    static_assert(TREE_GROUP <= 64, "a group's ties are a 64-bit mask");
    const std::uint64_t first = group * TREE_GROUP;
    const float* scores = scores_.data() + first;
    const std::int64_t* keys = keys_.data() + first;
    const std::uint64_t worst = first + TREE_GROUP <= k_
                                    ? worst_of_group(scores, keys, std::integral_constant<std::uint64_t, TREE_GROUP>{})
                                    : worst_of_group(scores, keys, k_ - first);
    return badness(first + worst);
}

void TopK::build_tree() {
    // Leaves past the last group stay zero, below every slot's badness.
    for (std::uint64_t g = 0; g * TREE_GROUP < k_; ++g) tree_[groups_ + g] = group_badness(g);
    for (std::uint64_t j = groups_ - 1; j >= 1; --j) tree_[j] = std::max(tree_[2 * j], tree_[2 * j + 1]);
}

// Only the overwritten slot's group and that group's path to the root change.
void TopK::replay_tree(std::uint64_t slot) {
    std::uint64_t node = groups_ + slot / TREE_GROUP;
    Badness cur = group_badness(slot / TREE_GROUP);
    tree_[node] = cur;
    while (node > 1) {
        cur = std::max(cur, tree_[node ^ 1]);
        node >>= 1;
        tree_[node] = cur;
    }
}

// The root holds the worst entry whole, so its slots need not be read.
void TopK::take_tree_root() {
    const Badness root = tree_[1];
    worst_slot_ = ~static_cast<std::uint32_t>(root);
    worst_key_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(root >> 32) ^ (std::uint64_t{1} << 63));
    // total_order_key is its own inverse on the bit pattern.
    const std::uint32_t score_up = ~static_cast<std::uint32_t>(root >> 96);
    worst_score_ = std::bit_cast<float>(total_order_key(std::bit_cast<float>(score_up ^ 0x80000000u)));
    // The next accepted offer overwrites this slot, rescans its group and
    // replays the group's path. Offers are accepted seldom and at random
    // slots, so none of those lines would still be cached by then, with a
    // block of queries' collectors and the scanned rows in between: fetch
    // them now, while the scan goes on.
    const std::uint64_t group = worst_slot_ / TREE_GROUP, first = group * TREE_GROUP;
    for (std::uint64_t i = 0; i < TREE_GROUP; i += 64 / sizeof(float)) __builtin_prefetch(scores_.data() + first + i, 1);
    for (std::uint64_t i = 0; i < TREE_GROUP; i += 64 / sizeof(std::int64_t)) __builtin_prefetch(keys_.data() + first + i, 1);
    __builtin_prefetch(scores_.data() + first + TREE_GROUP - 1, 1);
    __builtin_prefetch(keys_.data() + first + TREE_GROUP - 1, 1);
    __builtin_prefetch(ids_.data() + worst_slot_, 1);
    for (std::uint64_t node = groups_ + group; node > 1; node >>= 1) __builtin_prefetch(tree_.data() + (node ^ 1));
}

void TopK::rescan() {
    std::uint64_t slot = 0;
    std::int64_t wkey = std::numeric_limits<std::int64_t>::min();
    std::int32_t wscore = total_order_key(std::numeric_limits<float>::infinity());
    for (std::uint64_t i = 0; i < len_; ++i) {
        std::int32_t si = total_order_key(scores_[i]);
        if (si < wscore || (si == wscore && keys_[i] > wkey)) {
            slot = i;
            wscore = si;
            wkey = keys_[i];
        }
    }
    worst_slot_ = slot;
    worst_key_ = wkey;
    worst_score_ = len_ > 0 ? scores_[slot] : std::numeric_limits<float>::infinity();
}

void TopK::finalize_into_with_scratch(std::vector<Entry>& scratch, std::span<float> out_scores,
                                      std::span<std::int64_t> out_ids) const {
    std::fill(out_scores.begin(), out_scores.end(), -std::numeric_limits<float>::infinity());
    std::fill(out_ids.begin(), out_ids.end(), -1);
    scratch.clear();
    if (len_ == 0) return;
    if (out_scores.size() >= len_ && out_ids.size() >= len_ && len_ <= std::numeric_limits<std::uint32_t>::max()) {
        sort_into(out_scores.first(len_), out_ids.first(len_));
        return;
    }
    for (std::uint64_t i = 0; i < len_; ++i) scratch.push_back(Entry{ids_[i], keys_[i], scores_[i], i});
    std::sort(scratch.begin(), scratch.end(), entry_before);
    for (std::size_t i = 0; i < scratch.size() && i < out_scores.size(); ++i) {
        if (i >= out_ids.size()) {
            fail(format("index out of bounds: the len is {} but the index is {}", out_ids.size(), i));
        }
        out_scores[i] = scratch[i].score;
        out_ids[i] = scratch[i].id;
    }
}

// The order of the entries is sorted as one 64-bit number per slot, held in
// the id row itself: the score descending in the high half and the slot in
// the low half, sorted by the high half. Sorting eight-byte numbers that way
// is many times faster than sorting entries by their fields, which a large k
// makes felt. Equal scores then form runs, put in key and slot order, so the
// result is the entry order exactly.
void TopK::sort_into(std::span<float> out_scores, std::span<std::int64_t> out_ids) const {
    static_assert(sizeof(std::int64_t) == sizeof(std::uint64_t));
    auto* order = reinterpret_cast<std::uint64_t*>(out_ids.data());
    for (std::uint64_t i = 0; i < len_; ++i) {
        const std::uint32_t score_down = ~(static_cast<std::uint32_t>(total_order_key(scores_[i])) ^ 0x80000000u);
        order[i] = std::uint64_t{score_down} << 32 | i;
    }
    radix_sort_high(order, len_, 56, 32);
    const auto slot_of = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
    for (std::uint64_t i = 0; i < len_;) {
        std::uint64_t end = i + 1;
        while (end < len_ && order[end] >> 32 == order[i] >> 32) ++end;
        if (end - i > 1) {
            std::sort(order + i, order + end, [&](std::uint64_t a, std::uint64_t b) {
                const std::int64_t ka = keys_[slot_of(a)], kb = keys_[slot_of(b)];
                return ka != kb ? ka < kb : a < b;
            });
        }
        i = end;
    }
    for (std::uint64_t i = 0; i < len_; ++i) {
        const std::uint32_t slot = slot_of(order[i]);
        out_scores[i] = scores_[slot];
        out_ids[i] = ids_[slot];
    }
}

void TopK::offer_all_into(TopK& dst, std::uint64_t id_offset) const {
    if (key_table_ || dst.key_table_) fail("TopK::offer_all_into: collectors with a key table cannot be merged");
    // The retained scores already carry the bias, which is zero: adding it
    // again changes nothing.
    for (std::uint64_t i = 0; i < len_; ++i) {
        dst.maybe_insert(static_cast<std::uint64_t>(ids_[i]) + id_offset, scores_[i]);
    }
}

namespace util {

namespace {

// Blocks of this size or more are placed within a page; below it the few
// bytes a misplaced copy loses do not pay for up to a page of padding.
constexpr std::size_t PAGE_ALIGNED_MIN = std::size_t{64} << 10;
constexpr std::align_val_t PAGE_ALIGNMENT{4096};

// Blocks of this size or more ask for transparent huge pages: one fault then
// brings in 2 MiB instead of 4 KiB, and the faults are most of what fresh
// memory costs.
constexpr std::size_t HUGE_PAGE_ADVICE_MIN = std::size_t{4} << 20;

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + bytes) / page * page;
    // Only advice: where the system declines, the pages are just smaller.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

void* allocate_rows(std::size_t bytes) {
    if (bytes < PAGE_ALIGNED_MIN) return ::operator new(bytes);
    if (bytes > std::numeric_limits<std::size_t>::max() - ROW_PAGE_OFFSET) throw std::bad_alloc();
    auto* block = static_cast<unsigned char*>(::operator new(bytes + ROW_PAGE_OFFSET, PAGE_ALIGNMENT));
    if (bytes >= HUGE_PAGE_ADVICE_MIN) advise_huge_pages(block, bytes + ROW_PAGE_OFFSET);
    return block + ROW_PAGE_OFFSET;
}

void release_rows(void* p, std::size_t bytes) noexcept {
    if (bytes < PAGE_ALIGNED_MIN) {
        ::operator delete(p);
    } else {
        ::operator delete(static_cast<unsigned char*>(p) - ROW_PAGE_OFFSET, PAGE_ALIGNMENT);
    }
}

std::vector<float> l2_normalise(std::span<const float> v) {
    std::vector<float> out(v.size(), 0.0f);
    if (v.empty()) return out;
    float s = -0.0f;
    for (float x : v) {
        float sq = x * x;
        s = s + sq;
    }
    float norm = std::sqrt(s);
    if (norm <= 1e-12f) return out;
    float inv = 1.0f / norm;
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * inv;
    return out;
}

void check_finite(std::span<const float> v) {
    for (float x : v) {
        if ((std::bit_cast<std::uint32_t>(x) & 0x7fffffffu) >= 0x7f800000u) {
            fail("quibre: input contains non-finite (NaN or ±Inf) values; embeddings must be finite");
        }
    }
}

std::uint64_t check_capacity(std::uint64_t n_vectors, std::uint64_t adding, std::uint64_t elems_per_vec) {
    std::uint64_t total;
    if (__builtin_add_overflow(n_vectors, adding, &total)) fail("quibre: n_vectors overflows usize");
    if (total > MAX_VECTORS) {
        fail(format("quibre: index would exceed MAX_VECTORS ({}); had {}, adding {}", MAX_VECTORS, n_vectors,
                    adding));
    }
    std::uint64_t elems;
    if (__builtin_mul_overflow(total, elems_per_vec, &elems)) {
        fail("quibre: index buffer length (n_vectors * elems_per_vec) overflows usize");
    }
    return total;
}

std::uint64_t search_result_len(std::uint64_t nq, std::uint64_t k) {
    std::uint64_t len;
    if (__builtin_mul_overflow(nq, k, &len)) fail("search result buffer length (nq * k) overflows usize");
    return len;
}

SearchResult prepare_search(std::span<const float> queries, std::uint64_t dim, std::uint64_t n_vectors,
                            std::uint64_t k) {
    SearchResult res;
    res.nq = queries.size() / dim;
    assert_eq(queries.size(), res.nq * dim);
    check_finite(queries);
    res.k_eff = std::min(k, n_vectors);
    const std::uint64_t len = search_result_len(res.nq, res.k_eff);
    if (res.k_eff == 0) return res;
    res.scores.assign(len, 0.0f);
    res.ids.assign(len, -1);
    return res;
}

namespace {
void check_equal_rows(std::size_t a, std::size_t b) {
    if (a != b) fail("popcount: doc and query bitmap rows must be equal length");
}
}  // namespace

std::uint32_t popcount_and(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    check_equal_rows(a.size(), b.size());
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < a.size(); ++i) c += static_cast<std::uint32_t>(std::popcount(a[i] & b[i]));
    return c;
}

std::uint32_t popcount_xor(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    check_equal_rows(a.size(), b.size());
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < a.size(); ++i) c += static_cast<std::uint32_t>(std::popcount(a[i] ^ b[i]));
    return c;
}

}  // namespace util
}  // namespace quibre
