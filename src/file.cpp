#include "file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "failure.hpp"
#include "pool.hpp"

namespace quibre::rank_io {

namespace {

// strerror_r comes in two flavours; both end up here.
[[maybe_unused]] const char* pick_message(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* pick_message(const char* message, const char*) { return message; }

// One system call moves at most this many bytes (Linux caps a call near 2 GiB).
constexpr std::size_t MAX_IO_CHUNK = std::size_t{1} << 30;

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

// ---- descriptors, reader, writer ----------------------------------------------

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

std::uint64_t Reader::file_offset() const {
    const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) throw IoError::os(errno);
    return static_cast<std::uint64_t>(offset);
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

InputFile::InputFile(const std::string& path)
    : file(File::open(path, O_RDONLY)), length(file.length()), reader(file.fd()) {}

// ---- reading a payload while its rows are checked -------------------------------

namespace {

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
template <class Next>
std::optional<IoError> check_rows(const RowCheck& check, std::uint64_t first_row, unsigned char* rows,
                                  std::uint64_t n_rows, std::uint64_t row_bytes, Next* next_step) {
    const bool on_pool = pool::num_threads() > 1 && (next_step != nullptr || n_rows > 1);
    const std::uint64_t block_rows =
        on_pool ? (n_rows + CHECK_BLOCKS_PER_STEP - 1) / CHECK_BLOCKS_PER_STEP : n_rows;
    std::vector<std::optional<IoError>> refusals((n_rows + block_rows - 1) / block_rows);
    auto check_block = [&](std::size_t b) {
        const std::uint64_t r0 = b * block_rows;
        try {
            check(first_row + r0, rows + r0 * row_bytes, std::min(block_rows, n_rows - r0));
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

}  // namespace

void read_rows(Reader& reader, unsigned char* dst, std::uint64_t n_rows, std::uint64_t row_bytes,
               const RowCheck* check) {
    if (n_rows == 0) return;
    const std::uint64_t total = n_rows * row_bytes;
    const bool pooled = pool::num_threads() > 1;
    const std::size_t step_bytes = pooled ? POOLED_READ_STEP_BYTES : READ_STEP_BYTES;
    // Steps only pay where a check overlaps them; unchecked rows are one read.
    const std::uint64_t step_rows = check == nullptr ? n_rows : std::max<std::uint64_t>(1, step_bytes / row_bytes);
    auto rows_of_step = [&](std::uint64_t r) { return std::min(step_rows, n_rows - r); };
    // Pooled reads go by offset: the payload bytes the reader already holds
    // are taken from it first, and the rest starts at the descriptor's position.
    std::uint64_t drained = 0;
    std::uint64_t base = 0;
    if (pooled) {
        drained = std::min<std::uint64_t>(reader.buffered(), total);
        reader.read_exact(dst, static_cast<std::size_t>(drained));
        base = reader.file_offset();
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
                pread_exact(reader.fd(), dst + c0, static_cast<std::size_t>(c1 - c0), base + (c0 - drained));
            } catch (const IoError& e) {
                errors[c] = e;
            }
        });
        for (std::optional<IoError>& e : errors) {
            if (e) throw *e;
        }
    };
    auto read_step = [&](std::uint64_t r) {
        const std::uint64_t from = r * row_bytes;
        const std::uint64_t n = rows_of_step(r) * row_bytes;
        if (pooled) {
            read_chunks(from, from + n);
        } else {
            reader.read_exact(dst + from, static_cast<std::size_t>(n));
        }
    };

    std::optional<IoError> refusal;
    read_step(0);
    for (std::uint64_t r = 0; r < n_rows; r += step_rows) {
        const std::uint64_t next = r + rows_of_step(r);
        auto read_next = [&] { read_step(next); };
        decltype(read_next)* next_step = next < n_rows ? &read_next : nullptr;
        if (check == nullptr || refusal) {
            if (next_step != nullptr) read_next();
        } else {
            refusal = check_rows(*check, r, dst + r * row_bytes, rows_of_step(r), row_bytes, next_step);
        }
    }
    if (refusal) throw *refusal;
}

// ---- writing -----------------------------------------------------------------
//
// What a write replaces is decided by the kernel: the destination is opened
// for writing first, as any program opens a path (file permissions, symbolic
// link protections and nosymfollow mounts all apply), and only the file
// behind that descriptor is replaced, in the directory that holds it, once
// the name there is seen to still be that file.

namespace {

// The directory part of a path as open(2) takes it, and the last component.
std::string directory_of(const std::string& path) {
    const std::size_t s = path.rfind('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? std::string("/") : path.substr(0, s);
}

std::string base_name(const std::string& path) {
    const std::size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// A last component that names an entry a file could be linked as.
bool linkable_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct stat status_of(const File& file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) throw IoError::os(errno);
    return st;
}

// A name inside a directory, the directory held open so that every step
// after the lookup acts on the same directory whatever happens to its path.
struct Place {
    File dir;  // O_PATH: lookups and links need no read permission
    std::string name;

    // The entry itself, not what a symbolic link there names; errno is set
    // when there is none.
    bool entry(struct stat& st) const { return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; }
    bool holds(const struct stat& file) const {
        struct stat st;
        return entry(st) && same_file(st, file);
    }
};

Place place_of(const std::string& path) { return {File::open(directory_of(path), O_PATH | O_DIRECTORY), base_name(path)}; }

// The name under which /proc shows the process's descriptor fd.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The path the kernel itself gives for an open file, "" where it has none
// (no /proc, a file with no name left).
std::string kernel_path(const File& file) {
    const std::string self = proc_fd_path(file.fd());
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            std::string p(buf.data(), static_cast<std::size_t>(n));
            return p.empty() || p[0] != '/' ? std::string() : p;
        }
        buf.resize(buf.size() * 2);
    }
}

// The directory and name under which the open regular file can be replaced:
// the path as given when its last component is that file itself, otherwise
// (a symbolic link) the name the kernel reports for it, in either case only
// once the entry is seen to be the same file. None where neither is.
std::optional<Place> find_name(const File& file, const struct stat& st, const std::string& path) {
    auto holding = [&](const std::string& p) -> std::optional<Place> {
        if (p.empty() || !linkable_name(base_name(p))) return std::nullopt;
        try {
            Place place = place_of(p);
            if (place.holds(st)) return place;
        } catch (const IoError&) {
        }
        return std::nullopt;
    };
    if (st.st_nlink == 0) return std::nullopt;
    if (std::optional<Place> given = holding(path)) return given;
    return holding(kernel_path(file));
}

// The file system offers no unnamed files: no O_TMPFILE in the kernel
// (EISDIR), or none in this file system (EOPNOTSUPP, or EINVAL from some).
bool unnamed_file_refused(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Nothing new may be created in the directory: no write permission, or a
// read-only file system.
bool directory_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Linking an unnamed file takes AT_EMPTY_PATH, refused without a capability
// most processes lack, or /proc, absent from some sandboxes. Once both have
// been refused, the process writes named temporaries straight away rather
// than writing every file twice.
std::atomic<bool> g_unnamed_links_refused{false};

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

// Calls make(name) with fresh hidden names beside place's name until one is
// not taken; make returns 0 or an error number, EEXIST for a name in use.
template <class Make>
std::string claim_temp_name(const Place& place, Make make) {
    constexpr int MAX_ATTEMPTS = 100;
    // Keep the name short enough for any file system's name limit.
    std::string stem(1, '.');
    stem.append(place.name, 0, 64).push_back('.');
    for (int attempt = 0;; ++attempt) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(temp_suffix()));
        std::string candidate = stem + hex + ".tmp";
        const int err = make(candidate);
        if (err == 0) return candidate;
        if (err != EEXIST || attempt + 1 == MAX_ATTEMPTS) throw IoError::os(err);
    }
}

// Gives the unnamed file open at fd the name `name` in dir; 0 or an error
// number, ENOENT where both ways of linking it are refused.
int link_unnamed(int fd, const File& dir, const std::string& name) {
    if (::linkat(fd, "", dir.fd(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    if (::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), dir.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno == EPERM ? ENOENT : errno;
}

void sync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) throw IoError::os(errno);
    }
}

// Makes a new name durable: until the directory is synced, a power loss may
// bring the old file back. A directory the process may not read cannot be
// synced, and some file systems cannot sync one (EINVAL); the new file is in
// place all the same.
void sync_directory(const File& dir) {
    const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    File d(fd);
    while (::fsync(d.fd()) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL) return;
        throw IoError::os(errno);
    }
}

// Writes body's bytes through the writer; on a failure, one more attempt for
// what the buffer still holds, and the first error is the one reported.
void write_body(int fd, const WriteBody& body) {
    Writer writer(fd);
    try {
        body(writer);
        writer.flush();
    } catch (const IoError&) {
        try {
            writer.flush();
        } catch (const IoError&) {
        }
        throw;
    }
}

// A device or a pipe: the bytes go through the descriptor as they come.
void write_stream(File file, const WriteBody& body) {
    write_body(file.fd(), body);
    // A failure of the close itself is not reported.
    file.close();
}

// Overwrites the open regular file in place, for where no new file can be
// made beside it. Room for the new length is reserved before the first byte
// is overwritten, so that a full disk or the file-size limit leaves the old
// contents whole; a file system that cannot reserve (EOPNOTSUPP) is written
// all the same. A write killed part-way leaves a damaged file.
void write_in_place(File file, std::uint64_t length, const WriteBody& body) {
    const off_t old_size = status_of(file).st_size;
    while (length > 0) {
        if (::fallocate(file.fd(), 0, 0, static_cast<off_t>(length)) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EOPNOTSUPP || err == ENOSYS) break;
        // A partial reservation may have grown the file.
        struct stat st;
        if (::fstat(file.fd(), &st) == 0 && st.st_size != old_size) {
            [[maybe_unused]] int restored = ::ftruncate(file.fd(), old_size);
        }
        throw IoError::os(err);
    }
    write_body(file.fd(), body);
    if (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) throw IoError::os(errno);
    sync_retrying(file.fd());
    if (int err = file.close(); err != 0 && err != EINTR) throw IoError::os(err);
}

// The new contents of a destination, in a file of their own in its
// directory. The file is unnamed (O_TMPFILE) until it is complete, so a
// process killed on the way leaves nothing behind; where unnamed files are
// unavailable it has a hidden temporary name, removed again on every path
// the process lives through.
class NewFile {
public:
    // For the name place.name: a file that replaces the one whose status is
    // `replaced`, keeping its permission bits and, where the process may set
    // them, its owner and group; a file where nothing is yet when replaced is
    // null.
    NewFile(const Place& place, const struct stat* replaced) : place_(place), replaced_(replaced) {
        if (!g_unnamed_links_refused.load(std::memory_order_relaxed)) {
            const int fd = ::openat(place.dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (fd >= 0) {
                file_ = File(fd);
                keep_attributes();
                return;
            }
            if (!unnamed_file_refused(errno)) throw IoError::os(errno);
        }
        open_named();
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { remove(); }

    // Writes body's bytes, syncs them and puts the file at place.name, where
    // nothing may be yet. Returns false when that name was taken meanwhile.
    bool create(const WriteBody& body) {
        write_synced(body);
        if (temp_.empty()) {
            const int err = link_unnamed(fd(), place_.dir, place_.name);
            if (err == EEXIST) return false;
            if (err == ENOENT) {
                named_instead();
                return create(body);
            }
            if (err != 0) throw IoError::os(err);
            temp_ = place_.name;  // ours to remove until the close has succeeded
        }
        // A failed close may mean an incomplete file, which must not stay.
        close_or_throw();
        if (temp_ != place_.name) rename_over_name();
        temp_.clear();
        return true;
    }

    // Writes body's bytes, syncs them and renames the file over place.name,
    // unless that name no longer holds the replaced file: then it returns
    // false and nothing is left of the new file. An unnamed file gets its
    // hidden name only now, right before the rename, which leaves a killed
    // process the least time to leave that name behind.
    bool replace(const WriteBody& body) {
        write_synced(body);
        if (!place_.holds(*replaced_)) return false;
        if (temp_.empty()) {
            try {
                temp_ = claim_temp_name(place_, [&](const std::string& name) { return link_unnamed(fd(), place_.dir, name); });
            } catch (const IoError& e) {
                if (e.os_error() != ENOENT) throw;
                named_instead();
                return replace(body);
            }
        }
        rename_over_name();
        temp_.clear();
        // The file is synced and in place: a close that fails still reports it.
        close_or_throw();
        return true;
    }

private:
    int fd() const { return file_.fd(); }

    void write_synced(const WriteBody& body) {
        write_body(fd(), body);
        sync_retrying(fd());
    }

    void close_or_throw() {
        if (int err = file_.close(); err != 0 && err != EINTR) throw IoError::os(err);
    }

    void rename_over_name() {
        if (::renameat(place_.dir.fd(), temp_.c_str(), place_.dir.fd(), place_.name.c_str()) != 0) {
            throw IoError::os(errno);
        }
    }

    // Where an unnamed file cannot be linked, the bytes are written again
    // into a named temporary, as they are by every later write.
    void named_instead() {
        g_unnamed_links_refused.store(true, std::memory_order_relaxed);
        file_.close();
        open_named();
    }

    // A named temporary can be opened by others while it is written: one that
    // replaces a file is the caller's alone until it has that file's bits;
    // a new one gets what a new file gets, 0666 less the creation mask (or
    // the directory's default access list).
    void open_named() {
        const mode_t mode = replaced_ != nullptr ? 0600 : 0666;
        temp_ = claim_temp_name(place_, [&](const std::string& name) {
            const int fd = ::openat(place_.dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd < 0) return errno;
            file_ = File(fd);
            return 0;
        });
        try {
            keep_attributes();
        } catch (const IoError&) {
            remove();
            throw;
        }
    }

    void keep_attributes() {
        if (replaced_ == nullptr) return;
        // Keeping the owner takes privilege, keeping the group membership of
        // it; without them the file is the caller's, as a new one would be.
        if (::fchown(fd(), replaced_->st_uid, replaced_->st_gid) != 0) {
            [[maybe_unused]] int kept_group = ::fchown(fd(), static_cast<uid_t>(-1), replaced_->st_gid);
        }
        if (::fchmod(fd(), replaced_->st_mode & 07777) != 0) throw IoError::os(errno);
    }

    void remove() noexcept {
        file_.close();
        if (!temp_.empty()) ::unlinkat(place_.dir.fd(), temp_.c_str(), 0);
        temp_.clear();
    }

    const Place& place_;
    const struct stat* replaced_;
    File file_;
    std::string temp_;  // a name of ours in the directory, removed again unless placed
};

// A new file at place, which held nothing when it was looked at: written
// unnamed and linked in only once complete. Returns false when the name was
// taken meanwhile (nothing is left of the new file then).
bool create_file(const Place& place, const WriteBody& body) {
    NewFile file(place, nullptr);
    if (!file.create(body)) return false;
    sync_directory(place.dir);
    return true;
}

// Replaces the regular file open as dest, whose name in its directory is
// place, with a complete new file. A directory that refuses new files gets
// the file written in place, through dest, and so does a file whose name
// another file has taken since it was opened: the write goes into the file
// that was opened, not over the newcomer.
void replace_file(File dest, const struct stat& st, const Place& place, std::uint64_t length,
                  const WriteBody& body) {
    std::optional<NewFile> created;
    try {
        created.emplace(place, &st);
    } catch (const IoError& refusal) {
        if (!directory_refused(refusal.os_error())) throw;
        write_in_place(std::move(dest), length, body);
        return;
    }
    if (!created->replace(body)) {
        created.reset();
        write_in_place(std::move(dest), length, body);
        return;
    }
    sync_directory(place.dir);
}

// Writes to the file the kernel opened for writing as dest.
void write_opened(File dest, const std::string& path, std::uint64_t length, const WriteBody& body) {
    const struct stat st = status_of(dest);
    if (!S_ISREG(st.st_mode)) {
        write_stream(std::move(dest), body);
        return;
    }
    if (std::optional<Place> place = find_name(dest, st, path)) {
        replace_file(std::move(dest), st, *place, length, body);
    } else {
        write_in_place(std::move(dest), length, body);
    }
}

}  // namespace

void write_file(const std::string& path, std::uint64_t length, const WriteBody& body) {
    check_path(path);
    // Where nothing is at path, the file is created without an open that
    // would leave it behind; a name taken between the look and the link is
    // looked at again.
    constexpr int MAX_ATTEMPTS = 8;
    for (int attempt = 1;; ++attempt) {
        try {
            File::open(path, O_PATH);
            break;
        } catch (const IoError& e) {
            if (e.os_error() != ENOENT) throw;
        }
        // Nothing new can be linked as "dir/", "." or "..": the open says why.
        if (!linkable_name(base_name(path))) break;
        Place place = place_of(path);
        struct stat st;
        // An entry the kernel could not open is a symbolic link to nothing:
        // the open decides whether it is followed and its target created.
        if (place.entry(st)) break;
        if (errno != ENOENT) throw IoError::os(errno);
        if (create_file(place, body)) return;
        if (attempt == MAX_ATTEMPTS) throw IoError::os(EEXIST);
    }
    write_opened(File::open(path, O_WRONLY | O_CREAT, 0666), path, length, body);
}

}  // namespace quibre::rank_io
