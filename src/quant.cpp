#include "quant.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "failure.hpp"
#include "k_search.hpp"
#include "pool.hpp"
#include "quant_kernels.hpp"
#include "rank.hpp"

namespace quibre::quant {

namespace {

// Queries are processed in blocks so that a stored row, once in cache, is
// scored against several queries. Each score is still computed in a fixed
// order by whichever task scores that row, and the best k of a query do not
// depend on how its rows are split (k_search.hpp): blocking never changes a
// result.
constexpr std::size_t kQueryBlock = quant_kernels::kMaxLanes;

// Block boundaries fall on multiples of the narrower lane width, so that a
// block fills its lanes: 4 or 8 queries, only the batch's last block fewer.
// (Blocks cut at n / threads would end in odd sizes, 7 queries costing two
// 4-lane passes.)
constexpr std::size_t kLaneGroup = 4;

// Runs f(q0, qn) over [0, nq) in blocks of at most kQueryBlock queries
// starting at multiples of kLaneGroup, one pool item per block.
template <class F>
void for_each_query_block(std::size_t nq, F&& f) {
    const std::vector<k_search::QueryBlock> blocks =
        k_search::query_blocks(nq, kQueryBlock, kLaneGroup, pool::num_threads());
    pool::for_each(blocks.size(), [&](std::size_t b) { f(blocks[b].q0, blocks[b].qn); });
}

// Interleaved tables of this many bytes or less stay in the second-level
// cache while the rows stream past; wider tables take fewer lanes.
constexpr std::size_t kLaneTableBudget = std::size_t{512} << 10;

// Lanes for the next chunk of a query block, given the queries left: 8 when
// at least 6 are left and the table budget allows 8, else 4 when at least 2
// are left and the budget allows 4, else 1. A pass costs about in proportion
// to its lanes, plus a share for reading the rows that a single lane feels
// most: 6 or 7 queries run in 8 lanes rather than 4 and 4, 2 or 3 in 4 lanes
// rather than single-lane passes, and 5 as 4 and 1. The spare lanes repeat
// the chunk's last query into collectors nobody reads.
std::size_t lanes_for(std::size_t left, std::size_t table_bytes_per_lane) {
    if (left >= 6 && 8 * table_bytes_per_lane <= kLaneTableBudget) return 8;
    if (left >= 2 && 4 * table_bytes_per_lane <= kLaneTableBudget) return 4;
    return 1;
}

// The pass for the next chunk of an asymmetric query block: the lanes that
// lanes_for picks, or 0 for the row scan, which fills its vectors with rows
// and takes one or two queries per pass. Measured on 100k rows of dim 384,
// the row scan costs less than 4 lanes with spare or single lanes for 1 and
// 2 queries and for the one left over from 5, at every width; for 3 queries
// it costs less at 1 bit only, and 4 lanes slightly less at 2 and 4 bits.
std::size_t asymmetric_lanes_for(std::size_t left, std::size_t table_bytes_per_lane, std::uint8_t bits) {
    const std::size_t lanes = lanes_for(left, table_bytes_per_lane);
    if (lanes == 8 || (lanes == 4 && (left >= 4 || (left == 3 && bits != 1)))) return lanes;
    return 0;
}

std::span<const float> row_of(std::span<const float> rows, std::size_t i, std::size_t dim) {
    return rows.subspan(i * dim, dim);
}

void finalize_rows(std::span<TopK> tops, std::size_t q0, std::uint64_t k_eff, SearchResult& out) {
    std::vector<TopK::Entry> scratch;
    for (std::size_t j = 0; j < tops.size(); ++j) {
        const std::size_t off = (q0 + j) * k_eff;
        tops[j].finalize_into_with_scratch(scratch, std::span(out.scores).subspan(off, k_eff),
                                           std::span(out.ids).subspan(off, k_eff));
    }
}

// n collectors of k slots. The lane-blocked scans ask for kMaxLanes - 1 more
// than their queries, for the spare lanes of a last chunk.
std::vector<TopK> make_tops(std::size_t n, std::uint64_t k) {
    std::vector<TopK> tops;
    tops.reserve(n);
    for (std::size_t j = 0; j < n; ++j) tops.emplace_back(k);
    return tops;
}

// Shared preamble of both searches: shape checks and the result buffers.
// The packed bucket codes of v's ranks, the layout of a stored row.
std::vector<std::uint8_t> encode_row(std::span<const float> v, std::uint8_t bits) {
    return rank::pack_buckets(rank::bucket_ranks(rank::rank_transform(v), bits), bits);
}

// Sum over the coordinates of the squared centred bucket of each rank, in
// double precision. Every term is a multiple of 0.25 far inside the double
// range, so the sum is exact.
double exact_square_sum(std::uint64_t dim, std::uint8_t bits) {
    if (bits < 1 || bits > 8) fail("bits must be in 1..=8");
    if (dim < 2) fail("dim must be >= 2");
    if (dim > MAX_DIM) fail("dim must fit in u16");
    const float c = (static_cast<float>(1u << bits) - 1.0f) * 0.5f;
    double sum = 0.0;
    for (std::uint64_t i = 0; i < dim; ++i) {
        const float t = static_cast<float>((i << bits) / dim) - c;
        const double td = t;
        sum += td * td;
    }
    return sum;
}

}  // namespace

// ---------------------------------------------------------------------------
// RankQuant

RankQuant RankQuant::create(std::uint64_t dim, std::uint8_t bits) {
    if (bits != 1 && bits != 2 && bits != 4) fail("bits must be 1, 2, or 4");
    if (dim < 2 || dim > MAX_DIM) fail(format("dim must be in [2, {}]", MAX_DIM));
    const std::uint64_t multiple = std::max<std::uint64_t>(std::uint64_t{1} << bits, 8 / bits);
    if (dim % multiple != 0) fail(format("dim {} must be a multiple of {} for bits = {}", dim, multiple, bits));
    RankQuant q;
    q.dim = dim;
    q.bits = bits;
    return q;
}

std::uint64_t RankQuant::bytes_per_vec() const { return rank::packed_bytes_per_vec(dim, bits); }

void RankQuant::add(std::span<const float> vectors) {
    const std::uint64_t rows = vectors.size() / dim;
    assert_eq(vectors.size(), rows * dim, "vectors length must be a multiple of dim");
    util::check_finite(vectors);
    const std::uint64_t bpv = bytes_per_vec();
    const std::uint64_t total = util::check_capacity(n_vectors, rows, bpv);
    if (rows == 0) return;
    const std::uint64_t first = n_vectors;
    codes.resize(total * bpv);
    std::uint8_t* base = codes.data();
    try {
        pool::for_each(rows, [&](std::size_t r) {
            std::vector<std::uint8_t> packed = encode_row(row_of(vectors, r, dim), bits);
            assert_eq(packed.size(), bpv);
            std::copy(packed.begin(), packed.end(), base + (first + r) * bpv);
        });
    } catch (...) {
        codes.resize(first * bpv);
        throw;
    }
    n_vectors = total;
}

SearchResult RankQuant::search(std::span<const float> queries, std::uint64_t k) const {
    SearchResult res = util::prepare_search(queries, dim, n_vectors, k);
    if (res.k_eff == 0) return res;
    const float s = rank::rankquant_norm(dim, bits);
    const float scale = 1.0f / (s * s);
    const std::uint64_t bpv = bytes_per_vec();
    const std::span<const std::uint8_t> stored(codes);
    k_search::run(kQueryBlock, kLaneGroup, n_vectors, bpv, 0, res,
                  [&](std::size_t q0, std::size_t qn, std::uint64_t r0, std::uint64_t rn, std::vector<TopK>& tops) {
                      std::vector<std::uint8_t> packed(qn * bpv);
                      for (std::size_t j = 0; j < qn; ++j) {
                          std::vector<std::uint8_t> p = encode_row(row_of(queries, q0 + j, dim), bits);
                          std::copy(p.begin(), p.end(), packed.begin() + static_cast<std::ptrdiff_t>(j * bpv));
                      }
                      quant_kernels::scan_symmetric_to_topk(stored.subspan(r0 * bpv, rn * bpv), rn, dim, bits,
                                                            packed, tops, scale);
                  });
    return res;
}

SearchResult RankQuant::search_asymmetric(std::span<const float> queries, std::uint64_t k) const {
    SearchResult res = util::prepare_search(queries, dim, n_vectors, k);
    if (res.k_eff == 0) return res;
    const float scale = 1.0f / asymmetric_norm(dim, bits);
    const std::size_t table_bytes = dim * (std::size_t{1} << bits) * sizeof(float);
    const std::uint64_t bpv = bytes_per_vec();
    const std::span<const std::uint8_t> stored(codes);
    k_search::run(
        kQueryBlock, kLaneGroup, n_vectors, bpv, quant_kernels::kMaxLanes - 1, res,
        [&](std::size_t q0, std::size_t qn, std::uint64_t r0, std::uint64_t rn, std::vector<TopK>& tops) {
            std::vector<std::vector<float>> normalised(qn);
            for (std::size_t j = 0; j < qn; ++j) normalised[j] = util::l2_normalise(row_of(queries, q0 + j, dim));
            const std::span<const std::uint8_t> range = stored.subspan(r0 * bpv, rn * bpv);
            std::vector<float> lut;
            std::vector<quant_kernels::RowQuad> table;
            for (std::size_t j = 0; j < qn;) {
                const std::size_t lanes = asymmetric_lanes_for(qn - j, table_bytes, bits);
                if (lanes == 0) {
                    const std::size_t m = std::min(quant_kernels::kMaxRowQueries, qn - j);
                    std::span<const float> row_queries[quant_kernels::kMaxRowQueries];
                    for (std::size_t l = 0; l < m; ++l) row_queries[l] = normalised[j + l];
                    quant_kernels::build_row_table(std::span(row_queries, m), dim, bits, table);
                    quant_kernels::scan_rows_to_topk(range, rn, dim, bits, table, std::span(tops).subspan(j, m),
                                                     scale);
                    j += m;
                    continue;
                }
                std::span<const float> lane_queries[quant_kernels::kMaxLanes];
                for (std::size_t l = 0; l < lanes; ++l) lane_queries[l] = normalised[std::min(j + l, qn - 1)];
                quant_kernels::build_asymmetric_lanes(std::span(lane_queries, lanes), dim, bits, lut);
                quant_kernels::scan_lanes_to_topk(range, rn, dim, bits, lut, std::span(tops).subspan(j, lanes), scale);
                j += lanes;
            }
        });
    return res;
}

SearchResult RankQuant::search_asymmetric_subset(std::span<const float> query,
                                                 std::span<const std::uint32_t> candidates,
                                                 std::uint64_t k) const {
    assert_eq(query.size(), dim);
    util::check_finite(query);
    if (candidates.size() > n_vectors) {
        fail(format("search_asymmetric_subset: candidate list length {} exceeds n_vectors {}; deduplicate repeated "
                    "ids before calling",
                    candidates.size(), n_vectors));
    }
    for (std::uint32_t c : candidates) {
        if (c >= n_vectors) {
            fail(format("search_asymmetric_subset: candidate id out of range (n_vectors {})", n_vectors));
        }
    }
    SearchResult res;
    res.nq = 1;
    res.k_eff = std::min<std::uint64_t>(candidates.size(), k);
    if (res.k_eff == 0) return res;

    // The collector is offered the global ids themselves: its ties break by
    // id, and a repeated id is offered once per occurrence.
    TopK topk(res.k_eff);
    const std::vector<float> normalised = util::l2_normalise(query);
    quant_kernels::scan_listed_asymmetric(codes, dim, bits, candidates, normalised, topk,
                                          1.0f / asymmetric_norm(dim, bits));
    res.scores.resize(res.k_eff);
    res.ids.resize(res.k_eff);
    std::vector<TopK::Entry> scratch;
    topk.finalize_into_with_scratch(scratch, res.scores, res.ids);
    return res;
}

std::uint64_t RankQuant::swap_remove(std::uint64_t idx) {
    if (idx >= n_vectors) fail(format("swap_remove index (is {}) should be < len (is {})", idx, n_vectors));
    const std::uint64_t bpv = bytes_per_vec();
    const std::uint64_t last = n_vectors - 1;
    if (idx != last) {
        std::copy_n(codes.begin() + static_cast<std::ptrdiff_t>(last * bpv), bpv,
                    codes.begin() + static_cast<std::ptrdiff_t>(idx * bpv));
    }
    codes.resize(last * bpv);
    n_vectors = last;
    return last;
}

// ---------------------------------------------------------------------------
// Norms

float asymmetric_norm(std::uint64_t dim, std::uint8_t bits) { return rank::rankquant_norm(dim, bits); }

float exact_rankquant_norm(std::uint64_t dim, std::uint8_t bits) {
    return static_cast<float>(std::sqrt(exact_square_sum(dim, bits)));
}

// ---------------------------------------------------------------------------
// Evaluation search

namespace {

// The products of centred codes are multiples of 0.25, and by Cauchy-Schwarz
// every partial sum of a score is at most the squared norm S in magnitude,
// since query and corpus rows share one code multiset. With S <= 2^22 every
// partial sum is a float exactly, so the sequential float sum equals the
// integer dot product of the doubled centred codes divided by 4.
constexpr double kExactSumLimit = 4194304.0;

struct EvalSetup {
    std::uint64_t dim;
    std::uint8_t bits;
    std::uint64_t n_corpus;
    float scale;
    float c;
    const std::vector<std::uint8_t>& codes;  // n_corpus x dim unpacked buckets
    const float* centre;                    // levels entries
};

// Bucket codes of v's ranks, one byte per coordinate.
void bucket_into(std::span<const float> v, std::uint8_t bits, std::uint8_t* out) {
    const std::vector<std::uint16_t> ranks = rank::rank_transform(v);
    const std::uint64_t dim = v.size();
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        out[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(ranks[i]) << bits) / dim);
    }
}

