#include "bitmap.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <utility>

#include "bit_scan.hpp"
#include "failure.hpp"
#include "k_search.hpp"
#include "pool.hpp"
#include "util.hpp"
#include "vector_paths.hpp"

#if QUIBRE_X86_64_VECTOR
#include <emmintrin.h>
#endif

namespace quibre::bitmap {

namespace {

// Stored rows scored against every query of a batch or block before moving on:
// at most about 16 KiB of them, so they stay in L1 while the queries pass over
// them, and at least 16, so that each query's overlaps for the run fill whole
// cache lines of its own output row.
std::uint64_t rows_per_run(std::uint64_t qpv) {
    const std::uint64_t fit = (16384 / 8) / std::max<std::uint64_t>(qpv, 1);
    return std::clamp<std::uint64_t>(fit - fit % 8, 16, 512);
}

// Queries per search task: a stored tile, once in cache, serves all of them.
constexpr std::size_t kQueryBlock = 32;

// A length whose byte size does not fit the address space is a broken
// invariant of the caller, not a refused allocation.
template <class T>
void check_buffer_len(std::uint64_t len) {
    if (len > std::vector<T>().max_size()) fail("capacity overflow");
}

std::uint32_t overlap(const std::uint64_t* q, const std::uint64_t* row, std::size_t qpv) {
    std::uint32_t acc = 0;
    for (std::size_t w = 0; w < qpv; ++w) acc += static_cast<std::uint32_t>(std::popcount(q[w] & row[w]));
    return acc;
}

// A monotone map of finite floats to unsigned integers; -0.0 and +0.0 both
// map to the image of +0.0, as they compare equal.
std::uint32_t ordered_bits(float x) {
    if (x == 0.0f) x = 0.0f;
    const auto u = std::bit_cast<std::uint32_t>(x);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

enum class Ties { keep_higher_index, keep_lower_index };

// Sets in out (qpv zero words) the bits of the n_top largest of the finite
// values v; where equal values straddle the cut, `ties` says which coordinate
// indices win. Each coordinate becomes one key, value above index (flipped
// for the lower-index rule), so the keys are distinct and the set of the n_top
// largest keys is exactly the set a full sort would give; a selection finds
// it in linear time. keys is scratch.
void set_top_bits(std::span<const float> v, std::uint64_t n_top, Ties ties, std::span<std::uint64_t> out,
                  std::vector<std::uint64_t>& keys) {
    const std::size_t dim = v.size();  // at most 65472: an index fits 16 bits
    const std::uint64_t flip = ties == Ties::keep_lower_index ? 0xFFFF : 0;
    keys.resize(dim);
    for (std::size_t j = 0; j < dim; ++j) keys[j] = (std::uint64_t{ordered_bits(v[j])} << 16) | (j ^ flip);
    const auto top = keys.begin() + static_cast<std::ptrdiff_t>(n_top);
    if (n_top < dim) std::nth_element(keys.begin(), top, keys.end(), std::greater<>());
    for (auto it = keys.begin(); it != top; ++it) {
        const std::uint64_t j = (*it & 0xFFFF) ^ flip;
        out[j >> 6] |= std::uint64_t{1} << (j & 63);
    }
}

void fill_query_bitmap(std::span<const float> query, std::uint64_t n_top, std::span<std::uint64_t> out,
                       std::vector<std::uint64_t>& keys) {
    set_top_bits(query, n_top, Ties::keep_lower_index, out, keys);
}

// Ranks of a block of query bitmaps (qpv words each, from qbits) against a
// tile of stored rows, query-major, as collect_shortlists asks for them:
// n_top - overlap, so that the largest overlap comes first.
auto overlap_tile(const Bitmap& b, const std::uint64_t* qbits) {
    return [&b, qbits](std::uint64_t q0, std::uint64_t qn, std::uint64_t i0, std::uint64_t count,
                       std::uint32_t* out) {
        bit_scan::score_block<bit_scan::And>(qbits + q0 * b.qpv, qn, b.words.data() + i0 * b.qpv, count, b.qpv, out,
                                             count, bit_scan::Emit::from(static_cast<std::uint32_t>(b.n_top)));
    };
}

// Ranks counted one by one when a collector is cut back or sorted; a wider
// spread goes to a comparison-based selection or sort.
constexpr std::uint32_t kRankWindow = 256;

constexpr std::uint32_t kNoBound = Shortlist::kNoBound;

std::uint32_t rank_of(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

// Keeps, in place and in their order, the `target` best (0 < target < len) of
// keys[0 .. len), which are in ascending id order and ranked at most ceiling
// (kNoBound: not known); returns the rank of the worst kept. The threshold
// comes from counts of the ranks just below the worst one, as the ones to
// drop are nearly always a few ranks at the top; when they span more ranks,
// from a selection on a copy (scratch).
std::uint32_t keep_best(std::uint64_t* keys, std::size_t len, std::size_t target, std::uint32_t ceiling,
                        std::vector<std::uint64_t>& scratch) {
    std::uint32_t worst = ceiling;
    if (ceiling == kNoBound) {
        std::uint64_t top = 0;
        for (std::size_t i = 0; i < len; ++i) top = std::max(top, keys[i]);
        worst = rank_of(top);
    }
    std::uint32_t counts[kRankWindow] = {};
    for (std::size_t i = 0; i < len; ++i) ++counts[std::min(worst - rank_of(keys[i]), kRankWindow - 1)];
    // Whole ranks are dropped from the top while they fit in what must go;
    // of the threshold rank t, the first `ties` in id order stay.
    const std::size_t drop = len - target;
    std::size_t dropped = 0;
    std::uint32_t b = 0;
    while (b + 1 < kRankWindow && dropped + counts[b] <= drop) dropped += counts[b++];
    std::uint32_t t;
    std::size_t ties;
    if (b + 1 < kRankWindow) {
        t = worst - b;
        ties = counts[b] - (drop - dropped);
    } else {
        scratch.assign(keys, keys + len);
        const auto kth = scratch.begin() + static_cast<std::ptrdiff_t>(target - 1);
        std::nth_element(scratch.begin(), kth, scratch.end());
        t = rank_of(*kth);
        std::size_t better = 0;
        for (std::size_t i = 0; i < len; ++i) better += rank_of(keys[i]) < t;
        ties = target - better;
    }
    std::size_t kept = 0, seen = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint64_t key = keys[i];
        const bool tie = rank_of(key) == t;
        keys[kept] = key;
        kept += (rank_of(key) < t) | (tie & (seen < ties));
        seen += tie;
    }
    return t;
}

}  // namespace

void Shortlist::offer(const std::uint32_t* ranks, std::size_t count, std::uint64_t first) {
    std::uint64_t* keys = keys_.data();
    const std::size_t cap = keys_.size();
    std::size_t len = len_;
    std::uint32_t bound = bound_;  // local copies: the key stores cannot alias them
    auto admit = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            // Written always, kept only when admitted: no branch to mispredict
            // on the rows that make it, and the slot at len is always free.
            keys[len] = (std::uint64_t{ranks[r]} << 32) | (first + r);
            len += ranks[r] < bound;
            if (len == cap) {
                bound = keep_best(keys, len, m_, bound, scratch_);
                len = m_;
            }
        }
    };
    std::size_t r = 0;
#if QUIBRE_X86_64_VECTOR
    // Past the first cuts nearly every group of eight rows has none that can
    // get in; one compare per four ranks skips them.
    for (; r + 8 <= count; r += 8) {
        const __m128i vbound = _mm_set1_epi32(static_cast<int>(bound));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ranks + r));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ranks + r + 4));
        const __m128i in = _mm_or_si128(_mm_cmplt_epi32(a, vbound), _mm_cmplt_epi32(b, vbound));
        if (_mm_movemask_epi8(in) != 0) admit(r, r + 8);
    }
