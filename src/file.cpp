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

namespace {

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
        Replace,  // a regular file at target: replaced, keeping its owner, group and permission bits
        InPlace,  // something else (a device, a pipe, a directory): opened and truncated in place
    };
    Mode mode;
    std::string target;
    // Of the file being replaced.
    mode_t permissions = 0;
    uid_t owner = 0;
    gid_t group = 0;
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
        if (S_ISREG(st.st_mode)) {
            return {Destination::Mode::Replace, current, st.st_mode & 0777, st.st_uid, st.st_gid};
        }
        return {Destination::Mode::InPlace, path};
    }
}

// The directory that holds target, as open(2) takes it.
std::string directory_of(const std::string& target) {
    std::string dir = dir_prefix(target);
    return dir.empty() ? std::string(".") : dir;
}

// The file system offers no unnamed files: no O_TMPFILE in the kernel
// (EISDIR), or none in this file system (EOPNOTSUPP, or EINVAL from some).
bool unnamed_file_refused(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Nothing new may be created in the directory: no write permission, or a
// read-only file system.
bool directory_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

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

// Calls make(name) with fresh hidden names beside target until one is not
// taken; make returns 0 or an error number, EEXIST for a name in use.
template <class Make>
std::string claim_temp_name(const std::string& target, Make make) {
    constexpr int MAX_ATTEMPTS = 100;
    // Keep the name short enough for any file system's name limit.
    const std::string stem = dir_prefix(target) + "." + base_name(target).substr(0, 64) + ".";
    for (int attempt = 0;; ++attempt) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(temp_suffix()));
        std::string candidate = stem + hex + ".tmp";
        const int err = make(candidate);
        if (err == 0) return candidate;
        if (err != EEXIST || attempt + 1 == MAX_ATTEMPTS) throw IoError::os(err);
    }
}

// Gives the unnamed file open at fd the name path; 0 or an error number.
// AT_EMPTY_PATH is refused (ENOENT) to processes without the capability on
// many kernels; the link through /proc/self/fd needs none.
int link_unnamed(int fd, const std::string& path) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The new contents of a destination, in a file of their own in its
// directory. The file is unnamed (O_TMPFILE) until it is complete, so a
// process killed on the way leaves nothing behind; where the file system has
// no unnamed files it has a hidden temporary name, removed again on every
// path the process lives through.
class NewFile {
public:
    explicit NewFile(const std::string& target) {
        try {
            file_ = File::open(directory_of(target), O_TMPFILE | O_WRONLY, 0666);
            return;
        } catch (const IoError& e) {
            if (!unnamed_file_refused(e.os_error())) throw;
        }
        temp_ = claim_temp_name(target, [&](const std::string& name) {
            try {
                file_ = File::open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
                return 0;
            } catch (const IoError& e) {
                return e.os_error();
            }
        });
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        file_.close();
        if (!temp_.empty()) ::unlink(temp_.c_str());
    }

    int fd() const { return file_.fd(); }

    // Puts the complete, synced file at target. Where nothing is there it is
    // linked there directly; otherwise it gets a name beside target and is
    // renamed over it, so that target holds the old file or the new one at
    // every moment.
    void place(const std::string& target) {
        if (temp_.empty()) {
            const int err = link_unnamed(fd(), target);
            if (err == 0) {
                temp_ = target;  // ours to remove until the close has succeeded
            } else if (err == EEXIST) {
                temp_ = claim_temp_name(target, [&](const std::string& name) { return link_unnamed(fd(), name); });
            } else {
                throw IoError::os(err);
            }
        }
        // A failed close may mean an incomplete file, which must not stay.
        if (int err = file_.close(); err != 0 && err != EINTR) throw IoError::os(err);
        if (temp_ != target && ::rename(temp_.c_str(), target.c_str()) != 0) throw IoError::os(errno);
        temp_.clear();
    }

private:
    File file_;
    std::string temp_;  // a name of ours, removed again unless placed
};

void sync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) throw IoError::os(errno);
    }
}

// Makes the new name itself durable: until the directory is synced, a power
// loss may bring the old file back. A directory the process may not read
// cannot be synced, and some file systems cannot sync one (EINVAL); the new
// file is in place all the same.
void sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    File d(fd);
    while (::fsync(d.fd()) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL) return;
        throw IoError::os(errno);
    }
}

// Writes through the open file, which was truncated on opening.
void write_through(File file, const WriteBody& body) {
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

// Writes a complete new file beside the destination and puts it in place
// only once it is complete and synced; on any failure the new file is gone
// and the destination is left exactly as it was. A file the caller may write
// in a directory where it may create nothing is written in place instead.
void write_replacing(const Destination& dest, const WriteBody& body) {
    const bool replacing = dest.mode == Destination::Mode::Replace;
    std::optional<NewFile> created;
    try {
        created.emplace(dest.target);
    } catch (const IoError& refusal) {
        if (!replacing || !directory_refused(refusal.os_error())) throw;
        File existing;
        try {
            existing = File::open(dest.target, O_WRONLY | O_TRUNC);
        } catch (const IoError&) {
            throw refusal;
        }
        write_through(std::move(existing), body);
        return;
    }
    NewFile& file = *created;
    if (replacing) {
        // Keeping the owner takes privilege, keeping the group membership of
        // it; without them the file is the caller's, as a new one would be.
        if (::fchown(file.fd(), dest.owner, dest.group) != 0) {
            [[maybe_unused]] int kept_group = ::fchown(file.fd(), static_cast<uid_t>(-1), dest.group);
        }
        if (::fchmod(file.fd(), dest.permissions) != 0) throw IoError::os(errno);
    }
    Writer writer(file.fd());
    body(writer);
    writer.flush();
    sync_retrying(file.fd());
    file.place(dest.target);
    sync_directory(directory_of(dest.target));
}

}  // namespace

void write_file(const std::string& path, const WriteBody& body) {
    check_path(path);
    Destination dest = resolve_destination(path);
    if (dest.mode == Destination::Mode::InPlace) {
        write_through(File::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666), body);
    } else {
        write_replacing(dest, body);
    }
}

}  // namespace quibre::rank_io
