/*
 * Writes four kinds of index to little-endian binary files and reads them back, refusing with an
 * IoError a header or payload that breaks the format. A reader takes the header fields in the
 * order its writer put them, and compares the declared payload with the bytes left in the file
 * before it reserves memory. Rows of three kinds then pass through read_checked_rows, which may
 * check batches on several threads, so the check objects keep no mutable state. Last, the
 * from_parts functions match the buffer's size to the dimensions and move it into the index.
 */
#include "rank_io.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "failure.hpp"
#include "util.hpp"

namespace quibre::rank_io {

namespace {

constexpr bool LITTLE_ENDIAN_HOST = std::endian::native == std::endian::little;

// The shifts work on int, and the cast drops what passes bit 15: 0x1234 becomes 0x3412. A
// little-endian host discards the branches that call these two, hence maybe_unused.
[[maybe_unused]] std::uint16_t swap_bytes(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
[[maybe_unused]] std::uint64_t swap_bytes(std::uint64_t v) {
    std::uint64_t r = 0;
    // The lowest byte of v goes in first and is pushed up by the seven that follow, so it ends as
    // the highest.
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xff);
    return r;
}

// Takes 64 bits because the index structs hold their counts that wide. A value above 32 bits fails
// instead of being cut down to a different but plausible number.
void put_u32_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
    if (v > 0xffffffffu) fail(format("header field {} does not fit in 32 bits", v));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sizes are products of header values, and a wrapped product could look small enough to pass the
// later limit checks, so overflow is an error here.
std::uint64_t mul_or_throw(std::uint64_t a, std::uint64_t b, const std::string& message) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw IoError::invalid_data(message);
    return r;
}

}  // namespace

// ---- header fields and limit checks ---------------------------------------

IoError truncated_field(std::string_view kind, std::string_view field) {
    return IoError::unexpected_eof(format("{} header truncated while reading {}", kind, field));
}

namespace {

// Reads n header bytes; the end of the file becomes the truncation error of field.
void read_header_bytes(Reader& reader, void* dst, std::size_t n, std::string_view kind, std::string_view field) {
    try {
        reader.read_exact(dst, n);
    } catch (const IoError& e) {
        // Only the end of the file is reworded, so that the message names the field; the bare
        // throw below passes other I/O errors on unchanged.
        if (e.kind() == IoError::Kind::UnexpectedEof) throw truncated_field(kind, field);
        throw;
    }
}

std::uint8_t read_header_byte(Reader& reader, std::string_view kind, std::string_view field) {
    std::uint8_t b = 0;
    read_header_bytes(reader, &b, 1, kind, field);
    return b;
}

}  // namespace

std::uint32_t read_u32_le(Reader& reader, std::string_view kind, std::string_view field) {
    std::uint8_t b[4];
    read_header_bytes(reader, b, 4, kind, field);
    // Assembling by shifts gives the same value on any host: bytes 00 03 00 00 are 768. Widening
    // to 32 bits first keeps the top byte from being shifted into the sign bit of an int.
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
           (std::uint32_t{b[3]} << 24);
}

// Accepts only 1, the byte that header_start writes. Must follow read_magic, as the version sits
// right after the four magic bytes.
void read_version(Reader& reader, std::string_view kind) {
    std::uint8_t v = read_header_byte(reader, kind, "version");
    if (v != 1) throw IoError::invalid_data(format("unsupported {} version: {}", kind, unsigned{v}));
}

// Both ends are allowed. The lower bound also keeps row lengths above zero once the multiples of
// each kind are checked, and read_checked_rows divides by the row length.
void check_dim(std::uint64_t dim) {
    if (dim < 2 || dim > MAX_DIM) throw IoError::invalid_data(format("dim {} out of range [2, {}]", dim, MAX_DIM));
}

void check_sign_bitmap_dim(std::uint64_t dim) {
    if (dim < 64 || dim > MAX_SIGN_BITMAP_DIM) {
        throw IoError::invalid_data(format("QBSB dim {} out of range [64, {}]", dim, MAX_SIGN_BITMAP_DIM));
    }
    if (dim % 64 != 0) throw IoError::invalid_data(format("QBSB dim {} is not a multiple of 64", dim));
}

// Zero passes: an index without vectors is a valid file with an empty payload.
void check_n_vectors(std::uint64_t n_vectors) {
    if (n_vectors > MAX_VECTORS) {
        throw IoError::invalid_data(format("n_vectors {} exceeds MAX_VECTORS={}", n_vectors, MAX_VECTORS));
    }
}

// Readers and writers share this limit, so a payload too large to be read back is refused before
// it is written.
void check_payload_bytes(std::uint64_t bytes) {
    if (bytes > MAX_PAYLOAD) {
        throw IoError::invalid_data(format("payload {} B exceeds MAX_PAYLOAD={}", bytes, MAX_PAYLOAD));
    }
}

std::uint64_t rank_payload_bytes(std::uint64_t n_vectors, std::uint64_t dim) {
    const std::string message = "QBR1 payload size overflows usize";
    std::uint64_t elems = mul_or_throw(n_vectors, dim, message);
    // From 2^63 elements on, doubling for the two bytes per rank would wrap, which the
    // multiplication check above does not cover.
    if (elems >= (std::uint64_t{1} << 63)) throw IoError::invalid_data(message);
    return elems * 2;
}

