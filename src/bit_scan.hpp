// The scan kernel of both bitmap kinds: a block of query bitmaps against a
// run of stored rows, one popcount of (query word OP stored word) per word
// pair, each pair's count written once through an affine map.
//
// Every count is an exact integer sum, so how the words, rows and queries
// are grouped changes no entry; the grouping only decides what stays in
// registers and in L1.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace quibre::bit_scan {

struct Xor {
    static std::uint64_t apply(std::uint64_t q, std::uint64_t r) { return q ^ r; }
};
struct And {
    static std::uint64_t apply(std::uint64_t q, std::uint64_t r) { return q & r; }
};

// What is written for a count c: (c ^ flip) + add in 32-bit arithmetic.
// {0, 0} is c itself; {~0, t + 1} is t - c (an agreement dim - distance, or
// a rank n_top - overlap that puts the largest overlap first).
struct Emit {
    std::uint32_t flip = 0;
    std::uint32_t add = 0;
    static constexpr Emit count() { return {}; }
    static constexpr Emit from(std::uint32_t total) { return {~std::uint32_t{0}, total + 1}; }
    std::uint32_t operator()(std::uint32_t c) const { return (c ^ flip) + add; }
};

// Stored rows of qpv words that make up about 16 KiB, whole groups of
// kRowGroup, at least one group: such a tile stays in L1 while every query
// of a batch passes over it. A row longer than the tile goes by chunks.
inline constexpr std::size_t kTileWords = 2048;
inline constexpr std::size_t kRowGroup = 4;
inline constexpr std::size_t kWordChunk = kTileWords / kRowGroup;
inline constexpr std::size_t kQueryBlock = 8;

inline std::size_t tile_rows(std::size_t qpv) {
    return std::max(kRowGroup, kTileWords / std::max<std::size_t>(qpv, 1) / kRowGroup * kRowGroup);
}

