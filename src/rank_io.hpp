// The four index file formats and the checks they share: header fields,
// limits, payload sizes, the row checks, and building an index from the
// parts of a file. The operating-system side (descriptors, buffers, the
// pooled reader, the replace) is in file.hpp.
//
// Every index file is a 4-byte magic, a version byte (1), little-endian
// unsigned header fields, then the stored rows, ending exactly at the end of
// the file. Readers check every header field and the payload size against the
// file length before they reserve payload memory, so a hostile header cannot
// force a large allocation. Writers check the payload limit before the path
// is touched.
//
// Every failure is thrown as IoError; a broken invariant of the index handed
// to a writer is an internal failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bitmap.hpp"
#include "file.hpp"
#include "quant.hpp"
#include "rank.hpp"
#include "sign_bitmap.hpp"

namespace quibre::rank_io {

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