// Exact scores: D = sum (2qb - m)(2cb - m) in integers, score = (D / 4) * scale.
void eval_block_exact(const EvalSetup& e, std::span<const std::uint8_t> qcodes, std::size_t qn, TopK* tops) {
    const std::size_t dim = e.dim;
    const std::int32_t m = (1 << e.bits) - 1;
    std::vector<std::int16_t> qd(qn * dim);
    for (std::size_t j = 0; j < qn * dim; ++j) qd[j] = static_cast<std::int16_t>(2 * qcodes[j] - m);
    std::vector<std::int16_t> rd(dim);
    for (std::uint64_t row = 0; row < e.n_corpus; ++row) {
        const std::uint8_t* code = e.codes.data() + row * dim;
        for (std::size_t i = 0; i < dim; ++i) rd[i] = static_cast<std::int16_t>(2 * code[i] - m);
        quant_kernels::offer_int16_dots(qd, rd, row, std::span(tops, qn), e.scale);
    }
}

// acc[q] = acc[q] + qi[q] * cv for every lane, the product rounded before the
// addition, in groups of four lanes that become one vector operation each.
template <std::size_t Q>
inline void mul_add_lanes(float* acc, const float* qi, float cv) {
    if constexpr (Q % 4 == 0) {
#pragma GCC unroll 8
        for (std::size_t q = 0; q < Q; q += 4) {
            float a[4], b[4];
            std::memcpy(a, acc + q, sizeof a);
            std::memcpy(b, qi + q, sizeof b);
            for (std::size_t l = 0; l < 4; ++l) {
                const float p = b[l] * cv;
                a[l] = a[l] + p;
            }
            std::memcpy(acc + q, a, sizeof a);
        }
    } else {
        for (std::size_t q = 0; q < Q; ++q) {
            const float p = qi[q] * cv;
            acc[q] = acc[q] + p;
        }
    }
}