namespace detail {

template <class Op>
inline std::uint32_t count(std::uint64_t q, std::uint64_t r) {
    return static_cast<std::uint32_t>(std::popcount(Op::apply(q, r)));
}

// Rows of a width fixed at compile time, each met by up to kQueryBlock
// queries while its words sit in registers: the loop a compiler makes
// best of for a known width. Qn > 0 fixes the number of queries too.
template <class Op, std::size_t Qpv, std::size_t Qn>
[[gnu::noinline]] void fixed_width(const std::uint64_t* qbits, std::size_t qn_arg, const std::uint64_t* rows,
                                   std::size_t count_rows, std::uint32_t* out, std::size_t out_stride, Emit emit) {
    const std::size_t qn = Qn != 0 ? Qn : qn_arg;
    for (std::size_t i = 0; i < count_rows; ++i) {
        const std::uint64_t* row = rows + i * Qpv;
        for (std::size_t j = 0; j < qn; ++j) {
            const std::uint64_t* q = qbits + j * Qpv;
            std::uint32_t acc = 0;
            for (std::size_t w = 0; w < Qpv; ++w) acc += count<Op>(q[w], row[w]);
            out[j * out_stride + i] = emit(acc);
        }
    }
}

// The same rows with a vector popcount at hand (a build for a processor with
// AVX-512 VPOPCNTDQ): a block's eight queries lie side by side, word w of
// query j at lanes[w * kQueryBlock + j], so that each stored word meets all
// eight in one vector XOR (or AND), popcount and add, whatever the width.
// Without one, the compiler would vectorise the loop over a row's words
// instead, which for widths that are no multiple of the vector runs at half
// the speed of the scalar loop above.
template <class Op, std::size_t Qpv>
[[gnu::noinline]] void query_lanes(const std::uint64_t* qbits, std::size_t qn, const std::uint64_t* rows,
                                   std::size_t count_rows, std::uint32_t* out, std::size_t out_stride, Emit emit) {
    std::uint64_t lanes[Qpv * kQueryBlock] = {};
    for (std::size_t j = 0; j < qn; ++j) {
        for (std::size_t w = 0; w < Qpv; ++w) lanes[w * kQueryBlock + j] = qbits[j * Qpv + w];
    }
    for (std::size_t i = 0; i < count_rows; ++i) {
        const std::uint64_t* row = rows + i * Qpv;
        std::uint64_t acc[kQueryBlock] = {};
        for (std::size_t w = 0; w < Qpv; ++w) {
            const std::uint64_t r = row[w];
            for (std::size_t j = 0; j < kQueryBlock; ++j) acc[j] += count<Op>(lanes[w * kQueryBlock + j], r);
        }
        for (std::size_t j = 0; j < qn; ++j) out[j * out_stride + i] = emit(static_cast<std::uint32_t>(acc[j]));
    }
}

#if defined(__AVX512VPOPCNTDQ__)
inline constexpr bool kQueryLanes = true;
#else
inline constexpr bool kQueryLanes = false;
#endif

template <class Op, std::size_t Qpv>
void fixed_blocks(const std::uint64_t* qbits, std::size_t qn, const std::uint64_t* rows, std::size_t count_rows,
                  std::uint32_t* out, std::size_t out_stride, Emit emit) {
    std::size_t j = 0;
    if constexpr (kQueryLanes) {
        for (; j < qn; j += kQueryBlock) {
            query_lanes<Op, Qpv>(qbits + j * Qpv, std::min(kQueryBlock, qn - j), rows, count_rows,
                                 out + j * out_stride, out_stride, emit);
        }
        return;
    }
    for (; j + kQueryBlock <= qn; j += kQueryBlock) {
        fixed_width<Op, Qpv, kQueryBlock>(qbits + j * Qpv, kQueryBlock, rows, count_rows, out + j * out_stride,
                                          out_stride, emit);
    }
    if (j < qn) fixed_width<Op, Qpv, 0>(qbits + j * Qpv, qn - j, rows, count_rows, out + j * out_stride, out_stride, emit);
}

// Counts of n_words query words against the same words of n_rows stored rows
// (a multiple of kRowGroup, stride words apart): each query word is loaded
// once per group and every row keeps its own accumulator. The accumulators
// are 64-bit because GCC packs four 32-bit ones into a vector register,
// which costs more shuffles than the adds it saves. The first chunk of a row
// stores its count, later ones add to it, and the last one (which may be the
// first) writes emit of the total.
template <class Op>
[[gnu::noinline]] void row_groups(const std::uint64_t* q, const std::uint64_t* rows, std::size_t stride,
                                  std::size_t n_words, std::size_t n_rows, std::uint32_t* out, bool first, bool last,
                                  Emit emit) {
    for (std::size_t i = 0; i < n_rows; i += kRowGroup) {
        const std::uint64_t* r0 = rows + i * stride;
        const std::uint64_t* r1 = r0 + stride;
        const std::uint64_t* r2 = r1 + stride;
        const std::uint64_t* r3 = r2 + stride;
        std::uint64_t a[kRowGroup] = {};
        for (std::size_t w = 0; w < n_words; ++w) {
            const std::uint64_t x = q[w];
            a[0] += count<Op>(x, r0[w]);
            a[1] += count<Op>(x, r1[w]);
            a[2] += count<Op>(x, r2[w]);
            a[3] += count<Op>(x, r3[w]);
        }
        for (std::size_t g = 0; g < kRowGroup; ++g) {
            const auto c = static_cast<std::uint32_t>(a[g]) + (first ? 0u : out[i + g]);
            out[i + g] = last ? emit(c) : c;
        }
    }
}

// The count of n query words against n words of one row, four at a time.
template <class Op>
std::uint32_t one_row(const std::uint64_t* q, const std::uint64_t* r, std::size_t n) {
    std::uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    std::size_t w = 0;
    for (; w + 4 <= n; w += 4) {
        a0 += count<Op>(q[w], r[w]);
        a1 += count<Op>(q[w + 1], r[w + 1]);
        a2 += count<Op>(q[w + 2], r[w + 2]);
        a3 += count<Op>(q[w + 3], r[w + 3]);
    }
    for (; w < n; ++w) a0 += count<Op>(q[w], r[w]);
    return a0 + a1 + a2 + a3;
}

// Any width: rows in groups, long rows by chunks of kWordChunk words, each
// chunk meeting every query while it sits in L1.
template <class Op>
void any_width(const std::uint64_t* qbits, std::size_t qn, const std::uint64_t* rows, std::size_t count_rows,
               std::size_t qpv, std::uint32_t* out, std::size_t out_stride, Emit emit) {
    const std::size_t grouped = count_rows - count_rows % kRowGroup;
    for (std::size_t c0 = 0; c0 < qpv; c0 += kWordChunk) {
        const std::size_t cw = std::min(kWordChunk, qpv - c0);
        const bool first = c0 == 0, last = c0 + cw == qpv;
        for (std::size_t j = 0; j < qn; ++j) {
            const std::uint64_t* q = qbits + j * qpv + c0;
            std::uint32_t* o = out + j * out_stride;
            if (grouped != 0) row_groups<Op>(q, rows + c0, qpv, cw, grouped, o, first, last, emit);
            for (std::size_t i = grouped; i < count_rows; ++i) {
                const std::uint32_t c = one_row<Op>(q, rows + i * qpv + c0, cw) + (first ? 0u : o[i]);
                o[i] = last ? emit(c) : c;
            }
        }
    }
}

}  // namespace detail

