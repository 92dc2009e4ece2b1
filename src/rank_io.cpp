#include "rank_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <type_traits>

#include "failure.hpp"
#include "pool.hpp"
#include "util.hpp"

namespace quibre::rank_io {

namespace {

// strerror_r comes in two flavours; both end up here.
[[maybe_unused]] const char* pick_message(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* pick_message(const char* message, const char*) { return message; }

// One system call moves at most this many bytes (Linux caps a call near 2 GiB).
constexpr std::size_t MAX_IO_CHUNK = std::size_t{1} << 30;

constexpr bool LITTLE_ENDIAN_HOST = std::endian::native == std::endian::little;

[[maybe_unused]] std::uint16_t swap_bytes(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
[[maybe_unused]] std::uint64_t swap_bytes(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xff);
    return r;
}

void put_u32_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
    if (v > 0xffffffffu) fail(format("header field {} does not fit in 32 bits", v));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t mul_or_throw(std::uint64_t a, std::uint64_t b, const std::string& message) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw IoError::invalid_data(message);
    return r;
}

ssize_t read_retrying(int fd, void* dst, std::size_t n) {
    for (;;) {
        ssize_t k = ::read(fd, dst, std::min(n, MAX_IO_CHUNK));
        if (k >= 0) return k;
        if (errno != EINTR) throw IoError::os(errno);
    }
}

ssize_t write_retrying(int fd, const void* src, std::size_t n) {
    for (;;) {
        ssize_t k = ::write(fd, src, std::min(n, MAX_IO_CHUNK));
        if (k >= 0) return k;
        if (errno != EINTR) throw IoError::os(errno);
    }
}

}  // namespace

std::string IoError::text() const {
    if (kind_ != Kind::Os) return message_;
    char buf[256];
    buf[0] = '\0';
    return format("{} (os error {})", pick_message(strerror_r(errno_, buf, sizeof buf), buf), errno_);
}

// ---- files, reader, writer --------------------------------------------------

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() { close(); }

int File::close() noexcept {
    if (fd_ < 0) return 0;
    // Never retried: on Linux the descriptor is gone even when close reports EINTR.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        throw IoError::invalid_input("file name contained an unexpected NUL byte");
    }
}

File File::open(const std::string& path, int flags, unsigned mode) {
    check_path(path);
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return File(fd);
        if (errno != EINTR) throw IoError::os(errno);
    }
}

std::uint64_t File::length() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw IoError::os(errno);
    return st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
}

Reader::Reader(int fd) : fd_(fd), buf_(new unsigned char[BUFFER_SIZE]) {}

void Reader::read_exact(void* dst, std::size_t n) {
    auto* out = static_cast<unsigned char*>(dst);
    std::size_t take = std::min(n, buffered());
    if (take > 0) {
        std::memcpy(out, buf_.get() + pos_, take);
        pos_ += take;
        out += take;
        n -= take;
    }
    while (n > 0) {
        if (n >= BUFFER_SIZE) {
            ssize_t k = read_retrying(fd_, out, n);
            if (k == 0) throw IoError::unexpected_eof("failed to fill whole buffer");
            out += k;
            n -= static_cast<std::size_t>(k);
        } else {
            ssize_t k = read_retrying(fd_, buf_.get(), BUFFER_SIZE);
            if (k == 0) throw IoError::unexpected_eof("failed to fill whole buffer");
            filled_ = static_cast<std::size_t>(k);
            take = std::min(n, filled_);
            std::memcpy(out, buf_.get(), take);
            pos_ = take;
            out += take;
            n -= take;
        }
    }
}

Writer::Writer(int fd) : fd_(fd), buf_(new unsigned char[BUFFER_SIZE]) {}

void Writer::flush() {
    std::size_t written = 0;
    try {
        while (written < len_) {
            ssize_t k = write_retrying(fd_, buf_.get() + written, len_ - written);
            if (k == 0) throw IoError::write_zero("failed to write the buffered data");
            written += static_cast<std::size_t>(k);
        }
    } catch (...) {
        std::memmove(buf_.get(), buf_.get() + written, len_ - written);
        len_ -= written;
        throw;
    }
    len_ = 0;
}