// The division rounds down, so the result is exact only when dim is a multiple of 8 / bits, as
// check_rankquant_dim_multiples demands. With dim 64 and 2 bits a row takes 16 bytes.
std::uint64_t rankquant_bytes_per_vec(std::uint64_t dim, std::uint64_t bits) {
    return mul_or_throw(dim, bits, "QBRQ bytes_per_vec overflows usize") / 8;
}

std::uint64_t rankquant_payload_bytes(std::uint64_t dim, std::uint64_t n_vectors, std::uint64_t bits) {
    std::uint64_t per_vec = rankquant_bytes_per_vec(dim, bits);
    return mul_or_throw(n_vectors, per_vec, "QBRQ payload size overflows usize");
}

std::uint64_t bitmap_payload_bytes(std::uint64_t dim, std::uint64_t n_vectors, std::string_view kind) {
    const std::string message = format("{} payload size overflows usize", kind);
    // dim / 64 drops any remainder, so dim must already be a multiple of 64. Ten vectors of dim
    // 128 give 20 words, or 160 bytes.
    std::uint64_t words = mul_or_throw(n_vectors, dim / 64, message);
    return mul_or_throw(words, 8, message);
}

void check_payload_matches_file(Reader& reader, std::string_view kind, std::uint64_t file_length,
                                std::uint64_t declared) {
    std::uint64_t position = reader.file_offset();
    std::uint64_t held = reader.buffered();
    // The reader fetches ahead, so bytes still in its buffer have left the file but are not
    // consumed. With 4096 bytes fetched and 4083 held, the position is 13. Both subtractions are
    // guarded, since an unsigned result below zero would become huge.
    position = position >= held ? position - held : 0;
    std::uint64_t remaining = file_length > position ? file_length - position : 0;
    if (declared > remaining) {
        throw IoError::invalid_data(format("{} payload truncated: header declares {} B but file has {} B remaining",
                                           kind, declared, remaining));
    }
    // Extra bytes are refused as well, so the payload must end exactly where the file does.
    if (declared < remaining) {
        throw IoError::invalid_data(format(
            "{} payload has trailing bytes: header declares {} B but file has {} B remaining", kind, declared,
            remaining));
    }
}

namespace {

[[noreturn]] void refuse_payload_allocation() { throw IoError::invalid_data("payload allocation too large"); }

// Room for count elements, none of them constructed yet.
template <class T>
util::Buffer<T> reserve_payload(std::uint64_t count) {
    util::Buffer<T> v;
    // Tested before the reservation, so the cast below cannot lose bits of count. This and both
    // exceptions end in the same IoError, which lets callers treat an impossible size as bad data.
    if (count > v.max_size()) refuse_payload_allocation();
    try {
        v.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        refuse_payload_allocation();
    } catch (const std::length_error&) {
        refuse_payload_allocation();
    }
    return v;
}

// Decodes little-endian elements in place (nothing to do on a little-endian host).
template <class T>
void from_le(T* values, std::uint64_t n) {
    // Single bytes have no order to decode and no swap_bytes overload, so the size test also keeps
    // the uint8_t instantiation compiling.
    if constexpr (!LITTLE_ENDIAN_HOST && sizeof(T) > 1) {
        for (std::uint64_t i = 0; i < n; ++i) values[i] = swap_bytes(values[i]);
    }
}

// count elements in one reservation, so nothing moves, and left unfilled:
// the reads write every element.
template <class T>
util::Buffer<T> payload_buffer(std::uint64_t count) {
    util::Buffer<T> v = reserve_payload<T>(count);
    v.resize(static_cast<std::size_t>(count));
    return v;
}

// Reads count elements (rows of row_len) into their final buffer; each batch
// of rows is decoded and passes check(first_row, rows, n_rows) as it arrives
// (see read_rows in file.hpp). check must be safe to call from several
// threads at once.
template <class T, class Check>
util::Buffer<T> read_checked_rows(Reader& reader, std::uint64_t count, std::uint64_t row_len, const Check& check) {
    // An empty payload ends here, without a read and without a call to check.
    if (count == 0) return {};
    util::Buffer<T> v = payload_buffer<T>(count);
    // The row pointer refers to the buffer of T allocated above, which is what makes the cast to
    // T* valid. Decoding has to come before check, which compares values in host order.
    const RowCheck checked = [&](std::uint64_t first_row, unsigned char* rows, std::uint64_t n_rows) {
        T* typed = reinterpret_cast<T*>(rows);
        from_le(typed, n_rows * row_len);
        check(first_row, static_cast<const T*>(typed), n_rows);
    };
    // count must be a whole multiple of a nonzero row_len, or the division would leave the last
    // elements unread and unfilled. checked is passed by address, so it has to live until
    // read_rows returns.
    read_rows(reader, reinterpret_cast<unsigned char*>(v.data()), count / row_len, row_len * sizeof(T), &checked);
    return v;
}

}  // namespace

