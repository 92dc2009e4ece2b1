#include "k_search.hpp"

namespace quibre::k_search {

namespace {

// A range below this many row bytes costs the pool more than it spreads.
constexpr std::uint64_t kMinRangeBytes = std::uint64_t{256} << 10;
constexpr std::uint64_t kMinRangeRows = 64;
// Each range keeps k_eff candidates per query for the merge. A merge offer
// costs O(log k) in a large collector, so a range of 4 k_eff rows keeps the
// merge well below the scan (one query, k = 5000, 100k x 384 rows at 4
// threads: 13.9 ms with ranges of 16 k_eff rows, 4.9 ms with 4 k_eff).
constexpr std::uint64_t kRowsPerKept = 4;
// Range lengths are rounded up to a multiple of this many rows, which most
// kernels' row groups divide.
constexpr std::uint64_t kRangeAlign = 64;
// Equal items keep the threads this busy or better, if the rows allow.
constexpr double kTargetUse = 0.9;

// The share of thread time busy when `items` equal items run on `threads`.
double use_of(std::size_t items, std::size_t threads) {
    const std::size_t rounds = (items + threads - 1) / threads;
    return static_cast<double>(items) / static_cast<double>(rounds * threads);
}

}  // namespace

std::vector<QueryBlock> query_blocks(std::size_t nq, std::size_t max_block, std::size_t align, std::size_t threads) {
    std::vector<QueryBlock> blocks;
    if (nq == 0) return blocks;
    align = std::max<std::size_t>(1, align);
    const std::size_t units = (nq + align - 1) / align;
    const std::size_t max_units = std::max<std::size_t>(1, max_block / align);
    threads = std::max<std::size_t>(1, threads);
    const std::size_t block = std::clamp<std::size_t>((units + threads - 1) / threads, 1, max_units);
    for (std::size_t u = 0; u < units; u += block) {
        const std::size_t q0 = u * align;
        blocks.push_back({q0, std::min(nq, (u + block) * align) - q0});
    }
    return blocks;
}

Plan plan(std::size_t nq, std::size_t max_block, std::size_t align, std::uint64_t n_rows, std::uint64_t row_bytes,
          std::uint64_t k_eff, std::size_t threads) {
    Plan p{query_blocks(nq, max_block, align, threads), 1, n_rows};
    if (threads <= 1 || p.blocks.empty() || use_of(p.blocks.size(), threads) >= kTargetUse) return p;
    const std::uint64_t min_rows = std::max({kMinRangeRows, kMinRangeBytes / std::max<std::uint64_t>(1, row_bytes),
                                             kRowsPerKept * k_eff});
    const std::uint64_t fit = n_rows / min_rows;
    if (fit < 2) return p;
    // The fullest blocks: as few as max_block allows.
    std::vector<QueryBlock> full;
    align = std::max<std::size_t>(1, align);
    const std::size_t step = std::max<std::size_t>(1, max_block / align) * align;
    for (std::size_t q0 = 0; q0 < nq; q0 += step) full.push_back({q0, std::min(step, nq - q0)});
    const std::size_t most = std::min<std::uint64_t>(fit, (4 * threads + full.size() - 1) / full.size());
    std::size_t best = 1;
    for (std::size_t r = 2; r <= most && use_of(full.size() * best, threads) < kTargetUse; ++r) {
        if (use_of(full.size() * r, threads) > use_of(full.size() * best, threads) + 1e-9) best = r;
    }
    if (use_of(full.size() * best, threads) <= use_of(p.blocks.size(), threads)) return p;
    std::uint64_t rows = (n_rows + best - 1) / best;
    rows = (rows + kRangeAlign - 1) / kRangeAlign * kRangeAlign;
    p.blocks = std::move(full);
    p.ranges = static_cast<std::size_t>((n_rows + rows - 1) / rows);
    p.range_rows = rows;
    return p;
}

}  // namespace quibre::k_search