// Sequential float scores with Q queries as lanes: qcent holds the centred
// query codes coordinate-major, qcent[i * Q + q]. Rows are scored four at a
// time, each with its own accumulators, to hide the latency of the additions.
template <std::size_t Q>
void eval_lanes_float(const EvalSetup& e, const float* qcent, TopK* tops) {
    constexpr std::size_t R = 4;
    const std::size_t dim = e.dim;
    const std::uint64_t n = e.n_corpus;
    for (std::uint64_t v0 = 0; v0 < n; v0 += R) {
        const std::size_t g = static_cast<std::size_t>(std::min<std::uint64_t>(R, n - v0));
        const std::uint8_t* rows[R];
        for (std::size_t r = 0; r < R; ++r) rows[r] = e.codes.data() + (v0 + std::min(r, g - 1)) * dim;
        float acc[R][Q];
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t q = 0; q < Q; ++q) acc[r][q] = -0.0f;
        }
        for (std::size_t i = 0; i < dim; ++i) {
            const float* qi = qcent + i * Q;
#pragma GCC unroll 8
            for (std::size_t r = 0; r < R; ++r) mul_add_lanes<Q>(acc[r], qi, e.centre[rows[r][i]]);
        }
        for (std::size_t r = 0; r < g; ++r) {
            for (std::size_t q = 0; q < Q; ++q) tops[q].maybe_insert(v0 + r, acc[r][q] * e.scale);
        }
    }
}

