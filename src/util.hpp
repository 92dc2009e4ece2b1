// What the index kinds share: limits, the bounded top-k collector, L2
// normalisation, and the checks every engine entry point repeats.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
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
//
// The worst entry is the lowest score, among those the largest key, among
// those the lowest slot. Below TREE_MIN_SLOTS slots an accepted offer finds
// the next worst by rescanning all slots; from there on, where the rescan
// would make a large-k search cost n x k, a tournament tree over groups of
// slots finds the same entry in O(log k) steps.
class TopK {
public:
    // Chosen by measurement: at this many slots an accepted offer costs the
    // same either way (about 55 ns); at 8 the rescan is faster, at 16 it is
    // already a third slower, at 5,000 a hundred times.
    static constexpr std::uint64_t TREE_MIN_SLOTS = 12;
    static constexpr std::uint64_t TREE_GROUP = 16;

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

    // Offers every retained entry to dst with its id plus id_offset: the
    // merge of a search whose row ranges were collected with ids from 0.
    // Neither collector may have a key table.
    void offer_all_into(TopK& dst, std::uint64_t id_offset) const;

    std::uint64_t k() const noexcept { return k_; }
    std::uint64_t len() const noexcept { return len_; }
    // Every offer scoring below this is dropped: negative infinity until the
    // collector is full, then the score of the worst retained entry.
    float admission_score() const noexcept {
        return len_ < k_ ? -std::numeric_limits<float>::infinity() : worst_score_;
    }

private:
    void insert(std::uint64_t doc_id, float score);
    // Set the cached worst entry: once the last free slot is filled, and
    // after each overwrite of the worst slot.
    void find_worst_when_full();
    void find_worst_after_overwrite();
    void rescan();
    void build_tree();
    void replay_tree(std::uint64_t slot);
    void take_tree_root();
    void sort_into(std::span<float> out_scores, std::span<std::int64_t> out_ids) const;
    // A slot's entry as one number, larger for the worse of two slots: the
    // lower score, then the larger key, then the lower slot. Distinct slots
    // never tie, so the largest is exactly the entry a rescan picks (for
    // scores that are not NaN, which no caller offers).
    __extension__ typedef unsigned __int128 Badness;
    Badness badness(std::uint64_t slot) const noexcept;
    Badness group_badness(std::uint64_t group) const noexcept;

    std::vector<float> scores_;
    std::vector<std::int64_t> ids_;
    std::vector<std::int64_t> keys_;
    std::optional<std::vector<std::int64_t>> key_table_;
    // Tournament tree over groups of TREE_GROUP adjacent slots, empty below
    // TREE_MIN_SLOTS (and for a count of slots beyond 32-bit indices, which
    // no index can reach). With g groups (rounded up to a power of two, the
    // leaves past the last group zero), node g + i holds the largest badness
    // of group i and node j < g the larger of nodes 2j and 2j + 1.
    // Groups keep the tree small enough to stay in cache beside the
    // collectors of a whole query block; a group is rescanned from slot
    // lines that the overwrite has just brought in.
    std::vector<Badness> tree_;
    std::uint64_t groups_ = 0;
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

// Memory for the stored rows of an index. Large blocks start ROW_PAGE_OFFSET
// bytes into a page, and the largest ask for transparent huge pages. A
// refusal throws std::bad_alloc. release must get the same size as the
// allocation it frees.
//
// The kernel copies between the page cache and user memory at under half
// speed when the destination sits 1 to 31 bytes ahead of the source within
// a page (1.1 GB/s against 2.7 GB/s measured on x86-64). Index files put a
// header of 13 to 17 bytes before the rows, so rows that started on a page
// would be written exactly that way. From 64 bytes into a page, a write's
// destination lies 47 to 51 bytes behind its source and a load's 47 to 51
// bytes ahead, clear of the slow band both ways; rows stay on a cache line.
inline constexpr std::size_t ROW_PAGE_OFFSET = 64;
void* allocate_rows(std::size_t bytes);
void release_rows(void* p, std::size_t bytes) noexcept;

// Allocates through allocate_rows and default-initialises: growing a buffer
// with resize(n) leaves the new elements unset, since every stored row is
// written in full before it is read. resize(n, value) still fills.
template <class T>
struct RowAllocator {
    using value_type = T;

    RowAllocator() = default;
    template <class U>
    RowAllocator(const RowAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_rows(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { release_rows(p, n * sizeof(T)); }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const RowAllocator&, const RowAllocator&) noexcept { return true; }
};

// The stored rows of an index kind.
template <class T>
using Buffer = std::vector<T, RowAllocator<T>>;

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
