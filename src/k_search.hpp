// Whole-index k-searches as worker-pool items: blocks of queries, each
// scanned over the stored rows, and, when a batch has too few blocks to
// occupy the threads, each block over ranges of the rows as separate items.
//
// A collector keeps the best k by score and then ascending id, a strict
// order, so the best k of a block's rows are exactly the best k of the best
// k of each range: a split changes which thread scores a row, never a result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pool.hpp"
#include "util.hpp"

namespace quibre::k_search {

struct QueryBlock {
    std::size_t q0;
    std::size_t qn;
};

// Blocks of at most max_block of nq queries, each starting on a multiple of
// align queries (only the batch's last block may be shorter): as many as
// there are threads when nq is small, else of max_block queries.
std::vector<QueryBlock> query_blocks(std::size_t nq, std::size_t max_block, std::size_t align, std::size_t threads);

struct Plan {
    std::vector<QueryBlock> blocks;
    std::size_t ranges;        // row ranges per query block, 1 for no split
    std::uint64_t range_rows;  // rows per range, the last range fewer
};

// The items of a search. When query blocks alone keep the threads busy,
// those blocks over all rows. Otherwise the fullest blocks (a stored row is
// then read once for the most queries), each cut into row ranges, enough of
// them that the items keep the threads busy, none shorter than a pool item's
// worth of row bytes or than many times k_eff (so that merging stays small
// against scanning).
Plan plan(std::size_t nq, std::size_t max_block, std::size_t align, std::uint64_t n_rows, std::uint64_t row_bytes,
          std::uint64_t k_eff, std::size_t threads);

// Runs scan(q0, qn, r0, rn, tops) for every query block (at most max_block
// queries, starting on multiples of align) and row range of n_rows rows of
// row_bytes bytes:
// scan offers stored rows r0 .. r0 + rn - 1, as ids 0 .. rn - 1, to tops[j]
// for query q0 + j (j < qn); tops holds qn + spare_tops collectors of
// out.k_eff slots, the spare ones for a kernel's unused lanes. The best
// out.k_eff of each query land in its row of out.
template <class Scan>
void run(std::size_t max_block, std::size_t align, std::uint64_t n_rows, std::uint64_t row_bytes,
         std::size_t spare_tops, SearchResult& out, Scan&& scan) {
    const std::uint64_t k_eff = out.k_eff;
    auto make_tops = [&](std::size_t qn) {
        std::vector<TopK> tops;
        tops.reserve(qn + spare_tops);
        for (std::size_t j = 0; j < qn + spare_tops; ++j) tops.emplace_back(k_eff);
        return tops;
    };
    auto finish = [&](std::size_t q, const TopK& top, std::vector<TopK::Entry>& scratch) {
        top.finalize_into_with_scratch(scratch, std::span(out.scores).subspan(q * k_eff, k_eff),
                                       std::span(out.ids).subspan(q * k_eff, k_eff));
    };
    const Plan split = plan(out.nq, max_block, align, n_rows, row_bytes, k_eff, pool::num_threads());
    const std::vector<QueryBlock>& blocks = split.blocks;
    if (split.ranges == 1) {
        pool::for_each(blocks.size(), [&](std::size_t b) {
            const QueryBlock blk = blocks[b];
            std::vector<TopK> tops = make_tops(blk.qn);
            scan(blk.q0, blk.qn, std::uint64_t{0}, n_rows, tops);
            std::vector<TopK::Entry> scratch;
            for (std::size_t j = 0; j < blk.qn; ++j) finish(blk.q0 + j, tops[j], scratch);
        });
        return;
    }
    std::vector<std::vector<TopK>> parts(blocks.size() * split.ranges);
    pool::for_each(parts.size(), [&](std::size_t item) {
        const QueryBlock blk = blocks[item / split.ranges];
        const std::uint64_t r0 = (item % split.ranges) * split.range_rows;
        if (r0 >= n_rows) return;
        parts[item] = make_tops(blk.qn);
        scan(blk.q0, blk.qn, r0, std::min(split.range_rows, n_rows - r0), parts[item]);
    });
    pool::for_each(blocks.size(), [&](std::size_t b) {
        const QueryBlock blk = blocks[b];
        std::vector<TopK::Entry> scratch;
        TopK merged(k_eff);
        for (std::size_t j = 0; j < blk.qn; ++j) {
            merged.reset();
            for (std::size_t r = 0; r < split.ranges; ++r) {
                const std::vector<TopK>& part = parts[b * split.ranges + r];
                if (!part.empty()) part[j].offer_all_into(merged, r * split.range_rows);
            }
            finish(blk.q0 + j, merged, scratch);
        }
    });
}

}  // namespace quibre::k_search
