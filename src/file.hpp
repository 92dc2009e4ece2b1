// The operating-system side of index files: the error value, descriptors,
// buffered reading and writing, the payload reader that checks rows while it
// reads on, and the replace that leaves the old file whole until the new one
// is complete and nothing behind when the process is killed.
//
// Every failure is thrown as IoError. The formats themselves (headers,
// payload sizes, row checks) live in rank_io.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
    // The descriptor's offset, which is past the bytes still buffered.
    std::uint64_t file_offset() const;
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
    // Of the bytes it is given, hands only those from stream offset begin up
    // to end to the descriptor, at its current offset; the rest are dropped.
    // Lets one part of a file be written before another from the same body.
    Writer(int fd, std::uint64_t begin, std::uint64_t end);

    // Appends n bytes. A block that does not fit in the free space first
    // empties the buffer; a block of a whole buffer or more goes to the file
    // directly (WriteZero "failed to write whole buffer" when the system takes
    // no bytes).
    void write_all(const void* data, std::size_t n);
    // Empties the buffer (WriteZero "failed to write the buffered data" when
    // the system takes no bytes). Bytes not written stay in the buffer.
    void flush();
    std::size_t buffered() const noexcept { return len_; }
    // Bytes the system has taken so far.
    std::uint64_t written() const noexcept { return written_; }

private:
    void write_through(const unsigned char* in, std::size_t n);

    int fd_;
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t len_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t skip_ = 0;                   // bytes still to drop before the kept range
    std::uint64_t keep_ = UINT64_MAX;          // bytes of the kept range still to come
};

// A file opened for reading: its descriptor, the length measured before any
// read, and the buffered reader over it. The file closes when this goes away.
struct InputFile {
    File file;
    std::uint64_t length;
    Reader reader;

    explicit InputFile(const std::string& path);
};

// Called with rows first_row .. first_row + n_rows - 1 as they arrive; it may
// rewrite them in place and refuses a row by throwing IoError. It must be
// safe to call from several threads at once, on disjoint rows.
using RowCheck = std::function<void(std::uint64_t first_row, unsigned char* rows, std::uint64_t n_rows)>;

// Reads n_rows rows of row_bytes each into dst (room for all of them) in steps
// of whole rows, and hands each step to check (when given) while the next one
// is read. The first refusal is held back until the whole payload has been
// read, so an end of file or a read error still wins over it, as it would if
// the rows were checked after the read; of several refusals the first row's
// is thrown, whatever the thread count.
void read_rows(Reader& reader, unsigned char* dst, std::uint64_t n_rows, std::uint64_t row_bytes,
               const RowCheck* check);

// Produces a file's bytes through the writer; the writer is emptied afterwards.
using WriteBody = std::function<void(Writer&)>;

// Writes body's bytes, `length` of them, to path.
//
// The destination is first opened for writing as any program opens a path
// (symbolic links followed by the kernel, under its permission checks and
// link protections), without truncating it; a refusal is that open's error
// and nothing else happens. What is written then depends on what was opened:
// - nothing at path: a new file, written unnamed beside it and linked in only
//   once complete and synced, so a failed or killed write leaves no file (a
//   symbolic link to nothing is the kernel's to follow: its target is created
//   first, empty, and then replaced as below). Where the file system has no
//   unnamed files it is written under a hidden name, which a kill can leave;
// - a regular file that a new one can stand in for, with the same owner,
//   group, permission bits and extended attributes (the access list among
//   them), on the same mount, in a directory that lets it be renamed over
//   the name and lets a hidden name be removed again: replaced by a
//   complete, synced new file, renamed over the same name once that name is
//   seen to still be the opened file. A failed write leaves the old file as
//   it was and a killed one nothing beside it (but for a kill in the moment
//   between the new file's hidden link and the rename). A hard link to the
//   old file keeps the old contents;
// - any other regular file (another user's, in a directory that refuses new
//   files or the rename, mounted over its name, with an attribute that
//   cannot be copied, or whose name cannot be found): written in place, as a
//   plain open and write would, after room for the new length is made, so a
//   full disk or the file-size limit leaves the old contents and length
//   whole; a kill during that write, or a copy-on-write file system that
//   runs out of room while it overwrites, leaves a damaged file;
// - anything else (a device, a pipe): written through as it is.
// A destination that another file takes while the write runs starts it
// again from the open, a few times at most (then EAGAIN): the file it
// displaced is never written. An error in syncing the directory is
// reported, though the new file is in place by then.
void write_file(const std::string& path, std::uint64_t length, const WriteBody& body);

}  // namespace quibre::rank_io