// The unchecked counterpart of read_checked_rows: each element counts as a row of its own, no
// check is passed, and decoding happens in one sweep after the whole read.
template <class T>
util::Buffer<T> read_le_vec(Reader& reader, std::uint64_t count) {
    static_assert(std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint64_t>);
    if (count == 0) return {};
    util::Buffer<T> v = payload_buffer<T>(count);
    read_rows(reader, reinterpret_cast<unsigned char*>(v.data()), count, sizeof(T), nullptr);
    from_le(v.data(), count);
    return v;
}

// The template body lives in this source file, so other translation units can link only against
// the types instantiated here.
template util::Buffer<std::uint16_t> read_le_vec<std::uint16_t>(Reader&, std::uint64_t);
template util::Buffer<std::uint64_t> read_le_vec<std::uint64_t>(Reader&, std::uint64_t);

util::Buffer<std::uint8_t> try_alloc_zeroed(std::uint64_t length) {
    util::Buffer<std::uint8_t> v = reserve_payload<std::uint8_t>(length);
    // The explicit 0 asks for filled elements, unlike the resize in payload_buffer, which leaves
    // them unfilled.
    v.resize(static_cast<std::size_t>(length), 0);
    return v;
}

// ---- building an index from its parts --------------------------------------

rank::Rank rank_from_parts(std::uint64_t dim, std::uint64_t n_vectors, util::Buffer<std::uint16_t> ranks) {
    // Only the element count is compared here; whether each row is a permutation is settled by
    // RankRowCheck during the read. The size test comes before the move, so no index is built from
    // a buffer of the wrong length.
    std::uint64_t expected = mul_or_throw(n_vectors, dim, "QBR1 n_vectors * dim overflows usize");
    if (ranks.size() != expected) throw IoError::invalid_data("QBR1 payload length does not match dim * n_vectors");
    rank::Rank index;
    index.ranks = std::move(ranks);
    index.dim = dim;
    index.n_vectors = n_vectors;
    return index;
}

namespace {

// Each accepted width divides 8, so no code straddles two bytes.
bool valid_bits(std::uint64_t bits) { return bits == 1 || bits == 2 || bits == 4; }

IoError unsupported_bits(std::uint64_t bits) {
    return IoError::invalid_data(format("unsupported QBRQ bits: {} (expected 1, 2, or 4)", bits));
}

// The two divisibility rules of a quantised dim, in the order they are reported.
void check_rankquant_dim_multiples(std::uint64_t dim, std::uint64_t bits) {
    const std::uint64_t levels = std::uint64_t{1} << bits;
    const std::uint64_t codes_per_byte = 8 / bits;
    if (dim % levels != 0) {
        throw IoError::invalid_data(format(
            "QBRQ dim {} is not a multiple of 2^bits = {}; constant-composition invariant violated", dim, levels));
    }
    if (dim % codes_per_byte != 0) {
        throw IoError::invalid_data(format("QBRQ dim {} is not a multiple of codes_per_byte = {}", dim, codes_per_byte));
    }
}

}  // namespace

quant::RankQuant rankquant_from_parts(util::Buffer<std::uint8_t> codes, std::uint64_t dim, std::uint64_t n_vectors,
                                      std::uint8_t bits) {
    // Guards the divisions below; the reader has refused other widths already.
    if (!valid_bits(bits)) throw unsupported_bits(bits);
    check_rankquant_dim_multiples(dim, bits);
    // Multiplied out in bits and divided once at the end. Three vectors of dim 8 at 2 bits are 24
    // codes, 48 bits and 6 bytes; the division is exact because dim fills whole bytes.
    std::uint64_t elems = mul_or_throw(n_vectors, dim, "QBRQ n_vectors * dim overflows usize");
    std::uint64_t total_bits = mul_or_throw(elems, bits, "QBRQ (n_vectors * dim) * bits overflows usize");
    std::uint64_t expected = total_bits / 8;
    if (codes.size() != expected) {
        throw IoError::invalid_data(format("QBRQ payload length {} does not match expected {}", codes.size(), expected));
    }
    quant::RankQuant index;
    index.codes = std::move(codes);
    index.dim = dim;
    index.n_vectors = n_vectors;
    index.bits = bits;
    return index;
}

bitmap::Bitmap bitmap_from_parts(util::Buffer<std::uint64_t> words, std::uint64_t dim, std::uint64_t n_top,
                                 std::uint64_t n_vectors) {
    // Counts words, not bytes. The number of set bits per row is not examined here; BitmapRowCheck
    // has that task during a read.
    std::uint64_t expected = mul_or_throw(n_vectors, dim / 64, "QBBM n_vectors * dim/64 overflows usize");
    if (words.size() != expected) {
        throw IoError::invalid_data(
            format("QBBM payload length {} does not match expected {} u64 lanes", words.size(), expected));
    }
    bitmap::Bitmap index;
    index.words = std::move(words);
    index.dim = dim;
    index.n_top = n_top;
    // Words per row, the stride from one row to the next; it has to agree with the dim / 64 used
    // for the size test above.
    index.qpv = dim / 64;
    index.n_vectors = n_vectors;
    return index;
}