#endif
    admit(r, count);
    len_ = len;
    bound_ = bound;
}

std::span<const std::uint64_t> Shortlist::sorted() {
    std::uint64_t* keys = keys_.data();
    if (len_ > m_) {
        keep_best(keys, len_, m_, bound_, scratch_);
        len_ = m_;
    }
    if (len_ == 0) return {};
    // The keys are in id order, so a counting sort by rank, which keeps that
    // order within a rank, gives candidate order; ranks too far apart for
    // the counts take a comparison sort.
    std::uint32_t lo = rank_of(keys[0]), hi = lo;
    for (std::size_t i = 1; i < len_; ++i) {
        lo = std::min(lo, rank_of(keys[i]));
        hi = std::max(hi, rank_of(keys[i]));
    }
    if (hi - lo >= kRankWindow) {
        std::sort(keys, keys + len_);
    } else {
        std::uint32_t start[kRankWindow] = {};
        for (std::size_t i = 0; i < len_; ++i) ++start[rank_of(keys[i]) - lo];
        std::uint32_t pos = 0;
        for (std::uint32_t& c : start) pos += std::exchange(c, pos);
        scratch_.resize(len_);
        for (std::size_t i = 0; i < len_; ++i) scratch_[start[rank_of(keys[i]) - lo]++] = keys[i];
        std::copy(scratch_.begin(), scratch_.end(), keys);
    }
    return std::span<const std::uint64_t>(keys, len_);
}