void eval_block_float(const EvalSetup& e, std::span<const std::uint8_t> qcodes, std::size_t qn, TopK* tops) {
    const std::size_t dim = e.dim;
    std::vector<float> qcent;
    for (std::size_t j = 0; j < qn;) {
        const std::size_t lanes = lanes_for(qn - j, 0);
        qcent.resize(dim * lanes);
        for (std::size_t i = 0; i < dim; ++i) {
            for (std::size_t l = 0; l < lanes; ++l) {
                qcent[i * lanes + l] = static_cast<float>(qcodes[std::min(j + l, qn - 1) * dim + i]) - e.c;
            }
        }
        switch (lanes) {
            case 1: eval_lanes_float<1>(e, qcent.data(), tops + j); break;
            case 4: eval_lanes_float<4>(e, qcent.data(), tops + j); break;
            default: eval_lanes_float<quant_kernels::kMaxLanes>(e, qcent.data(), tops + j); break;
        }
        j += lanes;
    }
}

}  // namespace

SearchResult rankquant_eval_search(std::span<const float> corpus, std::span<const float> queries,
                                   std::uint64_t dim, std::uint8_t bits, std::uint64_t k) {
    if (bits < 1 || bits > 8) fail("bits must be in 1..=8");
    if (dim < 2) fail("dim must be >= 2");
    if (dim > MAX_DIM) fail("dim must fit in u16");
    assert_eq(corpus.size() % dim, 0u, "corpus length must be a multiple of dim");
    assert_eq(queries.size() % dim, 0u, "queries length must be a multiple of dim");
    util::check_finite(corpus);
    util::check_finite(queries);

    SearchResult res;
    const std::uint64_t n_corpus = corpus.size() / dim;
    res.nq = queries.size() / dim;
    res.k_eff = std::min(n_corpus, k);
    const std::uint64_t len = util::search_result_len(res.nq, res.k_eff);
    if (res.nq == 0 || res.k_eff == 0) return res;

    const double square_sum = exact_square_sum(dim, bits);
    const float s = static_cast<float>(std::sqrt(square_sum));
    const float scale = 1.0f / (s * s);
    const std::size_t levels = std::size_t{1} << bits;
    const float c = (static_cast<float>(levels) - 1.0f) * 0.5f;
    std::vector<float> centre(levels);
    for (std::size_t b = 0; b < levels; ++b) centre[b] = static_cast<float>(b) - c;

    std::vector<std::uint8_t> codes(n_corpus * dim);
    pool::for_each(n_corpus, [&](std::size_t j) { bucket_into(row_of(corpus, j, dim), bits, codes.data() + j * dim); });

    res.scores.assign(len, 0.0f);
    res.ids.assign(len, -1);
    const EvalSetup setup{dim, bits, n_corpus, scale, c, codes, centre.data()};
    const bool exact = square_sum <= kExactSumLimit;
    for_each_query_block(res.nq, [&](std::size_t q0, std::size_t qn) {
        std::vector<std::uint8_t> qcodes(qn * dim);
        for (std::size_t j = 0; j < qn; ++j) bucket_into(row_of(queries, q0 + j, dim), bits, qcodes.data() + j * dim);
        std::vector<TopK> tops = make_tops(qn + quant_kernels::kMaxLanes - 1, res.k_eff);
        if (exact) {
            eval_block_exact(setup, qcodes, qn, tops.data());
        } else {
            eval_block_float(setup, qcodes, qn, tops.data());
        }
        finalize_rows(std::span(tops).first(qn), q0, res.k_eff, res);
    });
    return res;
}

}  // namespace quibre::quant