sign_bitmap::SignBitmap sign_bitmap_from_parts(util::Buffer<std::uint64_t> words, std::uint64_t dim,
                                               std::uint64_t n_vectors) {
    // Same size rule as for Bitmap, but there is no n_top to store.
    std::uint64_t expected = mul_or_throw(n_vectors, dim / 64, "QBSB n_vectors * dim/64 overflows usize");
    if (words.size() != expected) {
        throw IoError::invalid_data(
            format("QBSB payload length {} does not match expected {} u64 lanes", words.size(), expected));
    }
    sign_bitmap::SignBitmap index;
    index.words = std::move(words);
    index.dim = dim;
    index.qpv = dim / 64;
    index.n_vectors = n_vectors;
    return index;
}

// ---- writing -----------------------------------------------------------------

namespace {

template <class T>
void write_le_elements(Writer& writer, std::span<const T> values) {
    // On a little-endian host memory already has the file's layout and goes out in one call.
    // Otherwise swapped copies pass through a chunk of at most BUFFER_SIZE bytes, since the index
    // is const and must keep its host order.
    if constexpr (LITTLE_ENDIAN_HOST) {
        writer.write_all(values.data(), values.size() * sizeof(T));
    } else {
        std::array<T, BUFFER_SIZE / sizeof(T)> chunk;
        for (std::size_t i = 0; i < values.size(); i += chunk.size()) {
            std::size_t n = std::min(chunk.size(), values.size() - i);
            for (std::size_t j = 0; j < n; ++j) chunk[j] = swap_bytes(values[i + j]);
            writer.write_all(chunk.data(), n * sizeof(T));
        }
    }
}

std::vector<std::uint8_t> header_start(const char* magic) {
    // Copies four characters without the terminating zero; the 1 after them is the version that
    // read_version accepts.
    std::vector<std::uint8_t> h(magic, magic + 4);
    h.push_back(1);
    return h;
}

}  // namespace

void write_rank(const rank::Rank& index, const std::string& path) {
    std::uint64_t payload = rank_payload_bytes(index.n_vectors, index.dim);
    check_payload_bytes(payload);
    // The file length given to write_file below is computed from dim and n_vectors, while the
    // bytes written come from the buffer, so the two must agree first.
    assert_eq(index.ranks.size(), payload / 2, "rank buffer length must equal n_vectors * dim");
    std::vector<std::uint8_t> header = header_start("QBR1");
    put_u32_le(header, index.dim);
    put_u32_le(header, index.n_vectors);
    // The length is the sum of the two writes. Three vectors of dim 4 need 24 payload bytes after
    // a header of 4 + 1 + 4 + 4 = 13, which makes 37.
    write_file(path, header.size() + payload, [&](Writer& w) {
        w.write_all(header.data(), header.size());
        write_le_elements<std::uint16_t>(w, index.ranks);
    });
}

void write_rankquant(const quant::RankQuant& index, const std::string& path) {
    std::uint64_t payload = rankquant_payload_bytes(index.dim, index.n_vectors, index.bits);
    check_payload_bytes(payload);
    assert_eq(index.codes.size(), payload, "code buffer length must equal n_vectors * bytes_per_vec");
    std::vector<std::uint8_t> header = header_start("QBRQ");
    // The width comes before dim because the reader needs it to test dim. It brings this header to
    // 14 bytes.
    header.push_back(index.bits);
    put_u32_le(header, index.dim);
    put_u32_le(header, index.n_vectors);
    write_file(path, header.size() + payload, [&](Writer& w) {
        w.write_all(header.data(), header.size());
        // Packed codes are single bytes, so they need no byte-order conversion.
        w.write_all(index.codes.data(), index.codes.size());
    });
}

void write_bitmap(const bitmap::Bitmap& index, const std::string& path) {
    std::uint64_t payload = bitmap_payload_bytes(index.dim, index.n_vectors, "QBBM");
    check_payload_bytes(payload);
    assert_eq(index.words.size(), payload / 8, "bitmap buffer length must equal n_vectors * dim / 64");
    std::vector<std::uint8_t> header = header_start("QBBM");
    put_u32_le(header, index.dim);
    // n_top sits between dim and n_vectors, and read_bitmap relies on that order: it compares
    // n_top with dim as soon as it has read it.
    put_u32_le(header, index.n_top);
    put_u32_le(header, index.n_vectors);
    write_file(path, header.size() + payload, [&](Writer& w) {
        w.write_all(header.data(), header.size());
        write_le_elements<std::uint64_t>(w, index.words);
    });
}

void write_sign_bitmap(const sign_bitmap::SignBitmap& index, const std::string& path) {
    std::uint64_t payload = bitmap_payload_bytes(index.dim, index.n_vectors, "QBSB");
    check_payload_bytes(payload);
    assert_eq(index.words.size(), payload / 8, "sign bitmap buffer length must equal n_vectors * dim / 64");
    // The fields after the version match those of the QBR1 header, so only the magic tells the two
    // layouts apart.
    std::vector<std::uint8_t> header = header_start("QBSB");
    put_u32_le(header, index.dim);
    put_u32_le(header, index.n_vectors);
    write_file(path, header.size() + payload, [&](Writer& w) {
        w.write_all(header.data(), header.size());
        write_le_elements<std::uint64_t>(w, index.words);
    });
}

// ---- reading -----------------------------------------------------------------