void Writer::write_all(const void* data, std::size_t n) {
    if (n == 0) return;
    const auto* in = static_cast<const unsigned char*>(data);
    if (n > BUFFER_SIZE - len_) flush();
    if (n >= BUFFER_SIZE) {
        while (n > 0) {
            ssize_t k = write_retrying(fd_, in, n);
            if (k == 0) throw IoError::write_zero("failed to write whole buffer");
            in += k;
            n -= static_cast<std::size_t>(k);
        }
        return;
    }
    std::memcpy(buf_.get() + len_, in, n);
    len_ += n;
}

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
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
           (std::uint32_t{b[3]} << 24);
}

void read_version(Reader& reader, std::string_view kind) {
    std::uint8_t v = read_header_byte(reader, kind, "version");
    if (v != 1) throw IoError::invalid_data(format("unsupported {} version: {}", kind, unsigned{v}));
}

void check_dim(std::uint64_t dim) {
    if (dim < 2 || dim > MAX_DIM) throw IoError::invalid_data(format("dim {} out of range [2, {}]", dim, MAX_DIM));
}

void check_sign_bitmap_dim(std::uint64_t dim) {
    if (dim < 64 || dim > MAX_SIGN_BITMAP_DIM) {
        throw IoError::invalid_data(format("QBSB dim {} out of range [64, {}]", dim, MAX_SIGN_BITMAP_DIM));
    }
    if (dim % 64 != 0) throw IoError::invalid_data(format("QBSB dim {} is not a multiple of 64", dim));
}

void check_n_vectors(std::uint64_t n_vectors) {
    if (n_vectors > MAX_VECTORS) {
        throw IoError::invalid_data(format("n_vectors {} exceeds MAX_VECTORS={}", n_vectors, MAX_VECTORS));
    }
}

void check_payload_bytes(std::uint64_t bytes) {
    if (bytes > MAX_PAYLOAD) {
        throw IoError::invalid_data(format("payload {} B exceeds MAX_PAYLOAD={}", bytes, MAX_PAYLOAD));
    }
}

std::uint64_t rank_payload_bytes(std::uint64_t n_vectors, std::uint64_t dim) {
    const std::string message = "QBR1 payload size overflows usize";
    std::uint64_t elems = mul_or_throw(n_vectors, dim, message);
    if (elems >= (std::uint64_t{1} << 63)) throw IoError::invalid_data(message);
    return elems * 2;
}

std::uint64_t rankquant_bytes_per_vec(std::uint64_t dim, std::uint64_t bits) {
    return mul_or_throw(dim, bits, "QBRQ bytes_per_vec overflows usize") / 8;
}

std::uint64_t rankquant_payload_bytes(std::uint64_t dim, std::uint64_t n_vectors, std::uint64_t bits) {
    std::uint64_t per_vec = rankquant_bytes_per_vec(dim, bits);
    return mul_or_throw(n_vectors, per_vec, "QBRQ payload size overflows usize");
}

std::uint64_t bitmap_payload_bytes(std::uint64_t dim, std::uint64_t n_vectors, std::string_view kind) {
    const std::string message = format("{} payload size overflows usize", kind);
    std::uint64_t words = mul_or_throw(n_vectors, dim / 64, message);
    return mul_or_throw(words, 8, message);
}

void check_payload_matches_file(Reader& reader, std::string_view kind, std::uint64_t file_length,
                                std::uint64_t declared) {
    off_t offset = ::lseek(reader.fd(), 0, SEEK_CUR);
    if (offset < 0) throw IoError::os(errno);
    std::uint64_t position = static_cast<std::uint64_t>(offset);
    std::uint64_t held = reader.buffered();
    position = position >= held ? position - held : 0;
    std::uint64_t remaining = file_length > position ? file_length - position : 0;
    if (declared > remaining) {
        throw IoError::invalid_data(format("{} payload truncated: header declares {} B but file has {} B remaining",
                                           kind, declared, remaining));
    }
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

// Bytes read per step: the step's rows are still in the core's cache when
// they are checked, and a system call costs little against this much copying.
// On several threads other cores check most rows anyway, and a larger step
// pays the pool's start of a loop less often.
constexpr std::size_t READ_STEP_BYTES = std::size_t{256} << 10;
constexpr std::size_t POOLED_READ_STEP_BYTES = std::size_t{4} << 20;

// On several threads a step is read in chunks side by side, each by pread(2)
// at its own offset: the system's copy out of the page cache bounds a load,
// and one thread copies about 4 GB/s where several copy more.
constexpr std::size_t READ_CHUNK_BYTES = std::size_t{512} << 10;

// Exactly n bytes from offset; the end of the file first gives UnexpectedEof
// "failed to fill whole buffer", as a buffered read would.
void pread_exact(int fd, unsigned char* dst, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        ssize_t k = ::pread(fd, dst, std::min(n, MAX_IO_CHUNK), static_cast<off_t>(offset));
        if (k < 0) {
            if (errno == EINTR) continue;
            throw IoError::os(errno);
        }
        if (k == 0) throw IoError::unexpected_eof("failed to fill whole buffer");
        dst += k;
        n -= static_cast<std::size_t>(k);
        offset += static_cast<std::uint64_t>(k);
    }
}

