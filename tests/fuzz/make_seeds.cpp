// Writes the seed corpora of the file-reader fuzz targets:
//   make_seeds DIR  ->  DIR/rank, DIR/rankquant, DIR/bitmap, DIR/sign_bitmap
// Each holds valid files made by the engine's own writers (empty, small and
// larger than the read buffer, with current and legacy magic) and damaged
// copies of them: every header field cut short, wrong magic and version,
// out-of-range and mismatched header fields, short and overlong payloads and
// payloads that break the kind's content rule. Nothing is stored in the
// repository; the seeds are made afresh for every run.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bitmap.hpp"
#include "quant.hpp"
#include "rank.hpp"
#include "rank_io.hpp"
#include "sign_bitmap.hpp"

using namespace quibre;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes read_all(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) std::exit(2);
    std::uint8_t buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

void write_all(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        std::exit(2);
    }
}

std::vector<float> random_rows(std::uint64_t rows, std::uint64_t dim, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    std::vector<float> v(rows * dim);
    for (float& x : v) x = normal(gen);
    return v;
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

// Where a kind keeps its header fields.
struct Layout {
    const char* name;
    const char* legacy_magic;
    const char* other_magic;  // a different kind's magic
    std::size_t header;
    std::size_t dim_at;
    std::size_t n_at;
};

class Corpus {
public:
    Corpus(const std::string& dir, Layout layout) : dir_(dir + "/" + layout.name), layout_(layout) {
        ::mkdir(dir_.c_str(), 0777);
    }

    void add(const Bytes& b) { write_all(dir_ + "/seed-" + std::to_string(count_++), b); }

    // A valid file and the damaged variants every kind shares.
    void add_with_damage(const Bytes& valid) {
        const Layout& l = layout_;
        add(valid);
        Bytes legacy = valid;
        std::copy(l.legacy_magic, l.legacy_magic + 4, legacy.begin());
        add(legacy);
        // Cut short inside and at the end of every header field, and one byte
        // into the payload's end.
        for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{5}, l.dim_at + 2,
                                l.header - 1, l.header}) {
            if (cut < valid.size()) add(Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut)));
        }
        if (valid.size() > l.header) {
            add(Bytes(valid.begin(), valid.end() - 1));
            add(Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(l.header + (valid.size() - l.header) / 2)));
        }
        Bytes longer = valid;
        longer.push_back(0);
        add(longer);
        edit(valid, [&](Bytes& b) { std::copy(l.other_magic, l.other_magic + 4, b.begin()); });
        edit(valid, [](Bytes& b) { b[0] ^= 0x20; });
        edit(valid, [](Bytes& b) { b[4] = 0; });
        edit(valid, [](Bytes& b) { b[4] = 2; });
        const std::uint32_t dim = get_u32(valid, l.dim_at);
        const std::uint32_t n = get_u32(valid, l.n_at);
        for (std::uint32_t d : {0u, 1u, 2u, 63u, 64u, dim - 1, dim + 1, dim * 2, 65535u, 65536u, 16777216u,
                                16777217u, 0xffffffffu}) {
            edit(valid, [&](Bytes& b) { put_u32(b, l.dim_at, d); });
        }
        for (std::uint32_t v : {0u, n + 1, n ? n - 1 : 1u, 67108864u, 67108865u, 0xffffffffu}) {
            edit(valid, [&](Bytes& b) { put_u32(b, l.n_at, v); });
        }
        // A few flipped payload bytes, at both ends and in the middle.
        if (valid.size() > l.header) {
            for (std::size_t at : {l.header, l.header + (valid.size() - l.header) / 2, valid.size() - 1}) {
                edit(valid, [&](Bytes& b) { b[at] ^= 0x01; });
                edit(valid, [&](Bytes& b) { b[at] ^= 0x80; });
            }
        }
    }

    void edit(const Bytes& from, const std::function<void(Bytes&)>& f) {
        Bytes b = from;
        f(b);
        add(b);
    }

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    Layout layout_;
    int count_ = 0;
};

// Writes the index with the engine's writer and returns the file's bytes.
template <class Index, class Write>
Bytes written(const Index& index, const std::string& scratch, Write write) {
    write(index, scratch);
    return read_all(scratch);
}

void rank_seeds(const std::string& dir, const std::string& scratch) {
    Corpus c(dir, {"rank", "ZNR1", "QBSB", 13, 5, 9});
    auto make = [&](std::uint64_t dim, std::uint64_t n, unsigned seed) {
        rank::Rank r = rank::Rank::create(dim);
        r.add(random_rows(n, dim, seed));
        return written(r, scratch, rank_io::write_rank);
    };
    for (auto [dim, n] : {std::pair{2, 0}, {2, 3}, {7, 4}, {64, 2}, {65535, 0}, {64, 70}}) {
        c.add_with_damage(make(static_cast<std::uint64_t>(dim), static_cast<std::uint64_t>(n), 11u + dim));
    }
    // Rows that are not permutations: a value equal to dim, a repeated value,
    // the fault in the second row only.
    Bytes base = make(8, 3, 5);
    c.edit(base, [](Bytes& b) { b[13] = 8; b[14] = 0; });
    c.edit(base, [](Bytes& b) { b[15] = b[13]; b[16] = b[14]; });
    c.edit(base, [](Bytes& b) { b[13 + 16] = b[13 + 18]; b[14 + 16] = b[14 + 18]; });
    c.edit(base, [](Bytes& b) { b[14] = 0xff; });
}

