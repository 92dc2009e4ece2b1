#include "quant_kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "failure.hpp"
#include "rank.hpp"
#include "vector_paths.hpp"

namespace quibre::quant_kernels {

namespace {

void check_bits(std::uint8_t bits) {
    if (bits != 1 && bits != 2 && bits != 4) fail(format("scan kernels take bits 1, 2 or 4, not {}", bits));
}

void check_lanes(std::size_t lanes) {
    if (lanes != 1 && lanes != 4 && lanes != kMaxLanes) {
        fail(format("scan kernels take 1, 4 or {} lanes, not {}", kMaxLanes, lanes));
    }
}

// The bounds every scan relies on, tested once instead of per read.
void check_extents(std::size_t have, std::uint64_t need) {
    if (have < need) fail(format("range end index {} out of range for slice of length {}", need, have));
}

// Rows scored together: each keeps its own accumulators and its own strictly
// sequential sums; the group only hides the latency of the additions.
constexpr std::size_t kRowGroup = 4;

// acc[q] += e[q] for every lane, written in groups of four lanes so that each
// group reliably becomes one vector addition held in registers.
template <std::size_t Q>
inline void add_lanes(float* acc, const float* e) {
    if constexpr (Q % 4 == 0) {
#pragma GCC unroll 8
        for (std::size_t q = 0; q < Q; q += 4) {
            float a[4], b[4];
            std::memcpy(a, acc + q, sizeof a);
            std::memcpy(b, e + q, sizeof b);
            for (std::size_t l = 0; l < 4; ++l) a[l] = a[l] + b[l];
            std::memcpy(acc + q, a, sizeof a);
        }
    } else {
        for (std::size_t q = 0; q < Q; ++q) acc[q] = acc[q] + e[q];
    }
}

// The table scan of BITS-wide codes with Q interleaved lanes.
template <unsigned BITS, std::size_t Q>
void scan_lanes(const std::uint8_t* codes, std::uint64_t n, std::uint64_t dim, const float* lut, TopK* topks,
                float scale) {
    constexpr unsigned L = 1u << BITS;
    constexpr unsigned CPB = 8 / BITS;
    constexpr unsigned MASK = L - 1;
    constexpr std::size_t R = kRowGroup;
    constexpr std::size_t BYTE_STRIDE = std::size_t{CPB} * L * Q;
    const std::size_t bpv = dim / CPB;
    for (std::uint64_t v0 = 0; v0 < n; v0 += R) {
        const std::size_t g = static_cast<std::size_t>(std::min<std::uint64_t>(R, n - v0));
        // A short last group repeats its last row; only the g real rows are offered.
        const std::uint8_t* rows[R];
        for (std::size_t r = 0; r < R; ++r) rows[r] = codes + (v0 + std::min(r, g - 1)) * bpv;
        float acc[R][Q];
        for (std::size_t r = 0; r < R; ++r) {
            for (std::size_t q = 0; q < Q; ++q) acc[r][q] = 0.0f;
        }
        const float* base = lut;
        for (std::size_t j = 0; j < bpv; ++j, base += BYTE_STRIDE) {
            unsigned bytes[R];
            for (std::size_t r = 0; r < R; ++r) bytes[r] = rows[r][j];
            // Unrolled completely, so that the accumulators stay in registers;
            // each row still adds its coordinates one after another in order.
#pragma GCC unroll 8
            for (unsigned t = 0; t < CPB; ++t) {
#pragma GCC unroll 8
                for (std::size_t r = 0; r < R; ++r) {
                    const unsigned code = (bytes[r] >> (BITS * (CPB - 1 - t))) & MASK;
                    add_lanes<Q>(acc[r], base + (t * L + code) * Q);
                }
            }
        }
        for (std::size_t r = 0; r < g; ++r) {
            for (std::size_t q = 0; q < Q; ++q) topks[q].maybe_insert(v0 + r, scale * acc[r][q]);
        }
    }
}

template <unsigned BITS>
void scan_lanes_of(std::size_t lanes, const std::uint8_t* codes, std::uint64_t n, std::uint64_t dim,
                   const float* lut, TopK* topks, float scale) {
    switch (lanes) {
        case 1: return scan_lanes<BITS, 1>(codes, n, dim, lut, topks, scale);
        case 4: return scan_lanes<BITS, 4>(codes, n, dim, lut, topks, scale);
        default: return scan_lanes<BITS, kMaxLanes>(codes, n, dim, lut, topks, scale);
    }
}

// Checks shared by every table scan, then the scan itself.
void checked_scan(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim, std::uint8_t bits,
                  std::span<const float> lut, std::span<TopK> topks, float scale) {
    if (n == 0) return;
    check_bits(bits);
    check_lanes(topks.size());
    const std::uint64_t bpv = rank::packed_bytes_per_vec(dim, bits);
    check_extents(codes.size(), n * bpv);
    check_extents(lut.size(), dim * (std::uint64_t{1} << bits) * topks.size());
    switch (bits) {
        case 1: return scan_lanes_of<1>(topks.size(), codes.data(), n, dim, lut.data(), topks.data(), scale);
        case 2: return scan_lanes_of<2>(topks.size(), codes.data(), n, dim, lut.data(), topks.data(), scale);
        default: return scan_lanes_of<4>(topks.size(), codes.data(), n, dim, lut.data(), topks.data(), scale);
    }
}

// ---------------------------------------------------------------------------
// Listed rows against one query, four rows to a vector: lane r of an
// accumulator is row r's own sum, still added coordinate by coordinate, so a
// vector addition is four of the scalar additions side by side.

using f32x4 = float __attribute__((vector_size(16)));
using u32x4 = std::uint32_t __attribute__((vector_size(16)));
using i32x4 = std::int32_t __attribute__((vector_size(16)));

// Accumulator vectors of the listed scan: enough independent additions in
// flight to hide their latency. A list's last group takes only as many
// vectors as its rows need.
constexpr std::size_t kListedVectors = 4;

// NB bytes of a row from p as a word, byte b in bits 8b..8b+7.
template <std::size_t NB>
std::uint32_t load_bytes(const std::uint8_t* p) {
    std::uint32_t w = 0;
    if constexpr (NB == 4 && std::endian::native == std::endian::little) {
        std::memcpy(&w, p, 4);
    } else {
        for (std::size_t b = 0; b < NB; ++b) w |= std::uint32_t{p[b]} << (8 * b);
    }
    return w;
}

// Adds the coordinates held by NB bytes at offset j of every row; qi holds
// their query values.
template <unsigned BITS, std::size_t V, std::size_t NB>
inline void add_listed_bytes(const std::uint8_t* const* rows, std::size_t j, const float* qi, f32x4* acc) {
    constexpr unsigned CPB = 8 / BITS;
    constexpr std::uint32_t MASK = (1u << BITS) - 1;
    constexpr float C = (static_cast<float>(1u << BITS) - 1.0f) * 0.5f;
    u32x4 w[V];
    for (std::size_t v = 0; v < V; ++v) {
        w[v] = u32x4{load_bytes<NB>(rows[4 * v] + j), load_bytes<NB>(rows[4 * v + 1] + j),
                     load_bytes<NB>(rows[4 * v + 2] + j), load_bytes<NB>(rows[4 * v + 3] + j)};
    }
#pragma GCC unroll 32
    for (unsigned t = 0; t < NB * CPB; ++t) {
        // The first code of a byte sits in its most significant bits.
        const unsigned shift = 8 * (t / CPB) + BITS * (CPB - 1 - t % CPB);
        const float q = qi[t];
        const f32x4 qv = {q, q, q, q};
        for (std::size_t v = 0; v < V; ++v) {
            const i32x4 code = reinterpret_cast<i32x4>((w[v] >> shift) & MASK);
            const f32x4 centred = __builtin_convertvector(code, f32x4) - C;
            const f32x4 entry = centred * qv;
            acc[v] = acc[v] + entry;
        }
    }
}

// Rows rows[0..g) against the query in V vectors (g <= 4 V); a lane past g
// repeats row g - 1 and is not offered.
template <unsigned BITS, std::size_t V>
void scan_listed_group(const std::uint8_t* codes, std::size_t bpv, const std::uint32_t* ids, std::size_t g,
                       const float* query, TopK& topk, float scale) {
    constexpr unsigned CPB = 8 / BITS;
    const std::uint8_t* rows[4 * V];
    for (std::size_t r = 0; r < 4 * V; ++r) rows[r] = codes + std::size_t{ids[std::min(r, g - 1)]} * bpv;
    f32x4 acc[V] = {};
    std::size_t j = 0;
    for (; j + 4 <= bpv; j += 4) add_listed_bytes<BITS, V, 4>(rows, j, query + j * CPB, acc);
    for (; j < bpv; ++j) add_listed_bytes<BITS, V, 1>(rows, j, query + j * CPB, acc);
    for (std::size_t r = 0; r < g; ++r) topk.maybe_insert(ids[r], scale * acc[r / 4][r % 4]);
}

static_assert(kListedVectors == 4, "the last group's dispatch lists every vector count");

template <unsigned BITS>
void scan_listed(const std::uint8_t* codes, std::size_t bpv, std::span<const std::uint32_t> ids, const float* query,
                 TopK& topk, float scale) {
    constexpr std::size_t G = 4 * kListedVectors;
    const std::size_t n = ids.size();
    std::size_t s0 = 0;
    for (; s0 + G <= n; s0 += G) {
        scan_listed_group<BITS, kListedVectors>(codes, bpv, ids.data() + s0, G, query, topk, scale);
    }
    const std::size_t g = n - s0;
    const std::uint32_t* rest = ids.data() + s0;
    switch ((g + 3) / 4) {
        case 0: return;
        case 1: return scan_listed_group<BITS, 1>(codes, bpv, rest, g, query, topk, scale);
        case 2: return scan_listed_group<BITS, 2>(codes, bpv, rest, g, query, topk, scale);
        case 3: return scan_listed_group<BITS, 3>(codes, bpv, rest, g, query, topk, scale);
        default: return scan_listed_group<BITS, 4>(codes, bpv, rest, g, query, topk, scale);
    }
}

// ---------------------------------------------------------------------------
// A few queries against consecutive rows, four rows to a vector: lane r of an
// accumulator is row r's own sum, added coordinate by coordinate as in the
// table scan, so that one query alone still fills the vectors. Each lane
// forms its table entry from its row's code, bit for bit the entry the table
// holds:
//
// - At 2 and 4 bits, a code b in the bit field at p of a word
//   (1 <= p <= 23 - bits), kept by a mask and given the exponent of 1.0, is
//   the float 1 + b 2^(p-23). Subtracting 1 + c 2^(p-23) leaves
//   (b - c) 2^(p-23) exactly, and its product with the query value scaled by
//   2^(23-p) (exact as well) is the real number q (b - c) itself, so it rounds
//   to the table's entry q * (b - c).
// - At 1 bit, the code moved into the sign bit selects one of the two table
//   entries of its coordinate.
//
// A row is read in words of 4 bytes, byte b at bits 8b .. 8b + 7. At 2 and 4
// bits, bytes 0 and 1 are taken from the word shifted left by 1 and bytes 2
// and 3 from the word shifted right by 15, which puts every field at
// p = 1 + 8 (b mod 2) + bits (codes_per_byte - 1 - t) for code t of byte b.

// Accumulator vectors per query: enough additions in flight to hide their
// latency. A range's last group takes only as many vectors as its rows need.
constexpr std::size_t kRowVectors = 4;

// Vectors of four equal floats the row table holds per coordinate and query:
// at 2 and 4 bits the query value scaled for its code's field, at 1 bit the
// coordinate's two table entries.
template <unsigned BITS>
constexpr std::size_t kRowEntries = BITS == 1 ? 2 : 1;

// The field of code t of byte b (mod 4) of a row, in its half-word.
template <unsigned BITS>
constexpr unsigned field_bit(std::size_t b, unsigned t) {
    return 1 + 8 * static_cast<unsigned>(b % 2) + BITS * (8 / BITS - 1 - t);
}

// f(std::integral_constant<std::size_t, i>) for i = 0 .. N - 1, written out,
// so that every shift, mask and table offset is a constant.
template <std::size_t N, class F>
[[gnu::always_inline]] inline void unrolled(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
        (f(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<N>{});
}

template <std::uint32_t X>
constexpr u32x4 kSplat = {X, X, X, X};

// Hides a value from the optimiser, which would otherwise fold a mask applied
// once per word back into every field's mask.
[[gnu::always_inline]] inline void opaque([[maybe_unused]] u32x4& x) {
#if QUIBRE_X86_64_VECTOR
    __asm__("" : "+x"(x));
#endif
}

// An entry of the row table, aligned so that the scan can take it as an
// operand directly.
[[gnu::always_inline]] inline f32x4 quad_at(const RowQuad* tab, std::size_t i) {
    f32x4 x;
    std::memcpy(&x, __builtin_assume_aligned(tab + i, 16), sizeof x);
    return x;
}

// Per field of a half-word (2 and 4 bits): the mask that keeps the field and
// the exponent of 1.0, and 1 + c 2^(p-23) for the field at p.
struct FieldConstants {
    u32x4 mask[16];
    f32x4 centre[16];
};

template <unsigned BITS>
constexpr FieldConstants make_field_constants() {
    constexpr std::uint32_t MASK = (1u << BITS) - 1, ONE = 0x3F800000u;
    FieldConstants fc{};
    for (unsigned u = 0; u < 16 / BITS; ++u) {
        const unsigned p = field_bit<BITS>(u / (8 / BITS), u % (8 / BITS));
        const std::uint32_t m = ONE | (MASK << p);
        const float c = std::bit_cast<float>(ONE | (MASK << (p - 1)));
        fc.mask[u] = u32x4{m, m, m, m};
        fc.centre[u] = f32x4{c, c, c, c};
    }
    return fc;
}

template <unsigned BITS>
constexpr FieldConstants kFieldConstants = make_field_constants<BITS>();

// Adds the coordinates of one NB-byte word of every row; w[v] holds the words
// of rows 4v .. 4v + 3, tab the row table from the word's first coordinate,
// acc[q * V + v] the sums of query q.
template <unsigned BITS, std::size_t V, std::size_t NQ, std::size_t NB>
[[gnu::always_inline]] inline void add_row_word(const u32x4* w, const RowQuad* tab, f32x4* acc) {
    constexpr unsigned CPB = 8 / BITS;
    constexpr std::size_t E = kRowEntries<BITS>;
    if constexpr (BITS == 1) {
        // Bytes reversed and the word doubled once per code, so that the sign
        // bit meets the codes in coordinate order.
        using u8x16 = std::uint8_t __attribute__((vector_size(16)));
        u32x4 x[V];
        for (std::size_t v = 0; v < V; ++v) {
            const u8x16 b = reinterpret_cast<u8x16>(w[v]);
            x[v] = reinterpret_cast<u32x4>(
                __builtin_shufflevector(b, b, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
        }
        unrolled<NB * 8>([&](auto tc) __attribute__((always_inline)) {
            constexpr std::size_t t = decltype(tc)::value;
            f32x4 lo[NQ], hi[NQ];
            for (std::size_t q = 0; q < NQ; ++q) {
                lo[q] = quad_at(tab, (t * NQ + q) * E);
                hi[q] = quad_at(tab, (t * NQ + q) * E + 1);
            }
            for (std::size_t v = 0; v < V; ++v) {
                const i32x4 set = reinterpret_cast<i32x4>(x[v]) < 0;
                for (std::size_t q = 0; q < NQ; ++q) acc[q * V + v] = acc[q * V + v] + (set ? hi[q] : lo[q]);
                x[v] = x[v] + x[v];
            }
        });
    } else {
        constexpr std::uint32_t ONE = 0x3F800000u;
        // The masks and centres of the fields, read as operands rather than
        // held in registers, which the sums need.
        const FieldConstants* fc = &kFieldConstants<BITS>;
        __asm__("" : "+r"(fc));
        unrolled<(NB + 1) / 2>([&](auto hc) __attribute__((always_inline)) {
            constexpr std::size_t h = decltype(hc)::value;
            // The half's fields under the exponent of 1.0, so that one mask
            // per code keeps a field and the exponent together.
            u32x4 hw[V];
            for (std::size_t v = 0; v < V; ++v) {
                hw[v] = ((h == 0 ? w[v] << 1 : w[v] >> 15) & kSplat<0x007FFFFFu>) | kSplat<ONE>;
                opaque(hw[v]);
            }
            unrolled<std::min<std::size_t>(2, NB - 2 * h) * CPB>([&](auto uc) __attribute__((always_inline)) {
                constexpr std::size_t u = decltype(uc)::value;
                f32x4 scaled[NQ];
                for (std::size_t q = 0; q < NQ; ++q) scaled[q] = quad_at(tab, (2 * h * CPB + u) * NQ + q);
                for (std::size_t v = 0; v < V; ++v) {
                    const f32x4 f = reinterpret_cast<f32x4>(hw[v] & fc->mask[u]) - fc->centre[u];
                    for (std::size_t q = 0; q < NQ; ++q) {
                        const f32x4 e = f * scaled[q];
                        acc[q * V + v] = acc[q * V + v] + e;
                    }
                }
            });
        });
    }
}

// The 4-byte words at offset j of rows rows[0 .. 4V), four words per row,
// one vector per group of four rows and word: w[k * V + v].
template <std::size_t V>
inline void load_row_words(const std::uint8_t* const* rows, std::size_t j, u32x4* w) {
    for (std::size_t v = 0; v < V; ++v) {
        u32x4 r[4];
        for (std::size_t i = 0; i < 4; ++i) std::memcpy(&r[i], rows[4 * v + i] + j, sizeof r[i]);
        const u32x4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        const u32x4 t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        const u32x4 t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        const u32x4 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        w[0 * V + v] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        w[1 * V + v] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        w[2 * V + v] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        w[3 * V + v] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
}

template <unsigned BITS, std::size_t V, std::size_t NQ, std::size_t NB>
[[gnu::always_inline]] inline void add_row_bytes(const std::uint8_t* const* rows, std::size_t j, const RowQuad* tab,
                                                 f32x4* acc) {
    u32x4 w[V];
    for (std::size_t v = 0; v < V; ++v) {
        w[v] = u32x4{load_bytes<NB>(rows[4 * v] + j), load_bytes<NB>(rows[4 * v + 1] + j),
                     load_bytes<NB>(rows[4 * v + 2] + j), load_bytes<NB>(rows[4 * v + 3] + j)};
    }
    add_row_word<BITS, V, NQ, NB>(w, tab, acc);
}

// Rows first .. first + g - 1 (g <= 4 V) against NQ queries; a lane past g
// repeats row g - 1 and is not offered.
template <unsigned BITS, std::size_t V, std::size_t NQ>
void scan_row_group(const std::uint8_t* first, std::size_t bpv, std::size_t g, const RowQuad* table, TopK* topks,
                    std::uint64_t v0, float scale) {
    constexpr std::size_t CPB = 8 / BITS;
    constexpr std::size_t BYTE_QUADS = CPB * NQ * kRowEntries<BITS>;
    const std::uint8_t* rows[4 * V];
    for (std::size_t r = 0; r < 4 * V; ++r) rows[r] = first + std::min(r, g - 1) * bpv;
    f32x4 acc[NQ * V] = {};
    std::size_t j = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; j + 16 <= bpv; j += 16) {
            u32x4 w[4 * V];
            load_row_words<V>(rows, j, w);
            for (std::size_t k = 0; k < 4; ++k) {
                add_row_word<BITS, V, NQ, 4>(w + k * V, table + (j + 4 * k) * BYTE_QUADS, acc);
            }
        }
    }
    for (; j + 4 <= bpv; j += 4) add_row_bytes<BITS, V, NQ, 4>(rows, j, table + j * BYTE_QUADS, acc);
    switch (bpv - j) {
        case 1: add_row_bytes<BITS, V, NQ, 1>(rows, j, table + j * BYTE_QUADS, acc); break;
        case 2: add_row_bytes<BITS, V, NQ, 2>(rows, j, table + j * BYTE_QUADS, acc); break;
        case 3: add_row_bytes<BITS, V, NQ, 3>(rows, j, table + j * BYTE_QUADS, acc); break;
        default: break;
    }
    for (std::size_t r = 0; r < g; ++r) {
        for (std::size_t q = 0; q < NQ; ++q) topks[q].maybe_insert(v0 + r, scale * acc[q * V + r / 4][r % 4]);
    }
}

static_assert(kRowVectors == 4, "the last group's dispatch lists every vector count");

template <unsigned BITS, std::size_t NQ>
void scan_rows(const std::uint8_t* codes, std::uint64_t n, std::size_t bpv, const RowQuad* table, TopK* topks,
               float scale) {
    constexpr std::size_t G = 4 * kRowVectors;
    std::uint64_t v0 = 0;
    for (; v0 + G <= n; v0 += G) {
        // One query reads each row once, so the next group's bytes are asked
        // for while this group is scored.
        if (v0 + 2 * G <= n) {
            const std::uint8_t* next = codes + (v0 + G) * bpv;
            for (std::size_t b = 0; b < G * bpv; b += 64) __builtin_prefetch(next + b);
        }
        scan_row_group<BITS, kRowVectors, NQ>(codes + v0 * bpv, bpv, G, table, topks, v0, scale);
    }
    const std::size_t g = static_cast<std::size_t>(n - v0);
    const std::uint8_t* rest = codes + v0 * bpv;
    switch ((g + 3) / 4) {
        case 0: return;
        case 1: return scan_row_group<BITS, 1, NQ>(rest, bpv, g, table, topks, v0, scale);
        case 2: return scan_row_group<BITS, 2, NQ>(rest, bpv, g, table, topks, v0, scale);
        case 3: return scan_row_group<BITS, 3, NQ>(rest, bpv, g, table, topks, v0, scale);
        default: return scan_row_group<BITS, 4, NQ>(rest, bpv, g, table, topks, v0, scale);
    }
}

template <unsigned BITS>
void scan_rows_of(std::size_t nq, const std::uint8_t* codes, std::uint64_t n, std::size_t bpv, const RowQuad* table,
                  TopK* topks, float scale) {
    switch (nq) {
        case 1: return scan_rows<BITS, 1>(codes, n, bpv, table, topks, scale);
        default: return scan_rows<BITS, 2>(codes, n, bpv, table, topks, scale);
    }
}

// ---------------------------------------------------------------------------
// Symmetric scans. The table sum is exact (see the header), so it is computed
// as D / 4, where D = sum over coordinates of (2q - m)(2c - m) is the integer
// dot product of the doubled centred codes, q and c being the codes of query
// and row at a coordinate and m = levels - 1.
//
// Bit planes, for 1 and 2 bits. A code field never crosses a byte, and bit k
// of a code (value 2^k) lies at a position p with p mod BITS = k, in the
// stored row as in a packed query. A 64-bit word read the same way from both
// therefore pairs their fields position by position, whatever the byte order
// of the machine. Then sum qc = sum over s of 2^s popcount(row & M_s), where
// M_s carries every query bit a moved to the row's bit k = s - a of the same
// field, and D = 4 sum qc - 2m sum q - 2m sum c + dim m^2. At 1 bit this is
// D = dim - 2 * (number of differing codes).

constexpr std::uint64_t plane_mask(unsigned bits, unsigned k) {
    std::uint64_t m = 0;
    for (unsigned p = k; p < 64; p += bits) m |= std::uint64_t{1} << p;
    return m;
}

template <unsigned BITS>
constexpr std::array<std::uint64_t, BITS> make_planes() {
    std::array<std::uint64_t, BITS> planes{};
    for (unsigned k = 0; k < BITS; ++k) planes[k] = plane_mask(BITS, k);
    return planes;
}

template <unsigned BITS>
constexpr std::array<std::uint64_t, BITS> kPlanes = make_planes<BITS>();

constexpr std::uint64_t shift_within_field(std::uint64_t x, int d) { return d >= 0 ? x << d : x >> -d; }

// Sum of the codes held by one word.
template <unsigned BITS>
std::int64_t code_sum(std::uint64_t w) {
    std::int64_t s = 0;
    for (unsigned k = 0; k < BITS; ++k) s += std::int64_t{std::popcount(w & kPlanes<BITS>[k])} << k;
    return s;
}

// Rows copied into whole words, the tail of the last word zero so that it
// pairs with the zero tail of the query's words and adds nothing.
std::size_t words_per_row(std::size_t bpv) { return (bpv + 7) / 8; }

void load_words(const std::uint8_t* row, std::size_t bpv, std::uint64_t* words) {
    words[words_per_row(bpv) - 1] = 0;
    std::memcpy(words, row, bpv);
}

// 1 bit: the score is a Hamming distance. Four stored rows are compared with
// each query at once (independent popcount chains); common row widths get a
// word count fixed at compile time so the inner loop unrolls completely.
template <std::size_t NW>
void scan_hamming_fixed(const std::uint8_t* codes, std::uint64_t n, std::size_t bpv, std::size_t nw,
                        const std::uint64_t* masks, std::span<TopK> topks, std::int64_t idim, float scale) {
    const std::size_t words = NW != 0 ? NW : nw;
    constexpr std::size_t R = 4;
    const std::size_t qn = topks.size();
    std::vector<std::uint64_t> rows(R * words);
    for (std::uint64_t v0 = 0; v0 < n; v0 += R) {
        const std::size_t g = static_cast<std::size_t>(std::min<std::uint64_t>(R, n - v0));
        for (std::size_t r = 0; r < R; ++r) {
            load_words(codes + (v0 + std::min(r, g - 1)) * bpv, bpv, rows.data() + r * words);
        }
        for (std::size_t q = 0; q < qn; ++q) {
            const std::uint64_t* mq = masks + q * words;
            std::int64_t diff[R] = {};
            for (std::size_t w = 0; w < words; ++w) {
                const std::uint64_t m = mq[w];
                for (std::size_t r = 0; r < R; ++r) diff[r] += std::popcount(rows[r * words + w] ^ m);
            }
            // Equal codes add 0.25 and differing ones -0.25: D = dim - 2 * differing.
            for (std::size_t r = 0; r < g; ++r) {
                topks[q].maybe_insert(v0 + r, scale * (static_cast<float>(idim - 2 * diff[r]) * 0.25f));
            }
        }
    }
}

void scan_hamming(const std::uint8_t* codes, std::uint64_t n, std::size_t bpv, std::size_t nw,
                  const std::uint64_t* masks, std::span<TopK> topks, std::int64_t idim, float scale) {
    switch (nw) {
        case 1: return scan_hamming_fixed<1>(codes, n, bpv, nw, masks, topks, idim, scale);
        case 2: return scan_hamming_fixed<2>(codes, n, bpv, nw, masks, topks, idim, scale);
        case 4: return scan_hamming_fixed<4>(codes, n, bpv, nw, masks, topks, idim, scale);
        case 6: return scan_hamming_fixed<6>(codes, n, bpv, nw, masks, topks, idim, scale);
        case 8: return scan_hamming_fixed<8>(codes, n, bpv, nw, masks, topks, idim, scale);
        case 12: return scan_hamming_fixed<12>(codes, n, bpv, nw, masks, topks, idim, scale);
        case 16: return scan_hamming_fixed<16>(codes, n, bpv, nw, masks, topks, idim, scale);
        default: return scan_hamming_fixed<0>(codes, n, bpv, nw, masks, topks, idim, scale);
    }
}

template <unsigned BITS>
void scan_symmetric_planes(const std::uint8_t* codes, std::uint64_t n, std::uint64_t dim,
                           std::span<const std::uint8_t> packed_queries, std::span<TopK> topks, float scale) {
    constexpr unsigned NS = 2 * BITS - 1;  // planes s = a + k of the products
    constexpr std::int64_t M = (1 << BITS) - 1;
    const std::size_t bpv = dim * BITS / 8;
    const std::size_t nw = words_per_row(bpv);
    const std::size_t qn = topks.size();
    const auto idim = static_cast<std::int64_t>(dim);

    // Per query: its masks, word-major, and the row-independent part of D.
    std::vector<std::uint64_t> masks(qn * nw * NS);
    std::vector<std::int64_t> qconst(qn);
    std::vector<std::uint64_t> qwords(nw);
    for (std::size_t q = 0; q < qn; ++q) {
        load_words(packed_queries.data() + q * bpv, bpv, qwords.data());
        std::int64_t qsum = 0;
        for (std::size_t w = 0; w < nw; ++w) {
            const std::uint64_t x = qwords[w];
            std::uint64_t* mw = masks.data() + (q * nw + w) * NS;
            if constexpr (BITS == 1) {
                mw[0] = x;
            } else {
                for (unsigned s = 0; s < NS; ++s) {
                    std::uint64_t ms = 0;
                    for (unsigned k = 0; k < BITS; ++k) {
                        const int a = static_cast<int>(s) - static_cast<int>(k);
                        if (a < 0 || a >= static_cast<int>(BITS)) continue;
                        ms |= shift_within_field(x & kPlanes<BITS>[static_cast<unsigned>(a)], static_cast<int>(k) - a);
                    }
                    mw[s] = ms;
                }
            }
            qsum += code_sum<BITS>(x);
        }
        qconst[q] = idim * M * M - 2 * M * qsum;
    }

    if constexpr (BITS == 1) {
        scan_hamming(codes, n, bpv, nw, masks.data(), topks, idim, scale);
        return;
    }
    std::vector<std::uint64_t> row(nw);
    for (std::uint64_t v = 0; v < n; ++v) {
        load_words(codes + v * bpv, bpv, row.data());
        {
            std::int64_t csum = 0;
            for (std::size_t w = 0; w < nw; ++w) csum += code_sum<BITS>(row[w]);
            const std::int64_t rconst = -2 * M * csum;
            for (std::size_t q = 0; q < qn; ++q) {
                const std::uint64_t* mq = masks.data() + q * nw * NS;
                std::int64_t dot = 0;
                for (std::size_t w = 0; w < nw; ++w) {
                    const std::uint64_t x = row[w];
                    const std::uint64_t* mw = mq + w * NS;
                    for (unsigned s = 0; s < NS; ++s) dot += std::int64_t{std::popcount(x & mw[s])} << s;
                }
                const std::int64_t d = 4 * dot + qconst[q] + rconst;
                topks[q].maybe_insert(v, scale * (static_cast<float>(d) * 0.25f));
            }
        }
    }
}

// 4 bits: bit planes would need seven popcounts per word. The doubled
// centred codes 2c - 15 fit 16-bit integers instead, so D is one widening
// multiply-add per coordinate, which the compiler vectorises; a stored row is
// unpacked once for all queries of the block.
void unpack_doubled_centred4(const std::uint8_t* row, std::size_t bpv, std::int16_t* out) {
    for (std::size_t j = 0; j < bpv; ++j) {
        out[2 * j] = static_cast<std::int16_t>(2 * (row[j] >> 4) - 15);
        out[2 * j + 1] = static_cast<std::int16_t>(2 * (row[j] & 15) - 15);
    }
}

void scan_symmetric_int16(const std::uint8_t* codes, std::uint64_t n, std::uint64_t dim,
                          std::span<const std::uint8_t> packed_queries, std::span<TopK> topks, float scale) {
    const std::size_t bpv = dim / 2;
    const std::size_t qn = topks.size();
    std::vector<std::int16_t> qd(qn * dim);
    for (std::size_t q = 0; q < qn; ++q) {
        unpack_doubled_centred4(packed_queries.data() + q * bpv, bpv, qd.data() + q * dim);
    }
    std::vector<std::int16_t> rd(dim);
    for (std::uint64_t v = 0; v < n; ++v) {
        unpack_doubled_centred4(codes + v * bpv, bpv, rd.data());
        offer_int16_dots(qd, rd, v, topks, scale);
    }
}

}  // namespace

void offer_int16_dots(std::span<const std::int16_t> queries, std::span<const std::int16_t> row, std::uint64_t v,
                      std::span<TopK> topks, float scale) {
    const std::size_t dim = row.size();
    const std::size_t qn = topks.size();
    check_extents(queries.size(), qn * dim);
    const std::int16_t* c = row.data();
    const auto offer = [&](std::size_t q, std::int32_t d) {
        topks[q].maybe_insert(v, scale * (static_cast<float>(d) * 0.25f));
    };
    std::size_t q = 0;
    // Four queries per pass: one load of the row serves four products.
    for (; q + 4 <= qn; q += 4) {
        const std::int16_t* a0 = queries.data() + q * dim;
        const std::int16_t *a1 = a0 + dim, *a2 = a1 + dim, *a3 = a2 + dim;
        std::int32_t d0 = 0, d1 = 0, d2 = 0, d3 = 0;
        for (std::size_t i = 0; i < dim; ++i) {
            const std::int32_t ci = c[i];
            d0 += std::int32_t{a0[i]} * ci;
            d1 += std::int32_t{a1[i]} * ci;
            d2 += std::int32_t{a2[i]} * ci;
            d3 += std::int32_t{a3[i]} * ci;
        }
        offer(q, d0);
        offer(q + 1, d1);
        offer(q + 2, d2);
        offer(q + 3, d3);
    }
    for (; q < qn; ++q) {
        const std::int16_t* a = queries.data() + q * dim;
        std::int32_t d = 0;
        for (std::size_t i = 0; i < dim; ++i) d += std::int32_t{a[i]} * std::int32_t{c[i]};
        offer(q, d);
    }
}

void scan_b1_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                     std::span<const float> lut, TopK& topk, float scale) {
    checked_scan(codes, n, dim, 1, lut, std::span(&topk, 1), scale);
}

void scan_b2_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                     std::span<const float> lut, TopK& topk, float scale) {
    checked_scan(codes, n, dim, 2, lut, std::span(&topk, 1), scale);
}

void scan_b4_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                     std::span<const float> lut, TopK& topk, float scale) {
    checked_scan(codes, n, dim, 4, lut, std::span(&topk, 1), scale);
}