namespace {

void read_magic(Reader& reader, std::string_view kind, const char* current, const char* legacy,
                std::string_view class_name) {
    char magic[4];
    read_header_bytes(reader, magic, 4, kind, "magic");
    // Either magic is accepted, though the writers here put out only the current one. The array
    // has no terminating zero, hence memcmp and the string views of length 4 instead of string
    // functions.
    if (std::memcmp(magic, current, 4) != 0 && std::memcmp(magic, legacy, 4) != 0) {
        throw IoError::invalid_data(
            format("not an {}/{} ({}) file: wrong magic", std::string_view(current, 4), std::string_view(legacy, 4),
                   class_name));
    }
}

// Every row must be a permutation of 0..dim-1. A row whose dim values, each
// marked in a table of one flag per 16-bit value, leave dim distinct values
// below dim marked is one: none can be out of range or repeated. Marking is a
// plain store per value, with no test on the way. A row that fails is
// examined again value by value, so that the error names the first fault.
// Each call has a table of its own, so calls may run side by side.
class RankRowCheck {
public:
    // dim may not exceed 65536, the number of flags in the table.
    explicit RankRowCheck(std::uint64_t dim) : dim_(dim) {}

    void operator()(std::uint64_t first_row, const std::uint16_t* rows, std::uint64_t n_rows) const {
        // Only the first dim flags are ever counted, and each row clears them
        // again; marks of larger values may stay behind, since nothing reads them.
        const std::unique_ptr<std::uint8_t[]> table(new std::uint8_t[std::size_t{1} << 16]);
        std::uint8_t* seen = table.get();
        // The array is allocated without initial values, so the flags that will be counted must be
        // cleared before the first row.
        std::memset(seen, 0, dim_);
        for (std::uint64_t i = 0; i < n_rows; ++i) {
            const std::uint16_t* row = rows + i * dim_;
            mark(row, seen);
            // With dim 4, the row 2 0 2 3 marks three flags because 2 repeats, and 0 1 2 9 also
            // marks three because 9 falls beyond the counted part. Both differ from 4.
            if (count_marked(seen) != dim_) throw_first_fault(row, first_row + i);
            // Marks left from this row would be counted for the next one and could hide its
            // missing values.
            std::memset(seen, 0, dim_);
        }
    }

private:
    // Eight values are loaded before their eight flags are stored, so the
    // loads need not wait on stores that might (as far as the compiler can
    // tell) overlap them.
    void mark(const std::uint16_t* row, std::uint8_t* seen) const {
        std::uint64_t c = 0;
        for (; c + 8 <= dim_; c += 8) {
            std::uint16_t v[8];
            std::memcpy(v, row + c, sizeof v);
            for (std::uint16_t x : v) seen[x] = 1;
        }
        // The last dim % 8 values: with dim 10, the two at positions 8 and 9.
        for (; c < dim_; ++c) seen[row[c]] = 1;
    }

    // Flags set among the first dim; only these count, whatever lies beyond.
    // Eight flags (each 0 or 1) at a time: the multiplication adds a word's
    // bytes into its top byte.
    std::uint64_t count_marked(const std::uint8_t* seen) const {
        constexpr std::uint64_t BYTE_ONES = 0x0101010101010101ULL;
        std::uint64_t n = 0;
        std::uint64_t v = 0;
        for (; v + 8 <= dim_; v += 8) {
            std::uint64_t w;
            std::memcpy(&w, seen + v, 8);
            // The sum is at most 8, so no byte lane carries into the next. A word with three flags
            // set gives 3 in its top byte, whatever the host's byte order.
            n += (w * BYTE_ONES) >> 56;
        }
        for (; v < dim_; ++v) n += seen[v];
        return n;
    }

    // Walks the row in order with a table of only dim flags, so the range test must come before v
    // is used as an index.
    [[noreturn]] void throw_first_fault(const std::uint16_t* row, std::uint64_t r) const {
        std::vector<std::uint8_t> seen(dim_, 0);
        for (std::uint64_t c = 0; c < dim_; ++c) {
            const std::uint16_t v = row[c];
            if (v >= dim_) {
                throw IoError::invalid_data(format(
                    "QBR1 rank value {} >= dim ({}); ranks must be a permutation of [0, dim)", v, dim_));
            }
            if (seen[v] != 0) {
                throw IoError::invalid_data(
                    format("QBR1 row {} is not a permutation of [0, dim): value {} repeats", r, v));
            }
            seen[v] = 1;
        }
        // dim values that are all in range and distinct would have marked dim flags, so this is
        // reached only if the fast count and this walk disagree.
        fail(format("QBR1 row {} failed the permutation count but holds no fault", r));
    }

    std::uint64_t dim_;
};

// A row's bytes as little-endian 64-bit words, the last one padded with zero
// bytes; f(word) for each.
template <class F>
void for_each_word(const std::uint8_t* row, std::uint64_t n_bytes, F&& f) {
    // Rows may be as short as one byte and start at any address, so words are copied out with
    // memcpy. A row of 10 bytes gives one full word and one holding the last 2 bytes.
    std::uint64_t i = 0;
    for (; i + 8 <= n_bytes; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, row + i, 8);
        if constexpr (!LITTLE_ENDIAN_HOST) w = swap_bytes(w);
        f(w);
    }
    if (i < n_bytes) {
        std::uint64_t w = 0;
        // Shifting puts each byte where a little-endian load would, on any host, and never reads
        // past the row's end.
        for (unsigned k = 0; i + k < n_bytes; ++k) w |= std::uint64_t{row[i + k]} << (8 * k);
        f(w);
    }
}

