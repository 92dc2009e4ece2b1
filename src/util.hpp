// What the index kinds share: limits, the bounded top-k collector, L2
// normalisation, and the checks every engine entry point repeats.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace quibre {

inline constexpr std::uint64_t MAX_DIM = 65535;
inline constexpr std::uint64_t MAX_SIGN_BITMAP_DIM = 16777216;
inline constexpr std::uint64_t MAX_VECTORS = 67108864;
inline constexpr std::uint64_t MAX_PAYLOAD = 137438953472ULL;

// Results of a k-search: nq x k_eff scores and ids, row-major by query.
struct SearchResult {
    std::vector<float> scores;
    std::vector<std::int64_t> ids;
    std::uint64_t nq = 0;
    std::uint64_t k_eff = 0;
};

// Bounded top-k collector: k flat slots, not a heap. Entries are ordered by
// score descending (IEEE total order), then key ascending. The worst retained
// entry is cached so that a rejected offer costs one comparison.
class TopK {
public:
    struct Entry {
        std::int64_t id;
        std::int64_t key;
        float score;
        std::uint64_t slot;
    };

    explicit TopK(std::uint64_t k);

    // Installs a table mapping an offered id (an index into it) to its tie key.
    void set_key_table(std::vector<std::int64_t> table);
    // Empties the collector for reuse with the same k and key table.
    void reset();

    // Offers one entry. A full collector drops a score below its worst one
    // here, inline: on a long scan that is nearly every offer, and it costs
    // one comparison.
    void maybe_insert(std::uint64_t doc_id, float score) {
        if (len_ == k_ && score + bias_ < worst_score_) return;
        insert(doc_id, score);
    }

    void finalize_into_with_scratch(std::vector<Entry>& scratch, std::span<float> out_scores,
                                    std::span<std::int64_t> out_ids) const;

    std::uint64_t k() const noexcept { return k_; }
    std::uint64_t len() const noexcept { return len_; }
    // Every offer scoring below this is dropped: negative infinity until the
    // collector is full, then the score of the worst retained entry.
    float admission_score() const noexcept {
        return len_ < k_ ? -std::numeric_limits<float>::infinity() : worst_score_;
    }

private:
    void insert(std::uint64_t doc_id, float score);
    void rescan();

    std::vector<float> scores_;
    std::vector<std::int64_t> ids_;
    std::vector<std::int64_t> keys_;
    std::optional<std::vector<std::int64_t>> key_table_;
    std::uint64_t k_;
    std::uint64_t len_ = 0;
    std::uint64_t worst_slot_ = 0;
    std::int64_t worst_key_ = std::numeric_limits<std::int64_t>::max();
    float bias_ = 0.0f;
    float worst_score_ = std::numeric_limits<float>::infinity();
};

// The IEEE total order of two floats as a signed integer key.
inline std::int32_t total_order_key(float f) noexcept {
    std::int32_t b = std::bit_cast<std::int32_t>(f);
    return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

namespace util {

std::vector<float> l2_normalise(std::span<const float> v);

void check_finite(std::span<const float> v);

std::uint64_t check_capacity(std::uint64_t n_vectors, std::uint64_t adding, std::uint64_t elems_per_vec);

std::uint64_t search_result_len(std::uint64_t nq, std::uint64_t k);

// The checks every whole-index k-search starts with (whole rows, finite
// values) and its result buffers: nq x k_eff scores and ids (ids -1), empty
// when k_eff = min(k, n_vectors) is 0.
SearchResult prepare_search(std::span<const float> queries, std::uint64_t dim, std::uint64_t n_vectors,
                            std::uint64_t k);

std::uint32_t popcount_and(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);
std::uint32_t popcount_xor(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

}  // namespace util
}  // namespace quibre