void scan_via_lut_scalar_with_lut(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                                  std::uint8_t bits, std::uint64_t levels, std::span<const float> query,
                                  TopK& topk, std::vector<float>& lut, float scale) {
    assert_eq(query.size(), dim, "query length must equal dim");
    check_bits(bits);
    assert_eq(levels, std::uint64_t{1} << bits, "levels must be 1 << bits");
    const std::span<const float> one[1] = {query};
    build_asymmetric_lanes(one, dim, bits, lut);
    checked_scan(codes, n, dim, bits, lut, std::span(&topk, 1), scale);
}

void scan_listed_asymmetric(std::span<const std::uint8_t> codes, std::uint64_t dim, std::uint8_t bits,
                            std::span<const std::uint32_t> ids, std::span<const float> query, TopK& topk,
                            float scale) {
    assert_eq(query.size(), dim, "query length must equal dim");
    check_bits(bits);
    if (ids.empty()) return;
    const std::uint64_t bpv = rank::packed_bytes_per_vec(dim, bits);
    check_extents(codes.size(), (std::uint64_t{*std::max_element(ids.begin(), ids.end())} + 1) * bpv);
    switch (bits) {
        case 1: return scan_listed<1>(codes.data(), bpv, ids, query.data(), topk, scale);
        case 2: return scan_listed<2>(codes.data(), bpv, ids, query.data(), topk, scale);
        default: return scan_listed<4>(codes.data(), bpv, ids, query.data(), topk, scale);
    }
}