std::size_t shortlist_cap(std::uint64_t m) { return 2 * m + 256; }

ShortlistPlan plan_shortlists(std::uint64_t nq, std::uint64_t n, std::uint64_t m_eff, std::uint64_t tile_rows,
                              std::size_t threads) {
    // About four items a thread, so that a busy core does not hold the call
    // up. Blocks of up to 16 queries share each tile read from memory, as long
    // as their collectors stay within about 1 MiB; fewer blocks than items are
    // made up by splitting the rows into ranges, each long enough that its
    // collectors' warm-up and the merge of its parts stay small beside it.
    const std::uint64_t items = 4 * std::max<std::uint64_t>(threads, 1);
    const std::uint64_t kept = std::min<std::uint64_t>(shortlist_cap(m_eff), n);
    const std::uint64_t fit = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / (kept * 8));
    const std::uint64_t min_range = std::max<std::uint64_t>(8192, 8 * kept);
    ShortlistPlan plan;
    plan.tile_rows = std::max<std::uint64_t>(tile_rows, 1);
    plan.query_block = std::min<std::uint64_t>({16, fit, nq});
    std::uint64_t ranges = 1;
    for (;;) {
        const std::uint64_t n_blocks = (nq + plan.query_block - 1) / plan.query_block;
        ranges = std::min((items + n_blocks - 1) / n_blocks, std::max<std::uint64_t>(1, n / min_range));
        if (n_blocks * ranges >= items || plan.query_block == 1) break;
        plan.query_block = (plan.query_block + 1) / 2;
    }
    // The items are about equal, so a count that is not a multiple of the
    // threads leaves some idle in the last round: of up to `threads` more
    // ranges (a multiple is among them), the fewest that waste the least.
    const std::uint64_t n_blocks = (nq + plan.query_block - 1) / plan.query_block;
    const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
    const std::uint64_t most = std::min(ranges + t, std::max<std::uint64_t>(1, n / min_range));
    auto rounds_of = [&](std::uint64_t r) { return (n_blocks * r + t - 1) / t; };
    for (std::uint64_t r = ranges + 1; r <= most; ++r) {
        // r ranges beat `ranges` when they leave less idle: rounds per item.
        if (rounds_of(r) * ranges < rounds_of(ranges) * r) ranges = r;
    }
    const std::uint64_t per_range = (n + ranges - 1) / ranges;
    plan.range_rows = (per_range + plan.tile_rows - 1) / plan.tile_rows * plan.tile_rows;
    return plan;
}

Bitmap Bitmap::create(std::uint64_t dim, std::uint64_t n_top) {
    Bitmap b;
    b.dim = dim;
    b.n_top = n_top;
    b.qpv = dim / 64;
    return b;
}

namespace {

std::uint64_t rows_in(std::size_t len, std::uint64_t dim) {
    if (dim == 0) fail("attempt to divide by zero");
    return len / dim;
}

}  // namespace

void Bitmap::add(std::span<const float> vectors) {
    const std::uint64_t rows = rows_in(vectors.size(), dim);
    assert_eq(vectors.size(), rows * dim);
    util::check_finite(vectors);
    const std::uint64_t total = util::check_capacity(n_vectors, rows, qpv);
    if (rows == 0) return;
    const std::uint64_t first = n_vectors;
    check_buffer_len<std::uint64_t>(total * qpv);
    words.resize(total * qpv);
    std::uint64_t* base = words.data();
    try {
        pool::for_each(rows, [&](std::size_t r) {
            // Cleared here rather than by the resize: the row is then in this core's cache.
            const std::span row(base + (first + r) * qpv, qpv);
            std::fill(row.begin(), row.end(), std::uint64_t{0});
            std::vector<std::uint64_t> keys;
            set_top_bits(vectors.subspan(r * dim, dim), n_top, Ties::keep_higher_index, row, keys);
        });
    } catch (...) {
        words.resize(first * qpv);
        throw;
    }
    n_vectors = total;
}

