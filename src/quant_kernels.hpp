// Scan kernels of the quantised rank index: packed bucket-code rows scored
// through per-query lookup tables, and the exact symmetric scan.
//
// Row layout: dim / codes_per_byte bytes per row, the first code of a byte in
// its most significant bits. A lookup table holds dim x levels floats, the
// entry of coordinate i and code b at i * levels + b; a row's sum is the
// sequential float sum of its entries in coordinate order, starting at +0.0,
// and its score is scale * sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util.hpp"

namespace quibre::quant_kernels {

// Score the first n rows of codes against a ready lut; row v is offered to
// topk as (v, scale * sum), rows in id order.
void scan_b1_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                     std::span<const float> lut, TopK& topk, float scale);
void scan_b2_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                     std::span<const float> lut, TopK& topk, float scale);
void scan_b4_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                     std::span<const float> lut, TopK& topk, float scale);

// Builds the asymmetric table of query into lut (resized, every entry
// overwritten: lut[i * levels + b] = query[i] * (b - (levels - 1) / 2)), then
// runs the scan kernel of bits over the first n rows of codes.
void scan_via_lut_scalar_with_lut(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                                  std::uint8_t bits, std::uint64_t levels, std::span<const float> query,
                                  TopK& topk, std::vector<float>& lut, float scale);

// The asymmetric scores of the rows listed in ids, read in place from codes
// (rows of dim codes; every id below the row count), offered to topk as
// (ids[s], scale * sum) in list order. Each table entry
// query[i] * (code - (levels - 1) / 2) is formed as it is added, the very
// product the table would hold, so the scores are bit for bit those of the
// table scan: for a short list, building the table costs more than the scan.
void scan_listed_asymmetric(std::span<const std::uint8_t> codes, std::uint64_t dim, std::uint8_t bits,
                            std::span<const std::uint32_t> ids, std::span<const float> query, TopK& topk,
                            float scale);

// ---------------------------------------------------------------------------
// Several queries per pass over the stored rows. The queries' tables are
// interleaved, so that one code of one row selects a contiguous run of lanes:
// the entry of coordinate i, code b and lane q lies at (i * levels + b) * lanes
// + q. Each lane's sum runs in exactly the order of the single-table kernels,
// so its scores are bit for bit those of a scan with that query alone.

// Lane counts the interleaved kernels support: 1, 4 or kMaxLanes.
inline constexpr std::size_t kMaxLanes = 8;

// The interleaved asymmetric table of queries (each dim floats), into lut.
void build_asymmetric_lanes(std::span<const std::span<const float>> queries, std::uint64_t dim,
                            std::uint8_t bits, std::vector<float>& lut);

// Scans the first n rows of codes once for all lanes; lane q offers its
// scores to topks[q]. lanes = topks.size().
void scan_lanes_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim, std::uint8_t bits,
                        std::span<const float> lut, std::span<TopK> topks, float scale);

// ---------------------------------------------------------------------------
// One query, or two, against many rows at once: four rows to a vector, each
// row's sum still running through its coordinates in order from +0.0, its
// entries bit for bit those of the query's table. With few queries the lanes
// of the interleaved kernels above stand mostly empty; here they are rows.

// Query counts the row scan supports: 1 or kMaxRowQueries.
inline constexpr std::size_t kMaxRowQueries = 2;

// Four equal floats, one per row of a vector.
struct alignas(16) RowQuad {
    float lanes[4];
};

// The row scan's table of queries (each dim floats, every value at most 2^100
// in magnitude, as a normalised query is), into table: per coordinate and
// query, the query value scaled to the bit field of its code or, at 1 bit,
// its two table entries.
void build_row_table(std::span<const std::span<const float>> queries, std::uint64_t dim, std::uint8_t bits,
                     std::vector<RowQuad>& table);

// Scans the first n rows of codes once for the table's queries; query q
// offers its scores to topks[q]. topks.size() is the table's query count.
void scan_rows_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim, std::uint8_t bits,
                       std::span<const RowQuad> table, std::span<TopK> topks, float scale);

// Symmetric scores. Every symmetric table entry is a product of two
// half-integers and every partial sum a multiple of 0.25 below 2^22, so the
// table sum is exact in any order; it is computed here in integers (popcounts
// of the packed words at 1 and 2 bits, 16-bit multiply-adds at 4 bits) and
// gives bit for bit the scores of the table scan. packed_queries holds
// topks.size() packed query rows of the stored layout.
void scan_symmetric_to_topk(std::span<const std::uint8_t> codes, std::uint64_t n, std::uint64_t dim,
                            std::uint8_t bits, std::span<const std::uint8_t> packed_queries, std::span<TopK> topks,
                            float scale);

// Exact integer scores of one row against a block of queries: for each q,
// topks[q] is offered (v, scale * (D / 4)) with D the dot product of row and
// query q, all dim = row.size() values small 16-bit integers (the doubled
// centred codes), so that D is exact in 32 bits. queries holds topks.size()
// rows of dim values.
void offer_int16_dots(std::span<const std::int16_t> queries, std::span<const std::int16_t> row, std::uint64_t v,
                      std::span<TopK> topks, float scale);

}  // namespace quibre::quant_kernels