// The rows of a chunk pass; nothing to look at.
struct NoRowCheck {
    template <class T>
    void operator()(std::uint64_t, const T*, std::uint64_t) const {}
};

// Blocks a step's rows are checked in on the pool, beside the chunked read
// of the next step. Checking a step on one thread takes 0.7 (rank values) to
// 1.2 (4-bit codes) times as long as reading it there, and the chunks read
// several times faster than one thread: twelve blocks keep the checks off
// the critical path on 15 threads (measured against four and eight), while
// a loop still wakes only as many workers as it has items.
constexpr std::uint64_t CHECK_BLOCKS_PER_STEP = 12;

// Checks rows first_row .. first_row + n_rows - 1 and, when next_step is
// given, runs it too; returns the refusal of the first failing row, if any.
// With more than one thread the rows go to the pool in blocks, beside
// next_step as one more item, so that the next read overlaps this check.
// Each block stops at its own first failing row, and the lowest block that
// fails holds the first one overall, whatever the thread count. An error of
// next_step (or any error other than a refusal) is thrown.
template <class T, class Check, class Next>
std::optional<IoError> check_rows(const Check& check, std::uint64_t first_row, const T* rows, std::uint64_t n_rows,
                                  std::uint64_t row_len, Next* next_step) {
    const bool on_pool = pool::num_threads() > 1 && (next_step != nullptr || n_rows > 1);
    const std::uint64_t block_rows =
        on_pool ? (n_rows + CHECK_BLOCKS_PER_STEP - 1) / CHECK_BLOCKS_PER_STEP : n_rows;
    std::vector<std::optional<IoError>> refusals((n_rows + block_rows - 1) / block_rows);
    auto check_block = [&](std::size_t b) {
        const std::uint64_t r0 = b * block_rows;
        try {
            check(first_row + r0, rows + r0 * row_len, std::min(block_rows, n_rows - r0));
        } catch (const IoError& e) {
            refusals[b] = e;
        }
    };
    if (on_pool) {
        const std::size_t side = next_step != nullptr ? 1 : 0;
        pool::for_each(side + refusals.size(), [&](std::size_t item) {
            if (item < side) {
                (*next_step)();
            } else {
                check_block(item - side);
            }
        });
    } else {
        // The rows are still in this core's cache: check them before reading on.
        check_block(0);
        if (next_step != nullptr) (*next_step)();
    }
    for (std::optional<IoError>& r : refusals) {
        if (r) return std::move(r);
    }
    return std::nullopt;
}