std::vector<std::uint64_t> Bitmap::build_query_bitmap_fp32(std::span<const float> query) const {
    assert_eq(query.size(), dim);
    util::check_finite(query);
    std::vector<std::uint64_t> out(qpv, 0);
    std::vector<std::uint64_t> keys;
    fill_query_bitmap(query, n_top, out, keys);
    return out;
}

SearchResult Bitmap::search(std::span<const float> queries, std::uint64_t k) const {
    SearchResult res;
    res.nq = rows_in(queries.size(), dim);
    assert_eq(queries.size(), res.nq * dim);
    util::check_finite(queries);
    res.k_eff = std::min(k, n_vectors);
    const std::uint64_t len = util::search_result_len(res.nq, res.k_eff);
    check_buffer_len<std::int64_t>(len);
    res.scores.assign(len, -std::numeric_limits<float>::infinity());
    res.ids.assign(len, -1);
    if (res.k_eff == 0) return res;

    k_search::run(
        kQueryBlock, 1, n_vectors, qpv * sizeof(std::uint64_t), 0, res,
        [&](std::size_t q0, std::size_t qn, std::uint64_t r0, std::uint64_t rn, std::vector<TopK>& tops) {
            std::vector<std::uint64_t> qbits(qn * qpv, 0);
            std::vector<std::uint64_t> keys;
            for (std::size_t j = 0; j < qn; ++j) {
                fill_query_bitmap(queries.subspan((q0 + j) * dim, dim), n_top,
                                  std::span(qbits).subspan(j * qpv, qpv), keys);
            }
            const std::uint64_t run = rows_per_run(qpv);
            std::vector<std::uint32_t> s(qn * run);
            for (std::uint64_t i0 = 0; i0 < rn; i0 += run) {
                const std::uint64_t count = std::min(run, rn - i0);
                const std::uint64_t* rows = words.data() + (r0 + i0) * qpv;
                bit_scan::score_block<bit_scan::And>(qbits.data(), qn, rows, count, qpv, s.data(), count,
                                                     bit_scan::Emit::count());
                for (std::size_t j = 0; j < qn; ++j) {
                    // Most rows fall below the collector's floor; skipping them
                    // there saves the call, and the collector would drop them anyway.
                    TopK& top = tops[j];
                    float floor = top.admission_score();
                    for (std::uint64_t r = 0; r < count; ++r) {
                        const float score = static_cast<float>(s[j * count + r]);
                        if (score < floor) continue;
                        top.maybe_insert(i0 + r, score);
                        floor = top.admission_score();
                    }
                }
            }
        });
    return res;
}

std::vector<std::uint32_t> Bitmap::top_m_candidates(std::span<const float> query, std::uint64_t m) const {
    assert_eq(query.size(), dim);
    util::check_finite(query);
    const std::uint64_t m_eff = std::min(m, n_vectors);
    if (m_eff == 0) return {};
    std::vector<std::uint64_t> qbits(qpv, 0);
    std::vector<std::uint64_t> keys;
    fill_query_bitmap(query, n_top, qbits, keys);
    const ShortlistPlan plan{1, n_vectors, rows_per_run(qpv)};
    return std::move(collect_shortlists(1, n_vectors, m_eff, plan, false, overlap_tile(*this, qbits.data()))[0]);
}

std::vector<std::vector<std::uint32_t>> Bitmap::top_m_candidates_batched(std::span<const float> queries,
                                                                         std::uint64_t m) const {
    const std::uint64_t batch = rows_in(queries.size(), dim);
    assert_eq(queries.size(), batch * dim);
    util::check_finite(queries);
    const std::uint64_t m_eff = std::min(m, n_vectors);
    check_buffer_len<std::vector<std::uint32_t>>(batch);
    if (batch == 0 || m_eff == 0) return std::vector<std::vector<std::uint32_t>>(batch);

    std::uint64_t block_len;
    if (__builtin_mul_overflow(batch, qpv, &block_len)) {
        fail("batched query-bitmap buffer length (batch * qpv) overflows usize");
    }
    check_buffer_len<std::uint64_t>(block_len);
    std::vector<std::uint64_t> block(block_len, 0);
    // A selection over dim values per query: at many threads, done in turn it
    // would cost about as much as the scan. Each query fills its own row.
    pool::for_each_block(batch, kQueryBlock, [&](std::size_t q0, std::size_t qn) {
        std::vector<std::uint64_t> keys;
        for (std::size_t b = q0; b < q0 + qn; ++b) {
            fill_query_bitmap(queries.subspan(b * dim, dim), n_top, std::span(block).subspan(b * qpv, qpv), keys);
        }
    });
    // Nothing of batch x n entries is allocated, but a batch whose count of
    // scores does not fit 64 bits is a broken invariant all the same.
    std::uint64_t matrix_len;
    if (__builtin_mul_overflow(batch, n_vectors, &matrix_len)) {
        fail("batched candidate score buffer length (batch * n) overflows usize");
    }
    const std::uint64_t run = rows_per_run(qpv);
    const ShortlistPlan plan = plan_shortlists(batch, n_vectors, m_eff, run, pool::num_threads());
    return collect_shortlists(batch, n_vectors, m_eff, plan, true, overlap_tile(*this, block.data()));
}