void build_asymmetric_lanes(std::span<const std::span<const float>> queries, std::uint64_t dim,
                            std::uint8_t bits, std::vector<float>& lut) {
    check_bits(bits);
    const std::size_t lanes = queries.size();
    const std::size_t levels = std::size_t{1} << bits;
    for (const auto& q : queries) assert_eq(q.size(), dim, "query length must equal dim");
    lut.resize(dim * levels * lanes);
    const float c = (static_cast<float>(levels) - 1.0f) * 0.5f;
    float centre[16];
    for (std::size_t b = 0; b < levels; ++b) centre[b] = static_cast<float>(b) - c;
    float* e = lut.data();
    for (std::size_t i = 0; i < dim; ++i) {
        for (std::size_t b = 0; b < levels; ++b) {
            for (std::size_t q = 0; q < lanes; ++q) *e++ = queries[q][i] * centre[b];
        }
    }
}

void scan_lanes_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim, std::uint8_t bits,
                        std::span<const float> lut, std::span<TopK> topks, float scale) {
    checked_scan(codes, n, dim, bits, lut, topks, scale);
}

void build_row_table(std::span<const std::span<const float>> queries, std::uint64_t dim, std::uint8_t bits,
                     std::vector<RowQuad>& table) {
    check_bits(bits);
    const std::size_t nq = queries.size();
    for (const auto& q : queries) assert_eq(q.size(), dim, "query length must equal dim");
    const unsigned cpb = 8u / bits;
    const std::size_t entries = bits == 1 ? 2 : 1;
    table.resize(dim * nq * entries);
    const float c = (static_cast<float>(1u << bits) - 1.0f) * 0.5f;
    RowQuad* e = table.data();
    const auto put = [&](float x) { *e++ = RowQuad{{x, x, x, x}}; };
    for (std::size_t i = 0; i < dim; ++i) {
        const std::size_t b = (i / cpb) % 4;
        const unsigned t = static_cast<unsigned>(i % cpb);
        const unsigned p = bits == 2 ? field_bit<2>(b, t) : field_bit<4>(b, t);
        for (const auto& q : queries) {
            const float x = q[i];
            // Scaled by at most 2^22, such a value stays finite and exact.
            if (!(std::fabs(x) <= 0x1p100f)) fail("row scans take query values of magnitude at most 2^100");
            if (bits == 1) {
                put(x * (0.0f - c));
                put(x * (1.0f - c));
            } else {
                put(x * static_cast<float>(1u << (23 - p)));
            }
        }
    }
}