// Every row must hold each code exactly dim / 2^bits times. Each width has a
// count of its own that is exact but cheap; a row it refuses is counted again
// code by code for the error, which names the lowest bucket at fault.
class RankQuantRowCheck {
public:
    // bits must be 1, 2 or 4, and dim must satisfy both multiples, or the divisions round down.
    // Dim 64 at 2 bits gives 16 bytes per row and 16 occurrences of each code. The table is filled
    // only for 4 bits, the one width that uses it.
    RankQuantRowCheck(std::uint64_t dim, unsigned bits)
        : dim_(dim),
          bits_(bits),
          bytes_per_vec_(dim * bits / 8),
          expected_(dim >> bits),
          nibble_counts_(bits == 4 ? 256 : 0) {
        // Per byte value, how often each 4-bit code occurs in it (0, 1 or 2), one byte lane per code.
        for (std::size_t x = 0; x < nibble_counts_.size(); ++x) {
            // Two separate additions, so a byte with equal halves counts twice: 0x33 puts 2 in
            // lane 3, while 0x3a puts 1 in lane 10 and 1 in lane 3.
            nibble_counts_[x].lanes[x & 15] += 1;
            nibble_counts_[x].lanes[x >> 4] += 1;
        }
    }

    void operator()(std::uint64_t first_row, const std::uint8_t* rows, std::uint64_t n_rows) const {
        for (std::uint64_t i = 0; i < n_rows; ++i) {
            const std::uint8_t* row = rows + i * bytes_per_vec_;
            // Every width other than 1 and 2 goes to balanced_4, which would find an empty table
            // if bits were not 4.
            const bool balanced = bits_ == 1 ? balanced_1(row) : bits_ == 2 ? balanced_2(row) : balanced_4(row);
            if (!balanced) throw_first_fault(row, first_row + i);
        }
    }

private:
    // Code 1 occurs dim / 2 times; code 0 fills the rest.
    bool balanced_1(const std::uint8_t* row) const {
        std::uint64_t ones = 0;
        for_each_word(row, bytes_per_vec_, [&](std::uint64_t w) { ones += static_cast<std::uint64_t>(std::popcount(w)); });
        // Testing the ones is enough: a row has dim codes, so the zeros number dim / 2 exactly
        // when the ones do. Zero padding adds no ones.
        return ones == expected_;
    }

    // Codes 1, 2 and 3 from the two bits of each field; code 0 (which the
    // zero padding adds to) fills the rest.
    bool balanced_2(const std::uint8_t* row) const {
        constexpr std::uint64_t LOW = 0x5555555555555555ULL;
        std::uint64_t n1 = 0, n2 = 0, n3 = 0;
        for_each_word(row, bytes_per_vec_, [&](std::uint64_t w) {
            // lo and hi hold the low and high bit of each field, both moved to the field's low
            // position. The byte 0xe4 holds codes 0, 1, 2 and 3: lo is set for 1 and 3, hi for 2
            // and 3, so each of the three counts below grows by one.
            const std::uint64_t lo = w & LOW;
            const std::uint64_t hi = (w >> 1) & LOW;
            n1 += static_cast<std::uint64_t>(std::popcount(lo & ~hi));
            n2 += static_cast<std::uint64_t>(std::popcount(hi & ~lo));
            n3 += static_cast<std::uint64_t>(std::popcount(lo & hi));
        });
        return n1 == expected_ && n2 == expected_ && n3 == expected_;
    }