// out[j * out_stride + i] = emit(popcount count of query j against stored row
// i) for j < qn and i < count_rows; qbits holds qn bitmaps of qpv words,
// rows count_rows rows of qpv words. With qpv 0 every count is 0.
template <class Op>
void score_block(const std::uint64_t* qbits, std::size_t qn, const std::uint64_t* rows, std::size_t count_rows,
                 std::size_t qpv, std::uint32_t* out, std::size_t out_stride, Emit emit) {
    if (qn == 0 || count_rows == 0) return;
    switch (qpv) {
        case 0:
            for (std::size_t j = 0; j < qn; ++j) std::fill_n(out + j * out_stride, count_rows, emit(0));
            return;
        case 1: return detail::fixed_blocks<Op, 1>(qbits, qn, rows, count_rows, out, out_stride, emit);
        case 2: return detail::fixed_blocks<Op, 2>(qbits, qn, rows, count_rows, out, out_stride, emit);
        case 4: return detail::fixed_blocks<Op, 4>(qbits, qn, rows, count_rows, out, out_stride, emit);
        case 6: return detail::fixed_blocks<Op, 6>(qbits, qn, rows, count_rows, out, out_stride, emit);
        case 8: return detail::fixed_blocks<Op, 8>(qbits, qn, rows, count_rows, out, out_stride, emit);
        case 12: return detail::fixed_blocks<Op, 12>(qbits, qn, rows, count_rows, out, out_stride, emit);
        case 16: return detail::fixed_blocks<Op, 16>(qbits, qn, rows, count_rows, out, out_stride, emit);
        default: return detail::any_width<Op>(qbits, qn, rows, count_rows, qpv, out, out_stride, emit);
    }
}

// score_block over n stored rows tile by tile: each tile of about 16 KiB
// (for long rows, each chunk of a row group) is read from memory once and
// meets every query while it sits in L1, and each query writes a contiguous
// run of its output row per tile.
template <class Op>
void scan_tiles(const std::uint64_t* qbits, std::size_t nq, const std::uint64_t* words, std::size_t n,
                std::size_t qpv, std::uint32_t* out, std::size_t out_stride, Emit emit) {
    const std::size_t tile = tile_rows(qpv);
    for (std::size_t i0 = 0; i0 < n; i0 += tile) {
        score_block<Op>(qbits, nq, words + i0 * qpv, std::min(tile, n - i0), qpv, out + i0, out_stride, emit);
    }
}

}  // namespace quibre::bit_scan