void rankquant_seeds(const std::string& dir, const std::string& scratch) {
    Corpus c(dir, {"rankquant", "ZNRQ", "QBR1", 14, 6, 10});
    auto make = [&](std::uint64_t dim, std::uint8_t bits, std::uint64_t n, unsigned seed) {
        quant::RankQuant q;
        q.dim = dim;
        q.bits = bits;
        q.n_vectors = n;
        std::vector<float> rows = random_rows(n, dim, seed);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::vector<std::uint16_t> ranks =
                rank::rank_transform(std::span<const float>(rows).subspan(i * dim, dim));
            std::vector<std::uint8_t> packed = rank::pack_buckets(rank::bucket_ranks(ranks, bits), bits);
            q.codes.insert(q.codes.end(), packed.begin(), packed.end());
        }
        return written(q, scratch, rank_io::write_rankquant);
    };
    for (std::uint8_t bits : {1, 2, 4}) {
        c.add_with_damage(make(16, bits, 0, 3));
        c.add_with_damage(make(32, bits, 3, 4u + bits));
    }
    c.add_with_damage(make(512, 4, 40, 9));  // larger than the read buffer
    Bytes base = make(32, 2, 2, 7);
    for (std::uint8_t bits : {0, 3, 8, 255}) c.edit(base, [&](Bytes& b) { b[5] = bits; });
    for (std::uint32_t dim : {6u, 34u}) c.edit(base, [&](Bytes& b) { put_u32(b, 6, dim); });  // not multiples of 4
    // Constant composition broken: every code of a byte set to one bucket.
    c.edit(base, [](Bytes& b) { b[14] = 0xff; });
    c.edit(base, [](Bytes& b) { b[14 + 8] = 0x00; });
    c.edit(base, [](Bytes& b) { std::swap(b[14], b[15]); });  // still valid: composition is per row
}

void bitmap_seeds(const std::string& dir, const std::string& scratch) {
    Corpus c(dir, {"bitmap", "ZNBM", "QBRQ", 17, 5, 13});
    auto make = [&](std::uint64_t dim, std::uint64_t n_top, std::uint64_t n, unsigned seed) {
        bitmap::Bitmap b = bitmap::Bitmap::create(dim, n_top);
        b.add(random_rows(n, dim, seed));
        return written(b, scratch, rank_io::write_bitmap);
    };
    for (auto [dim, n_top, n] : {std::tuple{64, 1, 0}, {64, 63, 3}, {128, 16, 4}, {1024, 100, 70}, {65472, 1, 0}}) {
        c.add_with_damage(make(static_cast<std::uint64_t>(dim), static_cast<std::uint64_t>(n_top),
                               static_cast<std::uint64_t>(n), 21u + n_top));
    }
    Bytes base = make(128, 16, 3, 8);
    for (std::uint32_t n_top : {0u, 15u, 17u, 127u, 128u, 0xffffffffu}) c.edit(base, [&](Bytes& b) { put_u32(b, 9, n_top); });
    c.edit(base, [](Bytes& b) { b[17] ^= 0x01; });       // one bit more or less in row 0
    c.edit(base, [](Bytes& b) { b[17 + 16] ^= 0x03; });  // row 1
    c.edit(base, [](Bytes& b) { put_u32(b, 5, 100); });  // not a multiple of 64
}

void sign_bitmap_seeds(const std::string& dir, const std::string& scratch) {
    Corpus c(dir, {"sign_bitmap", "ZNSB", "QBBM", 13, 5, 9});
    auto make = [&](std::uint64_t dim, std::uint64_t n, unsigned seed) {
        sign_bitmap::SignBitmap s = sign_bitmap::SignBitmap::create(dim);
        s.add(random_rows(n, dim, seed));
        return written(s, scratch, rank_io::write_sign_bitmap);
    };
    for (auto [dim, n] : {std::pair{64, 0}, {64, 3}, {192, 2}, {16777216, 0}, {512, 20}}) {
        c.add_with_damage(make(static_cast<std::uint64_t>(dim), static_cast<std::uint64_t>(n), 31u + n));
    }
    Bytes base = make(128, 2, 4);
    for (std::uint32_t dim : {100u, 16777280u}) c.edit(base, [&](Bytes& b) { put_u32(b, 5, dim); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    ::mkdir(dir.c_str(), 0777);
    const std::string scratch = dir + "/scratch.tmp";
    rank_seeds(dir, scratch);
    rankquant_seeds(dir, scratch);
    bitmap_seeds(dir, scratch);
    sign_bitmap_seeds(dir, scratch);
    std::remove(scratch.c_str());
    return 0;
}