    // Sixteen byte-lane counters take one table entry per byte; they are
    // widened to 16 bits before any lane can pass 255: of a block of 248
    // bytes, or of its last part, neither counter takes more than 127 bytes,
    // at most 2 per byte. A row holds at most 65535 codes, so the 16-bit
    // totals cannot wrap.
    bool balanced_4(const std::uint8_t* row) const {
        // 248 bytes are 31 words, 124 bytes for each counter. The worst last part is 247 bytes: 30
        // words give a 120 bytes and the tail 7 more, so a lane reaches at most 254. Blocks of 256
        // bytes could bring 256 counts to a lane and wrap it.
        constexpr std::uint64_t BLOCK = 248;
        // A byte pointer, so that offsets of byte value times 16 apply unscaled; this relies on an
        // entry being exactly 16 bytes.
        const auto* table = reinterpret_cast<const unsigned char*>(nibble_counts_.data());
        // The entry of the byte value offset / 16.
        auto at = [table](std::uint64_t offset) { return reinterpret_cast<const CodeCounts*>(table + offset)->lanes; };
        CodeTotals totals = {};
        for (std::uint64_t i = 0; i < bytes_per_vec_;) {
            const std::uint64_t end = std::min(bytes_per_vec_, i + BLOCK);
            CodeLanes a = {}, b = {};
            // Eight bytes from one load; each byte's entry offset (byte * 16)
            // comes from a shift and a mask of the word.
            for (; i + 8 <= end; i += 8) {
                std::uint64_t w;
                std::memcpy(&w, row + i, 8);
                if constexpr (!LITTLE_ENDIAN_HOST) w = swap_bytes(w);
                // The mask keeps bits 4 to 11, so each shift must bring its byte there: byte 0
                // moves up by 4, byte 1 down by 4, and each later one 8 further. A byte 0x3a
                // becomes offset 0x3a0, entry 58. Alternating a and b halves what each lane takes.
                a += at((w << 4) & 0xff0);
                b += at((w >> 4) & 0xff0);
                a += at((w >> 12) & 0xff0);
                b += at((w >> 20) & 0xff0);
                a += at((w >> 28) & 0xff0);
                b += at((w >> 36) & 0xff0);
                a += at((w >> 44) & 0xff0);
                b += at((w >> 52) & 0xff0);
            }
            // Runs only for the last part of a row, as full blocks are whole numbers of words. All
            // of these bytes go to a, which the lane bound allows for.
            for (; i < end; ++i) a += at(std::uint64_t{row[i]} << 4);
            // Each counter is widened before the two are added, because together they can hold up
            // to 496 in one lane.
            totals += __builtin_convertvector(a, CodeTotals) + __builtin_convertvector(b, CodeTotals);
        }
        for (unsigned c = 0; c < 16; ++c) {
            if (totals[c] != expected_) return false;
        }
        return true;
    }

    [[noreturn]] void throw_first_fault(const std::uint8_t* row, std::uint64_t r) const {
        const unsigned levels = 1u << bits_;
        const unsigned codes_per_byte = 8 / bits_;
        std::uint64_t counts[16] = {};
        for (std::uint64_t i = 0; i < bytes_per_vec_; ++i) {
            // Takes codes from the low bits upward; the order within a byte has no effect on the
            // counts.
            for (unsigned j = 0; j < codes_per_byte; ++j) ++counts[(row[i] >> (j * bits_)) & (levels - 1)];
        }
        // Buckets are tested in ascending order. For one bit, a row with too many ones is
        // therefore reported through bucket 0, which then has too few codes.
        for (unsigned b = 0; b < levels; ++b) {
            if (counts[b] != expected_) {
                throw IoError::invalid_data(
                    format("QBRQ row {} violates constant composition: bucket {} has {} codes, expected {} (= dim / "
                           "2^bits)",
                           r, b, counts[b], expected_));
            }
        }
        fail(format("QBRQ row {} failed the composition count but holds no fault", r));
    }

    // One lane per 4-bit code, in the target's vector registers where it has them.
    using CodeLanes = std::uint8_t __attribute__((vector_size(16)));
    using CodeTotals = std::uint16_t __attribute__((vector_size(32)));
    // One table entry, 16 bytes wide, the stride on which the offsets in balanced_4 depend.
    struct CodeCounts {
        CodeLanes lanes;
    };

    std::uint64_t dim_;
    unsigned bits_;
    std::uint64_t bytes_per_vec_;
    std::uint64_t expected_;
    std::vector<CodeCounts> nibble_counts_;
};

// Every row must have exactly n_top bits set.
struct BitmapRowCheck {
    // Words per row, used both as the stride between rows and as the number of words to count.
    std::uint64_t qpv;
    std::uint64_t n_top;

    void operator()(std::uint64_t first_row, const std::uint64_t* rows, std::uint64_t n_rows) const {
        for (std::uint64_t i = 0; i < n_rows; ++i) {
            const std::uint64_t* row = rows + i * qpv;
            // Four sums, so the additions do not wait on one another.
            std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
            std::uint64_t w = 0;
            for (; w + 4 <= qpv; w += 4) {
                c0 += static_cast<std::uint64_t>(std::popcount(row[w]));
                c1 += static_cast<std::uint64_t>(std::popcount(row[w + 1]));
                c2 += static_cast<std::uint64_t>(std::popcount(row[w + 2]));
                c3 += static_cast<std::uint64_t>(std::popcount(row[w + 3]));
            }
            // The words left when qpv is not a multiple of 4: with qpv 6, the loop above takes
            // four and this one two.
            for (; w < qpv; ++w) c0 += static_cast<std::uint64_t>(std::popcount(row[w]));
            const std::uint64_t count = c0 + c1 + c2 + c3;
            if (count != n_top) {
                throw IoError::invalid_data(
                    format("QBBM row {} has {} bits set, expected n_top = {}", first_row + i, count, n_top));
            }
        }
    }
};

}  // namespace