// Reads count elements (rows of row_len) in steps of whole rows into their
// final buffer, reserved in one piece before anything is read. Each step's
// rows go to check(first_row, rows, n_rows) while the next step is read (or,
// on one thread, right before it, while they are in cache); check must be
// safe to call from several threads at once. The first refusal is held back
// until the whole payload has been read, so an end of file or a read error
// still wins over it, as it would if the rows were checked after the read.
template <class T, class Check>
util::Buffer<T> read_rows(Reader& reader, std::uint64_t count, std::uint64_t row_len, const Check& check) {
    static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                  std::is_same_v<T, std::uint64_t>);
    if (count == 0) return {};
    util::Buffer<T> v = reserve_payload<T>(count);
    // Within the reservation, so nothing moves, and nothing is filled: the
    // reads write every element.
    v.resize(static_cast<std::size_t>(count));
    T* const data = v.data();
    const std::uint64_t n_rows = count / row_len;
    const bool pooled = pool::num_threads() > 1;
    const std::size_t step_bytes = pooled ? POOLED_READ_STEP_BYTES : READ_STEP_BYTES;
    // Steps only pay where a check overlaps them; unchecked rows are one read.
    const std::uint64_t step_rows = std::is_same_v<Check, NoRowCheck>
                                        ? n_rows
                                        : std::max<std::uint64_t>(1, step_bytes / (row_len * sizeof(T)));
    auto rows_of_step = [&](std::uint64_t r) { return std::min(step_rows, n_rows - r); };
    // Pooled reads go by offset: the payload bytes the reader already holds
    // are taken from it first, and the rest starts at the descriptor's position.
    auto* const bytes = reinterpret_cast<unsigned char*>(data);
    std::uint64_t drained = 0;
    std::uint64_t base = 0;
    if (pooled) {
        drained = std::min<std::uint64_t>(reader.buffered(), count * sizeof(T));
        reader.read_exact(bytes, static_cast<std::size_t>(drained));
        const off_t at = ::lseek(reader.fd(), 0, SEEK_CUR);
        if (at < 0) throw IoError::os(errno);
        base = static_cast<std::uint64_t>(at);
    }
    // Payload bytes [from, to) in chunks on the pool; of several failures the
    // one nearest the start of the file is reported, as a sequential read
    // would have met it first.
    auto read_chunks = [&](std::uint64_t from, std::uint64_t to) {
        from = std::max(from, drained);
        if (from >= to) return;
        const std::size_t chunks = static_cast<std::size_t>((to - from + READ_CHUNK_BYTES - 1) / READ_CHUNK_BYTES);
        std::vector<std::optional<IoError>> errors(chunks);
        pool::for_each(chunks, [&](std::size_t c) {
            const std::uint64_t c0 = from + c * READ_CHUNK_BYTES;
            const std::uint64_t c1 = std::min<std::uint64_t>(to, c0 + READ_CHUNK_BYTES);
            try {
                pread_exact(reader.fd(), bytes + c0, static_cast<std::size_t>(c1 - c0), base + (c0 - drained));
            } catch (const IoError& e) {
                errors[c] = e;
            }
        });
        for (std::optional<IoError>& e : errors) {
            if (e) throw *e;
        }
    };
    auto read_step = [&](std::uint64_t r) {
        T* rows = data + r * row_len;
        const std::size_t elems = static_cast<std::size_t>(rows_of_step(r) * row_len);
        if (pooled) {
            const std::uint64_t from = r * row_len * sizeof(T);
            read_chunks(from, from + elems * sizeof(T));
        } else {
            reader.read_exact(rows, elems * sizeof(T));
        }
        if constexpr (!LITTLE_ENDIAN_HOST && sizeof(T) > 1) {
            for (std::size_t i = 0; i < elems; ++i) rows[i] = swap_bytes(rows[i]);
        }
    };

    std::optional<IoError> refusal;
    read_step(0);
    for (std::uint64_t r = 0; r < n_rows; r += step_rows) {
        const std::uint64_t next = r + rows_of_step(r);
        auto read_next = [&] { read_step(next); };
        decltype(read_next)* next_step = next < n_rows ? &read_next : nullptr;
        if (std::is_same_v<Check, NoRowCheck> || refusal) {
            if (next_step != nullptr) read_next();
        } else {
            refusal = check_rows(check, r, static_cast<const T*>(data + r * row_len), rows_of_step(r), row_len,
                                 next_step);
        }
    }
    if (refusal) throw *refusal;
    return v;
}

}  // namespace

template <class T>
util::Buffer<T> read_le_vec(Reader& reader, std::uint64_t count) {
    static_assert(std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint64_t>);
    return read_rows<T>(reader, count, 1, NoRowCheck{});
}

template util::Buffer<std::uint16_t> read_le_vec<std::uint16_t>(Reader&, std::uint64_t);
template util::Buffer<std::uint64_t> read_le_vec<std::uint64_t>(Reader&, std::uint64_t);

util::Buffer<std::uint8_t> try_alloc_zeroed(std::uint64_t length) {
    util::Buffer<std::uint8_t> v = reserve_payload<std::uint8_t>(length);
    v.resize(static_cast<std::size_t>(length), 0);
    return v;
}

// ---- building an index from its parts --------------------------------------

rank::Rank rank_from_parts(std::uint64_t dim, std::uint64_t n_vectors, util::Buffer<std::uint16_t> ranks) {
    std::uint64_t expected = mul_or_throw(n_vectors, dim, "QBR1 n_vectors * dim overflows usize");
    if (ranks.size() != expected) throw IoError::invalid_data("QBR1 payload length does not match dim * n_vectors");
    rank::Rank index;
    index.ranks = std::move(ranks);
    index.dim = dim;
    index.n_vectors = n_vectors;
    return index;
}

