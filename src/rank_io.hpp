// The index file layer: IoError, buffered reading and writing, the header
// checks shared by every kind, and the four index file formats.
//
// Every index file is a 4-byte magic, a version byte (1), little-endian
// unsigned header fields, then the stored rows, ending exactly at the end of
// the file. Readers check every header field and the payload size against the
// file length before they reserve payload memory, so a hostile header cannot
// force a large allocation. Writers replace an existing regular file only once
// the new one is complete and synced: a failed write leaves the old file as it
// was.
//
// Every failure is thrown as IoError; a broken invariant of the index handed
// to a writer is an internal failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap.hpp"
#include "quant.hpp"
#include "rank.hpp"
#include "sign_bitmap.hpp"

namespace quibre::rank_io {

class IoError {
public:
    enum class Kind { InvalidData, UnexpectedEof, InvalidInput, WriteZero, Os };

    static IoError invalid_data(std::string message) { return IoError(Kind::InvalidData, std::move(message), 0); }
    static IoError unexpected_eof(std::string message) { return IoError(Kind::UnexpectedEof, std::move(message), 0); }
    static IoError invalid_input(std::string message) { return IoError(Kind::InvalidInput, std::move(message), 0); }
    static IoError write_zero(std::string message) { return IoError(Kind::WriteZero, std::move(message), 0); }
    static IoError os(int errnum) { return IoError(Kind::Os, {}, errnum); }

    Kind kind() const noexcept { return kind_; }
    int os_error() const noexcept { return errno_; }
    // The message, or for an operating-system error "{description} (os error {n})".
    std::string text() const;

private:
    IoError(Kind kind, std::string message, int errnum) : kind_(kind), message_(std::move(message)), errno_(errnum) {}
    Kind kind_;
    std::string message_;
    int errno_;
};

// Size of the read and write buffers.
inline constexpr std::size_t BUFFER_SIZE = 8192;

// An open file descriptor, closed when the object goes away.
class File {
public:
    File() = default;
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // open(2) with close-on-exec, repeated when a signal interrupts it. A path
    // holding a NUL byte is refused with InvalidInput before anything is opened.
    static File open(const std::string& path, int flags, unsigned mode = 0);

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    // The size that fstat(2) reports.
    std::uint64_t length() const;
    // Closes the descriptor; returns 0 or the error number of close(2).
    int close() noexcept;

private:
    int fd_ = -1;
};

// Throws InvalidInput "file name contained an unexpected NUL byte" when the
// path holds a NUL byte.
void check_path(const std::string& path);

// Buffered reader over an open descriptor (not owned).
class Reader {
public:
    explicit Reader(int fd);

    // Reads exactly n bytes; the end of the file first gives UnexpectedEof
    // "failed to fill whole buffer". Requests of a whole buffer or more that
    // find the buffer empty go straight into dst.
    void read_exact(void* dst, std::size_t n);
    // Bytes read from the file and not yet handed out.
    std::size_t buffered() const noexcept { return filled_ - pos_; }
    int fd() const noexcept { return fd_; }

private:
    int fd_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
};

// Buffered writer over an open descriptor (not owned).
class Writer {
public:
    explicit Writer(int fd);

    // Appends n bytes. A block that does not fit in the free space first
    // empties the buffer; a block of a whole buffer or more goes to the file
    // directly (WriteZero "failed to write whole buffer" when the system takes
    // no bytes).
    void write_all(const void* data, std::size_t n);
    // Empties the buffer (WriteZero "failed to write the buffered data" when
    // the system takes no bytes). Bytes not written stay in the buffer.
    void flush();
    std::size_t buffered() const noexcept { return len_; }

private:
    int fd_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t len_ = 0;
};

// ---- header fields and limit checks ---------------------------------------

// UnexpectedEof "{kind} header truncated while reading {field}".
IoError truncated_field(std::string_view kind, std::string_view field);
// Exactly four bytes, little-endian; the end of the file gives truncated_field.
std::uint32_t read_u32_le(Reader& reader, std::string_view kind, std::string_view field);
// Exactly one byte, which must be 1.
void read_version(Reader& reader, std::string_view kind);

void check_dim(std::uint64_t dim);
void check_sign_bitmap_dim(std::uint64_t dim);
void check_n_vectors(std::uint64_t n_vectors);
void check_payload_bytes(std::uint64_t bytes);

// Payload sizes in bytes, with overflow detection (InvalidData).
std::uint64_t rank_payload_bytes(std::uint64_t n_vectors, std::uint64_t dim);
std::uint64_t rankquant_bytes_per_vec(std::uint64_t dim, std::uint64_t bits);
std::uint64_t rankquant_payload_bytes(std::uint64_t dim, std::uint64_t n_vectors, std::uint64_t bits);
std::uint64_t bitmap_payload_bytes(std::uint64_t dim, std::uint64_t n_vectors, std::string_view kind);

// The declared payload must be exactly the bytes left in the file after what
// has been read so far; file_length is the size measured right after opening.
void check_payload_matches_file(Reader& reader, std::string_view kind, std::uint64_t file_length,
                                std::uint64_t declared);

// count little-endian elements (T is std::uint16_t or std::uint64_t), reserved
// in one piece before anything is read.
template <class T>
util::Buffer<T> read_le_vec(Reader& reader, std::uint64_t count);

// length zero bytes, reserved in one piece.
util::Buffer<std::uint8_t> try_alloc_zeroed(std::uint64_t length);

// ---- building an index from the parts of a file ---------------------------

rank::Rank rank_from_parts(std::uint64_t dim, std::uint64_t n_vectors, util::Buffer<std::uint16_t> ranks);
quant::RankQuant rankquant_from_parts(util::Buffer<std::uint8_t> codes, std::uint64_t dim, std::uint64_t n_vectors,
                                      std::uint8_t bits);
bitmap::Bitmap bitmap_from_parts(util::Buffer<std::uint64_t> words, std::uint64_t dim, std::uint64_t n_top,
                                 std::uint64_t n_vectors);
sign_bitmap::SignBitmap sign_bitmap_from_parts(util::Buffer<std::uint64_t> words, std::uint64_t dim,
                                               std::uint64_t n_vectors);

// ---- the four file formats --------------------------------------------------

void write_rank(const rank::Rank& index, const std::string& path);
rank::Rank read_rank(const std::string& path);

void write_rankquant(const quant::RankQuant& index, const std::string& path);
quant::RankQuant read_rankquant(const std::string& path);

void write_bitmap(const bitmap::Bitmap& index, const std::string& path);
bitmap::Bitmap read_bitmap(const std::string& path);

void write_sign_bitmap(const sign_bitmap::SignBitmap& index, const std::string& path);
sign_bitmap::SignBitmap read_sign_bitmap(const std::string& path);

}  // namespace quibre::rank_io