std::vector<std::vector<std::uint32_t>> Bitmap::top_m_candidates_batched_chunked(std::span<const float> queries,
                                                                                 std::uint64_t m,
                                                                                 std::uint64_t batch_size) const {
    const std::uint64_t n_rows = rows_in(queries.size(), dim);
    assert_eq(queries.size(), n_rows * dim);
    if (n_rows == 0) return {};
    std::uint64_t chunk_len;
    if (__builtin_mul_overflow(batch_size, dim, &chunk_len)) fail("batch_size * dim overflows usize");
    if (chunk_len == 0) fail("chunk_size must not be zero");

    const std::uint64_t n_chunks = (n_rows - 1) / batch_size + 1;
    std::vector<std::vector<std::vector<std::uint32_t>>> per_chunk(n_chunks);
    pool::for_each(n_chunks, [&](std::size_t c) {
        const std::uint64_t start = c * chunk_len;
        const std::uint64_t len = std::min<std::uint64_t>(chunk_len, queries.size() - start);
        per_chunk[c] = top_m_candidates_batched(queries.subspan(start, len), m);
    });

    std::vector<std::vector<std::uint32_t>> lists;
    lists.reserve(n_rows);
    for (auto& chunk : per_chunk) {
        for (auto& list : chunk) lists.push_back(std::move(list));
    }
    return lists;
}

SearchResult Bitmap::search_subset(std::span<const float> query, std::span<const std::uint32_t> ids,
                                   std::uint64_t k) const {
    assert_eq(query.size(), dim);
    util::check_finite(query);
    SearchResult res;
    res.nq = 1;
    res.k_eff = std::min<std::uint64_t>(k, ids.size());
    if (res.k_eff == 0) return res;

    std::vector<std::uint64_t> qbits(qpv, 0);
    std::vector<std::uint64_t> keys;
    fill_query_bitmap(query, n_top, qbits, keys);
    std::vector<std::uint32_t> overlaps(ids.size(), 0);
    body_overlap_scores_subset(qbits, ids, overlaps);

    // A hit packed as overlap << 32 | ~id: the larger key is the better hit
    // (higher overlap, then smaller id), and repeated ids give equal keys.
    std::vector<std::uint64_t> hits(ids.size());
    for (std::size_t j = 0; j < ids.size(); ++j) {
        hits[j] = (std::uint64_t{overlaps[j]} << 32) | std::uint64_t{~ids[j]};
    }
    overlaps = {};
    const auto k_end = hits.begin() + static_cast<std::ptrdiff_t>(res.k_eff);
    std::nth_element(hits.begin(), k_end - 1, hits.end(), std::greater<>());
    std::sort(hits.begin(), k_end, std::greater<>());

    res.scores.resize(res.k_eff);
    res.ids.resize(res.k_eff);
    for (std::size_t j = 0; j < res.k_eff; ++j) {
        res.scores[j] = static_cast<float>(static_cast<std::uint32_t>(hits[j] >> 32));
        res.ids[j] = static_cast<std::int64_t>(~static_cast<std::uint32_t>(hits[j]));
    }
    return res;
}

void Bitmap::body_overlap_scores_subset(std::span<const std::uint64_t> q_bitmap, std::span<const std::uint32_t> ids,
                                        std::span<std::uint32_t> out) const {
    assert_eq(q_bitmap.size(), qpv);
    assert_eq(out.size(), ids.size());
    for (std::uint32_t id : ids) {
        if (id >= n_vectors) fail(format("body_overlap_scores_subset: doc_id out of range [0, {})", n_vectors));
    }
    for (std::size_t j = 0; j < ids.size(); ++j) {
        out[j] = overlap(q_bitmap.data(), words.data() + std::uint64_t{ids[j]} * qpv, qpv);
    }
}

}  // namespace quibre::bitmap