namespace {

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
    std::uint64_t expected = mul_or_throw(n_vectors, dim / 64, "QBBM n_vectors * dim/64 overflows usize");
    if (words.size() != expected) {
        throw IoError::invalid_data(
            format("QBBM payload length {} does not match expected {} u64 lanes", words.size(), expected));
    }
    bitmap::Bitmap index;
    index.words = std::move(words);
    index.dim = dim;
    index.n_top = n_top;
    index.qpv = dim / 64;
    index.n_vectors = n_vectors;
    return index;
}

sign_bitmap::SignBitmap sign_bitmap_from_parts(util::Buffer<std::uint64_t> words, std::uint64_t dim,
                                               std::uint64_t n_vectors) {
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

using Body = std::function<void(Writer&)>;

std::size_t last_slash(const std::string& path) { return path.rfind('/'); }

// The directory part of a path including its final '/', or "" for a bare name.
std::string dir_prefix(const std::string& path) {
    std::size_t s = last_slash(path);
    return s == std::string::npos ? std::string() : path.substr(0, s + 1);
}

std::string base_name(const std::string& path) {
    std::size_t s = last_slash(path);
    return s == std::string::npos ? path : path.substr(s + 1);
}

std::string read_link(const std::string& path) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) throw IoError::os(errno);
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// Where and how a write lands.
struct Destination {
    enum class Mode {
        Create,   // nothing there yet: a new regular file at target
        Replace,  // a regular file at target: replaced, keeping its permission bits
        InPlace,  // something else (a device, a pipe, a directory): opened and truncated in place
    };
    Mode mode;
    std::string target;
    mode_t permissions = 0;
};

// Follows symbolic links in the last component, so that a link keeps
// pointing at the file it names and that file is what gets replaced.
Destination resolve_destination(const std::string& path) {
    constexpr int MAX_LINK_HOPS = 40;
    std::string current = path;
    for (int hops = 0;; ++hops) {
        // "dir/" or "": let open(2) report it as it would.
        if (base_name(current).empty()) return {Destination::Mode::InPlace, path};
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return {Destination::Mode::Create, current};
            throw IoError::os(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (hops == MAX_LINK_HOPS) throw IoError::os(ELOOP);
            std::string link = read_link(current);
            current = (!link.empty() && link[0] == '/') ? link : dir_prefix(current) + link;
            continue;
        }
        if (S_ISREG(st.st_mode)) return {Destination::Mode::Replace, current, st.st_mode & 0777};
        return {Destination::Mode::InPlace, path};
    }
}

std::uint64_t temp_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL;
    x ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x += counter.fetch_add(1, std::memory_order_relaxed) * 0xbf58476d1ce4e5b9ULL;
    // splitmix64 finaliser
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A new file beside the destination, removed again unless committed.
class TempFile {
public:
    explicit TempFile(const std::string& target) {
        constexpr int MAX_ATTEMPTS = 100;
        // Keep the name short enough for any file system's name limit.
        std::string stem = dir_prefix(target) + "." + base_name(target).substr(0, 64) + ".";
        for (int attempt = 0;; ++attempt) {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(temp_suffix()));
            std::string candidate = stem + hex + ".tmp";
            try {
                file_ = File::open(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666);
                path_ = std::move(candidate);
                return;
            } catch (const IoError& e) {
                if (e.os_error() != EEXIST || attempt + 1 == MAX_ATTEMPTS) throw;
            }
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        file_.close();
        if (!committed_) ::unlink(path_.c_str());
    }

    int fd() const { return file_.fd(); }
    const std::string& path() const { return path_; }
    int close() { return file_.close(); }
    void commit() { committed_ = true; }

private:
    File file_;
    std::string path_;
    bool committed_ = false;
};

void sync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) throw IoError::os(errno);
    }
}

// Writes to what is already at path (a device or a pipe), truncating it.
void write_in_place(const std::string& path, const Body& body) {
    File file = File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    Writer writer(file.fd());
    try {
        body(writer);
        writer.flush();
    } catch (const IoError&) {
        // One more attempt for what the buffer still holds; the first error is the one reported.
        try {
            writer.flush();
        } catch (const IoError&) {
        }
        throw;
    }
    // A failure of the close itself is not reported.
    file.close();
}