rank::Rank read_rank(const std::string& path) {
    util::Buffer<std::uint16_t> ranks;
    std::uint64_t dim = 0;
    std::uint64_t n_vectors = 0;
    {
        InputFile f(path);
        read_magic(f.reader, "QBR1", "QBR1", "ZNR1", "Rank");
        read_version(f.reader, "QBR1");
        dim = read_u32_le(f.reader, "QBR1", "dim");
        // Each field is checked as soon as it is read, so the size arithmetic and RankRowCheck
        // below work only with a dim in range.
        check_dim(dim);
        n_vectors = read_u32_le(f.reader, "QBR1", "n_vectors");
        check_n_vectors(n_vectors);
        std::uint64_t payload = rank_payload_bytes(n_vectors, dim);
        check_payload_bytes(payload);
        // Compares with the real file before any allocation, so a short file whose header declares
        // a huge payload costs no memory.
        check_payload_matches_file(f.reader, "QBR1", f.length, payload);
        // payload / 2 turns bytes into ranks: three vectors of dim 4 have 24 bytes, 12 ranks and 3
        // rows. Each row is verified as a permutation while it is read.
        ranks = read_checked_rows<std::uint16_t>(f.reader, payload / 2, dim, RankRowCheck(dim));
    }
    return rank_from_parts(dim, n_vectors, std::move(ranks));
}

quant::RankQuant read_rankquant(const std::string& path) {
    util::Buffer<std::uint8_t> codes;
    std::uint64_t dim = 0;
    std::uint64_t n_vectors = 0;
    std::uint8_t bits = 0;
    {
        InputFile f(path);
        read_magic(f.reader, "QBRQ", "QBRQ", "ZNRQ", "RankQuant");
        read_version(f.reader, "QBRQ");
        bits = read_header_byte(f.reader, "QBRQ", "bits");
        // Must come before the test of dim below, which divides by bits; a zero width would divide
        // by zero there.
        if (!valid_bits(bits)) throw unsupported_bits(bits);
        dim = read_u32_le(f.reader, "QBRQ", "dim");
        check_dim(dim);
        check_rankquant_dim_multiples(dim, bits);
        n_vectors = read_u32_le(f.reader, "QBRQ", "n_vectors");
        check_n_vectors(n_vectors);
        std::uint64_t payload = rankquant_payload_bytes(dim, n_vectors, bits);
        check_payload_bytes(payload);
        check_payload_matches_file(f.reader, "QBRQ", f.length, payload);
        // A code is one byte or less, so here the payload size in bytes is also the element count,
        // and a row is as long as its packed bytes.
        codes = read_checked_rows<std::uint8_t>(f.reader, payload, rankquant_bytes_per_vec(dim, bits),
                                                RankQuantRowCheck(dim, bits));
    }
    return rankquant_from_parts(std::move(codes), dim, n_vectors, bits);
}

bitmap::Bitmap read_bitmap(const std::string& path) {
    util::Buffer<std::uint64_t> words;
    std::uint64_t dim = 0;
    std::uint64_t n_top = 0;
    std::uint64_t n_vectors = 0;
    {
        InputFile f(path);
        read_magic(f.reader, "QBBM", "QBBM", "ZNBM", "Bitmap");
        read_version(f.reader, "QBBM");
        dim = read_u32_le(f.reader, "QBBM", "dim");
        check_dim(dim);
        // Rows are stored as whole 64-bit words, so any other dim would lose its last bits in dim
        // / 64. Together with check_dim this makes a row at least one word long.
        if (dim % 64 != 0) throw IoError::invalid_data(format("QBBM dim {} is not a multiple of 64", dim));
        n_top = read_u32_le(f.reader, "QBBM", "n_top");
        // Both ends are excluded, so a row can have neither no bits nor all bits set.
        // BitmapRowCheck later holds every row to this number.
        if (n_top == 0 || n_top >= dim) {
            throw IoError::invalid_data(format("QBBM n_top {} must satisfy 0 < n_top < dim ({})", n_top, dim));
        }
        n_vectors = read_u32_le(f.reader, "QBBM", "n_vectors");
        check_n_vectors(n_vectors);
        std::uint64_t payload = bitmap_payload_bytes(dim, n_vectors, "QBBM");
        check_payload_bytes(payload);
        check_payload_matches_file(f.reader, "QBBM", f.length, payload);
        words = read_checked_rows<std::uint64_t>(f.reader, payload / 8, dim / 64, BitmapRowCheck{dim / 64, n_top});
    }
    return bitmap_from_parts(std::move(words), dim, n_top, n_vectors);
}

sign_bitmap::SignBitmap read_sign_bitmap(const std::string& path) {
    util::Buffer<std::uint64_t> words;
    std::uint64_t dim = 0;
    std::uint64_t n_vectors = 0;
    {
        InputFile f(path);
        read_magic(f.reader, "QBSB", "QBSB", "ZNSB", "SignBitmap");
        read_version(f.reader, "QBSB");
        dim = read_u32_le(f.reader, "QBSB", "dim");
        // Takes the place of check_dim, with a limit of its own and the multiple of 64 included.
        check_sign_bitmap_dim(dim);
        n_vectors = read_u32_le(f.reader, "QBSB", "n_vectors");
        check_n_vectors(n_vectors);
        std::uint64_t payload = bitmap_payload_bytes(dim, n_vectors, "QBSB");
        check_payload_bytes(payload);
        check_payload_matches_file(f.reader, "QBSB", f.length, payload);
        // The header gives no per-row count that the words could be held to, so they are read
        // without a row check.
        words = read_le_vec<std::uint64_t>(f.reader, payload / 8);
    }
    return sign_bitmap_from_parts(std::move(words), dim, n_vectors);
}

}  // namespace quibre::rank_io