void scan_rows_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim, std::uint8_t bits,
                       std::span<const RowQuad> table, std::span<TopK> topks, float scale) {
    if (n == 0) return;
    check_bits(bits);
    const std::size_t nq = topks.size();
    if (nq != 1 && nq != kMaxRowQueries) fail(format("row scans take 1 or {} queries, not {}", kMaxRowQueries, nq));
    const std::uint64_t bpv = rank::packed_bytes_per_vec(dim, bits);
    check_extents(codes.size(), n * bpv);
    check_extents(table.size(), dim * nq * (bits == 1 ? 2 : 1));
    switch (bits) {
        case 1: return scan_rows_of<1>(nq, codes.data(), n, bpv, table.data(), topks.data(), scale);
        case 2: return scan_rows_of<2>(nq, codes.data(), n, bpv, table.data(), topks.data(), scale);
        default: return scan_rows_of<4>(nq, codes.data(), n, bpv, table.data(), topks.data(), scale);
    }
}

void scan_symmetric_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                            std::uint8_t bits, std::span<const std::uint8_t> packed_queries, std::span<TopK> topks,
                            float scale) {
    if (n == 0 || topks.empty()) return;
    check_bits(bits);
    const std::uint64_t bpv = rank::packed_bytes_per_vec(dim, bits);
    check_extents(codes.size(), n * bpv);
    check_extents(packed_queries.size(), topks.size() * bpv);
    if (bpv == 0) fail("scan kernels need rows of at least one byte");
    switch (bits) {
        case 1: return scan_symmetric_planes<1>(codes.data(), n, dim, packed_queries, topks, scale);
        case 2: return scan_symmetric_planes<2>(codes.data(), n, dim, packed_queries, topks, scale);
        default: return scan_symmetric_int16(codes.data(), n, dim, packed_queries, topks, scale);
    }
}

}  // namespace quibre::quant_kernels