// Writes a complete new file beside the destination and renames it over the
// destination only once it is complete and synced; on any failure the new
// file is removed and the destination is left exactly as it was.
void write_replacing(const Destination& dest, const Body& body) {
    TempFile temp(dest.target);
    if (dest.mode == Destination::Mode::Replace && ::fchmod(temp.fd(), dest.permissions) != 0) {
        throw IoError::os(errno);
    }
    Writer writer(temp.fd());
    body(writer);
    writer.flush();
    sync_retrying(temp.fd());
    // Unlike an in-place write, a failed close here means the new file may be
    // incomplete, so it must not replace the old one.
    if (int err = temp.close(); err != 0 && err != EINTR) throw IoError::os(err);
    if (::rename(temp.path().c_str(), dest.target.c_str()) != 0) throw IoError::os(errno);
    temp.commit();
}

void write_index_file(const std::string& path, const Body& body) {
    check_path(path);
    Destination dest = resolve_destination(path);
    if (dest.mode == Destination::Mode::InPlace) {
        write_in_place(path, body);
    } else {
        write_replacing(dest, body);
    }
}

template <class T>
void write_le_elements(Writer& writer, std::span<const T> values) {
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
    std::vector<std::uint8_t> h(magic, magic + 4);
    h.push_back(1);
    return h;
}

}  // namespace

void write_rank(const rank::Rank& index, const std::string& path) {
    std::uint64_t payload = rank_payload_bytes(index.n_vectors, index.dim);
    check_payload_bytes(payload);
    assert_eq(index.ranks.size(), payload / 2, "rank buffer length must equal n_vectors * dim");
    std::vector<std::uint8_t> header = header_start("QBR1");
    put_u32_le(header, index.dim);
    put_u32_le(header, index.n_vectors);
    write_index_file(path, [&](Writer& w) {
        w.write_all(header.data(), header.size());
        write_le_elements<std::uint16_t>(w, index.ranks);
    });
}

void write_rankquant(const quant::RankQuant& index, const std::string& path) {
    std::uint64_t payload = rankquant_payload_bytes(index.dim, index.n_vectors, index.bits);
    check_payload_bytes(payload);
    assert_eq(index.codes.size(), payload, "code buffer length must equal n_vectors * bytes_per_vec");
    std::vector<std::uint8_t> header = header_start("QBRQ");
    header.push_back(index.bits);
    put_u32_le(header, index.dim);
    put_u32_le(header, index.n_vectors);
    write_index_file(path, [&](Writer& w) {
        w.write_all(header.data(), header.size());
        w.write_all(index.codes.data(), index.codes.size());
    });
}

void write_bitmap(const bitmap::Bitmap& index, const std::string& path) {
    std::uint64_t payload = bitmap_payload_bytes(index.dim, index.n_vectors, "QBBM");
    check_payload_bytes(payload);
    assert_eq(index.words.size(), payload / 8, "bitmap buffer length must equal n_vectors * dim / 64");
    std::vector<std::uint8_t> header = header_start("QBBM");
    put_u32_le(header, index.dim);
    put_u32_le(header, index.n_top);
    put_u32_le(header, index.n_vectors);
    write_index_file(path, [&](Writer& w) {
        w.write_all(header.data(), header.size());
        write_le_elements<std::uint64_t>(w, index.words);
    });
}

void write_sign_bitmap(const sign_bitmap::SignBitmap& index, const std::string& path) {
    std::uint64_t payload = bitmap_payload_bytes(index.dim, index.n_vectors, "QBSB");
    check_payload_bytes(payload);
    assert_eq(index.words.size(), payload / 8, "sign bitmap buffer length must equal n_vectors * dim / 64");
    std::vector<std::uint8_t> header = header_start("QBSB");
    put_u32_le(header, index.dim);
    put_u32_le(header, index.n_vectors);
    write_index_file(path, [&](Writer& w) {
        w.write_all(header.data(), header.size());
        write_le_elements<std::uint64_t>(w, index.words);
    });
}

// ---- reading -----------------------------------------------------------------

namespace {

// An open index file: its descriptor, the length measured before any read,
// and the buffered reader over it. The file closes when this goes away.
struct OpenedFile {
    File file;
    std::uint64_t length;
    Reader reader;

    explicit OpenedFile(const std::string& path)
        : file(File::open(path, O_RDONLY)), length(file.length()), reader(file.fd()) {}
};

void read_magic(Reader& reader, std::string_view kind, const char* current, const char* legacy,
                std::string_view class_name) {
    char magic[4];
    read_header_bytes(reader, magic, 4, kind, "magic");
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
    explicit RankRowCheck(std::uint64_t dim) : dim_(dim) {}

    void operator()(std::uint64_t first_row, const std::uint16_t* rows, std::uint64_t n_rows) const {
        // Only the first dim flags are ever counted, and each row clears them
        // again; marks of larger values may stay behind, since nothing reads them.
        const std::unique_ptr<std::uint8_t[]> table(new std::uint8_t[std::size_t{1} << 16]);
        std::uint8_t* seen = table.get();
        std::memset(seen, 0, dim_);
        for (std::uint64_t i = 0; i < n_rows; ++i) {
            const std::uint16_t* row = rows + i * dim_;
            mark(row, seen);
            if (count_marked(seen) != dim_) throw_first_fault(row, first_row + i);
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
            n += (w * BYTE_ONES) >> 56;
        }
        for (; v < dim_; ++v) n += seen[v];
        return n;
    }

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
        fail(format("QBR1 row {} failed the permutation count but holds no fault", r));
    }

    std::uint64_t dim_;
};

// A row's bytes as little-endian 64-bit words, the last one padded with zero
// bytes; f(word) for each.
template <class F>
void for_each_word(const std::uint8_t* row, std::uint64_t n_bytes, F&& f) {
    std::uint64_t i = 0;
    for (; i + 8 <= n_bytes; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, row + i, 8);
        if constexpr (!LITTLE_ENDIAN_HOST) w = swap_bytes(w);
        f(w);
    }
    if (i < n_bytes) {
        std::uint64_t w = 0;
        for (unsigned k = 0; i + k < n_bytes; ++k) w |= std::uint64_t{row[i + k]} << (8 * k);
        f(w);
    }
}

// Every row must hold each code exactly dim / 2^bits times. Each width has a
// count of its own that is exact but cheap; a row it refuses is counted again
// code by code for the error, which names the lowest bucket at fault.
class RankQuantRowCheck {
public:
    RankQuantRowCheck(std::uint64_t dim, unsigned bits)
        : dim_(dim),
          bits_(bits),
          bytes_per_vec_(dim * bits / 8),
          expected_(dim >> bits),
          nibble_counts_(bits == 4 ? 256 : 0) {
        // Per byte value, how often each 4-bit code occurs in it (0, 1 or 2), one byte lane per code.
        for (std::size_t x = 0; x < nibble_counts_.size(); ++x) {
            nibble_counts_[x].lanes[x & 15] += 1;
            nibble_counts_[x].lanes[x >> 4] += 1;
        }
    }

    void operator()(std::uint64_t first_row, const std::uint8_t* rows, std::uint64_t n_rows) const {
        for (std::uint64_t i = 0; i < n_rows; ++i) {
            const std::uint8_t* row = rows + i * bytes_per_vec_;
            const bool balanced = bits_ == 1 ? balanced_1(row) : bits_ == 2 ? balanced_2(row) : balanced_4(row);
            if (!balanced) throw_first_fault(row, first_row + i);
        }
    }

private:
    // Code 1 occurs dim / 2 times; code 0 fills the rest.
    bool balanced_1(const std::uint8_t* row) const {
        std::uint64_t ones = 0;
        for_each_word(row, bytes_per_vec_, [&](std::uint64_t w) { ones += static_cast<std::uint64_t>(std::popcount(w)); });
        return ones == expected_;
    }

    // Codes 1, 2 and 3 from the two bits of each field; code 0 (which the
    // zero padding adds to) fills the rest.
    bool balanced_2(const std::uint8_t* row) const {
        constexpr std::uint64_t LOW = 0x5555555555555555ULL;
        std::uint64_t n1 = 0, n2 = 0, n3 = 0;
        for_each_word(row, bytes_per_vec_, [&](std::uint64_t w) {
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
        constexpr std::uint64_t BLOCK = 248;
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
                a += at((w << 4) & 0xff0);
                b += at((w >> 4) & 0xff0);
                a += at((w >> 12) & 0xff0);
                b += at((w >> 20) & 0xff0);
                a += at((w >> 28) & 0xff0);
                b += at((w >> 36) & 0xff0);
                a += at((w >> 44) & 0xff0);
                b += at((w >> 52) & 0xff0);
            }
            for (; i < end; ++i) a += at(std::uint64_t{row[i]} << 4);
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
            for (unsigned j = 0; j < codes_per_byte; ++j) ++counts[(row[i] >> (j * bits_)) & (levels - 1)];
        }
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
        OpenedFile f(path);
        read_magic(f.reader, "QBR1", "QBR1", "ZNR1", "Rank");
        read_version(f.reader, "QBR1");
        dim = read_u32_le(f.reader, "QBR1", "dim");
        check_dim(dim);
        n_vectors = read_u32_le(f.reader, "QBR1", "n_vectors");
        check_n_vectors(n_vectors);
        std::uint64_t payload = rank_payload_bytes(n_vectors, dim);
        check_payload_bytes(payload);
        check_payload_matches_file(f.reader, "QBR1", f.length, payload);
        ranks = read_rows<std::uint16_t>(f.reader, payload / 2, dim, RankRowCheck(dim));
    }
    return rank_from_parts(dim, n_vectors, std::move(ranks));
}

quant::RankQuant read_rankquant(const std::string& path) {
    util::Buffer<std::uint8_t> codes;
    std::uint64_t dim = 0;
    std::uint64_t n_vectors = 0;
    std::uint8_t bits = 0;
    {
        OpenedFile f(path);
        read_magic(f.reader, "QBRQ", "QBRQ", "ZNRQ", "RankQuant");
        read_version(f.reader, "QBRQ");
        bits = read_header_byte(f.reader, "QBRQ", "bits");
        if (!valid_bits(bits)) throw unsupported_bits(bits);
        dim = read_u32_le(f.reader, "QBRQ", "dim");
        check_dim(dim);
        check_rankquant_dim_multiples(dim, bits);
        n_vectors = read_u32_le(f.reader, "QBRQ", "n_vectors");
        check_n_vectors(n_vectors);
        std::uint64_t payload = rankquant_payload_bytes(dim, n_vectors, bits);
        check_payload_bytes(payload);
        check_payload_matches_file(f.reader, "QBRQ", f.length, payload);
        codes = read_rows<std::uint8_t>(f.reader, payload, rankquant_bytes_per_vec(dim, bits),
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
        OpenedFile f(path);
        read_magic(f.reader, "QBBM", "QBBM", "ZNBM", "Bitmap");
        read_version(f.reader, "QBBM");
        dim = read_u32_le(f.reader, "QBBM", "dim");
        check_dim(dim);
        if (dim % 64 != 0) throw IoError::invalid_data(format("QBBM dim {} is not a multiple of 64", dim));
        n_top = read_u32_le(f.reader, "QBBM", "n_top");
        if (n_top == 0 || n_top >= dim) {
            throw IoError::invalid_data(format("QBBM n_top {} must satisfy 0 < n_top < dim ({})", n_top, dim));
        }
        n_vectors = read_u32_le(f.reader, "QBBM", "n_vectors");
        check_n_vectors(n_vectors);
        std::uint64_t payload = bitmap_payload_bytes(dim, n_vectors, "QBBM");
        check_payload_bytes(payload);
        check_payload_matches_file(f.reader, "QBBM", f.length, payload);
        words = read_rows<std::uint64_t>(f.reader, payload / 8, dim / 64, BitmapRowCheck{dim / 64, n_top});
    }
    return bitmap_from_parts(std::move(words), dim, n_top, n_vectors);
}

sign_bitmap::SignBitmap read_sign_bitmap(const std::string& path) {
    util::Buffer<std::uint64_t> words;
    std::uint64_t dim = 0;
    std::uint64_t n_vectors = 0;
    {
        OpenedFile f(path);
        read_magic(f.reader, "QBSB", "QBSB", "ZNSB", "SignBitmap");
        read_version(f.reader, "QBSB");
        dim = read_u32_le(f.reader, "QBSB", "dim");
        check_sign_bitmap_dim(dim);
        n_vectors = read_u32_le(f.reader, "QBSB", "n_vectors");
        check_n_vectors(n_vectors);
        std::uint64_t payload = bitmap_payload_bytes(dim, n_vectors, "QBSB");
        check_payload_bytes(payload);
        check_payload_matches_file(f.reader, "QBSB", f.length, payload);
        words = read_le_vec<std::uint64_t>(f.reader, payload / 8);
    }
    return sign_bitmap_from_parts(std::move(words), dim, n_vectors);
}

}  // namespace quibre::rank_io
