#include "file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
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

Writer::Writer(int fd, std::uint64_t begin, std::uint64_t end)
    : fd_(fd), buf_(new unsigned char[BUFFER_SIZE]), skip_(begin), keep_(end > begin ? end - begin : 0) {}

void Writer::flush() {
    std::size_t done = 0;
    try {
        while (done < len_) {
            ssize_t k = write_retrying(fd_, buf_.get() + done, len_ - done);
            if (k == 0) throw IoError::write_zero("failed to write the buffered data");
            done += static_cast<std::size_t>(k);
            written_ += static_cast<std::uint64_t>(k);
        }
    } catch (...) {
        std::memmove(buf_.get(), buf_.get() + done, len_ - done);
        len_ -= done;
        throw;
    }
    len_ = 0;
}

void Writer::write_through(const unsigned char* in, std::size_t n) {
    while (n > 0) {
        ssize_t k = write_retrying(fd_, in, n);
        if (k == 0) throw IoError::write_zero("failed to write whole buffer");
        in += k;
        n -= static_cast<std::size_t>(k);
        written_ += static_cast<std::uint64_t>(k);
    }
}

void Writer::write_all(const void* data, std::size_t n) {
    const auto* in = static_cast<const unsigned char*>(data);
    if (skip_ > 0) {
        const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
        skip_ -= dropped;
        in += dropped;
        n -= dropped;
    }
    n = static_cast<std::size_t>(std::min<std::uint64_t>(keep_, n));
    keep_ -= n;
    if (n == 0) return;
    if (n > BUFFER_SIZE - len_) flush();
    if (n >= BUFFER_SIZE) {
        write_through(in, n);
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
//
// A replace makes a new file, so it is made only where the new file can be
// everything the old one was but for its bytes: the same owner, group,
// permission bits, access list and extended attributes, on the same mount,
// in a directory that lets it be renamed over the old name and lets a
// hidden name be removed again. Everywhere else the opened file is written
// in place, as a plain open and write would write it.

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

// The directory is opened as a component that the walk to the name passes
// through, so that a symbolic link there is followed under the rules an open
// of the whole path follows it by (link protections judge a last component
// only).
Place place_of(const std::string& path) {
    return {File::open(directory_of(path) + "/.", O_PATH | O_DIRECTORY), base_name(path)};
}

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

enum class NameState { Found, Displaced, Nameless };

// Where the open regular file can be replaced. The path must still lead to
// it, by the kernel's own walk; otherwise another file has displaced it
// since the open, or it has lost its last name. The entry replaced is the
// path's last component when that is the file itself, otherwise (a symbolic
// link) the name the kernel reports for the file, once that too is seen to
// be the file. Nameless where neither is.
NameState find_name(const File& file, const struct stat& st, const std::string& path, std::optional<Place>& place) {
    if (st.st_nlink == 0) return NameState::Displaced;
    try {
        if (!same_file(status_of(File::open(path, O_PATH)), st)) return NameState::Displaced;
    } catch (const IoError&) {
        return NameState::Displaced;
    }
    auto holding = [&](const std::string& p) {
        if (p.empty() || !linkable_name(base_name(p))) return false;
        try {
            Place candidate = place_of(p);
            if (!candidate.holds(st)) return false;
            place.emplace(std::move(candidate));
            return true;
        } catch (const IoError&) {
            return false;
        }
    };
    return holding(path) || holding(kernel_path(file)) ? NameState::Found : NameState::Nameless;
}

// The mount an open file or directory is reached through; none where the
// kernel does not say.
std::optional<std::uint64_t> mount_of(int fd) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) return {};
    return sx.stx_mnt_id;
}

// A file mounted over its name (a bind mount of one file, as containers
// mount them) cannot be renamed over: it is written where it is.
bool shares_directory_mount(const File& file, const Place& place) {
    const std::optional<std::uint64_t> file_mount = mount_of(file.fd());
    const std::optional<std::uint64_t> dir_mount = mount_of(place.dir.fd());
    return !file_mount || !dir_mount || *file_mount == *dir_mount;
}

// An append-only directory lets a name be added but never removed, an
// immutable one neither: no hidden name may be made in either, as a refused
// rename would leave it there for good. Read from statx where the file
// system reports these flags there, else from the flags ioctl; a directory
// whose flags cannot be read at all has neither as far as the write knows.
bool names_removable(const Place& place) {
    constexpr std::uint64_t fixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx sx;
    if (::statx(place.dir.fd(), "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & fixed) == fixed) {
        return (sx.stx_attributes & fixed) == 0;
    }
    const int fd = ::openat(place.dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    const File dir(fd);
    int flags = 0;
    if (::ioctl(dir.fd(), FS_IOC_GETFLAGS, &flags) != 0) return true;
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

// A file's extended attributes by name: every one the process can see, the
// access list (system.posix_acl_access) among them.
using Attributes = std::map<std::string, std::string>;

// Calls get(buffer, size) as the *xattr calls take it until the buffer is
// large enough; the bytes, or none where the call fails.
template <class Get>
std::optional<std::string> sized_read(Get get) {
    for (;;) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) return {};
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : get(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return bytes;
        }
        if (errno != ERANGE) return {};  // ERANGE: it grew meanwhile
    }
}

// Every extended attribute of the open file; none where one cannot be read
// (a value the process may not read, a file system that refuses).
std::optional<Attributes> attributes_of(int fd) {
    const std::optional<std::string> names = sized_read([&](char* b, std::size_t n) { return ::flistxattr(fd, b, n); });
    if (!names) {
        if (errno == ENOTSUP) return Attributes{};  // a file system without them
        return {};
    }
    Attributes attrs;
    for (std::size_t at = 0; at < names->size();) {
        const std::string name(names->c_str() + at);
        at += name.size() + 1;
        std::optional<std::string> value =
            sized_read([&](char* b, std::size_t n) { return ::fgetxattr(fd, name.c_str(), b, n); });
        if (!value) return {};
        attrs.emplace(name, std::move(*value));
    }
    return attrs;
}

// What a replaced file was, but for its bytes.
struct Replaced {
    struct stat st;
    Attributes attrs;
};

// Gives the new file open at fd everything of the replaced file but its
// bytes: its owner and group first, as a change of owner clears some
// attributes, then its permission bits, then exactly its extended
// attributes, dropping any the new file inherited (a directory's default
// access list). The result is read back and compared, not assumed; false
// where anything of it cannot be had, such as another user's ownership.
bool give_attributes(int fd, const Replaced& old) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if ((st.st_uid != old.st.st_uid || st.st_gid != old.st.st_gid) && ::fchown(fd, old.st.st_uid, old.st.st_gid) != 0) {
        return false;
    }
    if (::fchmod(fd, old.st.st_mode & 07777) != 0) return false;
    const std::optional<Attributes> inherited = attributes_of(fd);
    if (!inherited) return false;
    for (const auto& [name, value] : *inherited) {
        if (!old.attrs.contains(name) && ::fremovexattr(fd, name.c_str()) != 0) return false;
    }
    for (const auto& [name, value] : old.attrs) {
        const auto it = inherited->find(name);
        if (it != inherited->end() && it->second == value) continue;
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
    }
    const std::optional<Attributes> now = attributes_of(fd);
    return now && *now == old.attrs && ::fstat(fd, &st) == 0 && st.st_uid == old.st.st_uid &&
           st.st_gid == old.st.st_gid && st.st_mode == old.st.st_mode;
}

// No unnamed file can be made here: no O_TMPFILE in the kernel (EISDIR) or
// in this file system (EOPNOTSUPP, or EINVAL from some), or a sandbox that
// refuses the call (EPERM, EACCES, EROFS, ENOSYS). A named temporary is
// tried instead, and where the directory itself refuses new files, that
// creation says so.
bool unnamed_file_refused(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == EPERM || err == EACCES || err == EROFS ||
           err == ENOSYS;
}

// Nothing new may be created in the directory: no write permission, or a
// read-only file system.
bool directory_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The directory will not let a new file be renamed over the name: a sticky
// directory, a name that is a mount point, another file system in between.
bool rename_refused(int err) { return err == EPERM || err == EACCES || err == EBUSY || err == EXDEV; }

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

void seek_to(int fd, std::uint64_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw IoError::os(errno);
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
void write_body(Writer& writer, const WriteBody& body) {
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
    Writer writer(file.fd());
    write_body(writer, body);
    // A failure of the close itself is not reported.
    file.close();
}

// Overwrites the open regular file in place, for where no new file can stand
// in for it. Room for the new length is made before the first old byte is
// overwritten, so that a full disk or the file-size limit leaves the old
// contents whole: by fallocate, or on a file system that cannot reserve, by
// writing the part beyond the old length first and syncing it (some report
// a full disk only then). Any failure before the first old byte is
// overwritten puts the old length back. A write killed part-way leaves a
// damaged file, and so may a copy-on-write file system that runs out of
// room while it overwrites.
void write_in_place(File file, std::uint64_t length, const WriteBody& body) {
    const int fd = file.fd();
    const auto old_size = static_cast<std::uint64_t>(status_of(file).st_size);
    auto put_back_old_size = [&] {
        struct stat st;
        if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) != old_size) {
            [[maybe_unused]] int restored = ::ftruncate(fd, static_cast<off_t>(old_size));
        }
    };
    bool reserved = length <= old_size;
    while (!reserved) {
        if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0) {
            reserved = true;
            break;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EOPNOTSUPP || err == ENOSYS) break;
        // A partial reservation may have grown the file.
        put_back_old_size();
        throw IoError::os(err);
    }
    std::uint64_t front = length;  // what is written from offset 0
    if (!reserved) {
        try {
            seek_to(fd, old_size);
            Writer beyond(fd, old_size, length);
            write_body(beyond, body);
            sync_retrying(fd);
        } catch (const IoError&) {
            put_back_old_size();
            throw;
        }
        front = old_size;
    }
    seek_to(fd, 0);
    Writer writer(fd, 0, front);
    try {
        write_body(writer, body);
    } catch (const IoError&) {
        if (writer.written() == 0) put_back_old_size();
        throw;
    }
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) throw IoError::os(errno);
    sync_retrying(fd);
    if (int err = file.close(); err != 0 && err != EINTR) throw IoError::os(err);
}

// The new contents of a destination, in a file of their own in its
// directory. The file is unnamed (O_TMPFILE) until it is complete, so a
// process killed on the way leaves nothing behind; where unnamed files are
// unavailable it has a hidden temporary name, removed again on every path
// the process lives through (a killed process leaves it).
class NewFile {
public:
    enum class Replace { Done, Displaced, Refused, NotKept };

    // For the name place.name: a file that stands in for `replaced`, with
    // everything of it but its bytes where that can be had (see kept()), or
    // with replaced null, a file where nothing is yet. Throws the error of a
    // directory that refuses new files.
    NewFile(const Place& place, const Replaced* replaced) : place_(place), replaced_(replaced) {
        if (!g_unnamed_links_refused.load(std::memory_order_relaxed)) {
            const int fd = ::openat(place.dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (fd >= 0) {
                file_ = File(fd);
                kept_ = replaced_ == nullptr || give_attributes(fd, *replaced_);
                return;
            }
            if (!unnamed_file_refused(errno)) throw IoError::os(errno);
        }
        open_named();
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { remove(); }

    // Whether the file has everything of the one it replaces but its bytes.
    bool kept() const noexcept { return kept_; }

    // Writes body's bytes, syncs them and puts the file at place.name, where
    // nothing may be yet. Returns false when that name was taken meanwhile.
    bool create(const WriteBody& body) {
        write_synced(body);
        if (!temp_.empty()) {
            // A failed close may mean an incomplete file, which must not stay.
            close_or_throw();
            return move_to_free_name();
        }
        const int err = link_unnamed(fd(), place_.dir, place_.name);
        if (err == EEXIST) return false;
        if (err == ENOENT) {
            named_instead();
            return create(body);
        }
        if (err != 0) throw IoError::os(err);
        temp_ = place_.name;  // ours to remove until the close has succeeded
        close_or_throw();
        temp_.clear();
        return true;
    }

    // Writes body's bytes, syncs them and renames the file over place.name.
    // Displaced when that name no longer holds the replaced file, Refused
    // when the directory refuses the rename; nothing of the new file is at
    // the name then.
    Replace replace(const WriteBody& body) {
        write_synced(body);
        return place_over(body);
    }

    // After Displaced: the file the name holds now, which the kernel has
    // opened for writing in its turn and which has everything the replaced
    // one had, is the one to replace instead, with the bytes already
    // written. The window in which yet another writer can take the name is
    // then only that of the rename, so racing writers settle at once.
    Replace replace_instead(const Replaced& newcomer, const WriteBody& body) {
        replaced_ = &newcomer;
        return place_over(body);
    }

private:
    int fd() const { return file_.fd(); }

    // Renames the written file over place.name once that name is seen to
    // still hold the replaced file. An unnamed file gets its hidden name
    // only now, right before the rename, which leaves a killed process the
    // least time to leave that name behind.
    Replace place_over(const WriteBody& body) {
        if (!place_.holds(replaced_->st)) return Replace::Displaced;
        if (temp_.empty()) {
            try {
                temp_ = claim_temp_name(place_, [&](const std::string& name) { return link_unnamed(fd(), place_.dir, name); });
            } catch (const IoError& e) {
                if (e.os_error() != ENOENT) throw;
                named_instead();
                return kept_ ? replace(body) : Replace::NotKept;
            }
        }
        if (::renameat(place_.dir.fd(), temp_.c_str(), place_.dir.fd(), place_.name.c_str()) != 0) {
            const int err = errno;
            if (rename_refused(err)) return Replace::Refused;
            throw IoError::os(err);
        }
        temp_.clear();
        // The file is synced and in place: a close that fails still reports it.
        close_or_throw();
        return Replace::Done;
    }

    void write_synced(const WriteBody& body) {
        Writer writer(fd());
        write_body(writer, body);
        sync_retrying(fd());
    }

    void close_or_throw() {
        if (int err = file_.close(); err != 0 && err != EINTR) throw IoError::os(err);
    }

    // Renames the complete named temporary to place.name only while that
    // name is free: a file that another process created there meanwhile is
    // not replaced. A file system without the no-replace rename gets a hard
    // link, which fails on a taken name just as well.
    bool move_to_free_name() {
        const int dir = place_.dir.fd();
        if (::renameat2(dir, temp_.c_str(), dir, place_.name.c_str(), RENAME_NOREPLACE) == 0) {
            temp_.clear();
            return true;
        }
        if (errno == EEXIST) return false;
        if (errno != EINVAL && errno != ENOSYS) throw IoError::os(errno);
        if (::linkat(dir, temp_.c_str(), dir, place_.name.c_str(), 0) != 0) {
            if (errno == EEXIST) return false;
            throw IoError::os(errno);
        }
        remove();
        return true;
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
        kept_ = replaced_ == nullptr || give_attributes(fd(), *replaced_);
        if (!kept_) remove();
    }

    void remove() noexcept {
        file_.close();
        if (!temp_.empty()) ::unlinkat(place_.dir.fd(), temp_.c_str(), 0);
        temp_.clear();
    }

    const Place& place_;
    const Replaced* replaced_;
    File file_;
    std::string temp_;  // a name of ours in the directory, removed again unless placed
    bool kept_ = false;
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

// The file at path now, which took the name of the file `old` (in place)
// while a new one was being written: opened for writing as the destination
// is, and given back only where it is a regular file at the same name in
// the same directory and mount, with everything `old` had.
std::optional<std::pair<File, Replaced>> newcomer_like(const std::string& path, const Place& place,
                                                       const Replaced& old) {
    File file = File::open(path, O_WRONLY | O_CREAT, 0666);
    const struct stat st = status_of(file);
    std::optional<Place> at;
    if (!S_ISREG(st.st_mode) || find_name(file, st, path, at) != NameState::Found || at->name != place.name) return {};
    struct stat dir, old_dir;
    if (::fstat(at->dir.fd(), &dir) != 0 || ::fstat(place.dir.fd(), &old_dir) != 0 || !same_file(dir, old_dir)) return {};
    if (st.st_uid != old.st.st_uid || st.st_gid != old.st.st_gid || st.st_mode != old.st.st_mode) return {};
    if (!shares_directory_mount(file, place)) return {};
    std::optional<Attributes> attrs = attributes_of(file.fd());
    if (!attrs || *attrs != old.attrs) return {};
    return std::pair{std::move(file), Replaced{st, std::move(*attrs)}};
}

// Replaces the regular file open as dest, whose name in its directory is
// place, with a complete new file, or writes it in place where no new file
// can be everything it was but for its bytes, or the directory refuses.
// Returns false, having written no file but its own, when another file has
// taken the name since the file was opened and cannot simply be replaced
// in its turn.
bool replace_file(File dest, const struct stat& st, const Place& place, const std::string& path,
                  std::uint64_t length, const WriteBody& body) {
    std::optional<Attributes> attrs;
    if (shares_directory_mount(dest, place) && names_removable(place)) attrs = attributes_of(dest.fd());
    if (attrs) {
        Replaced replaced{st, std::move(*attrs)};
        std::optional<NewFile> created;
        try {
            created.emplace(place, &replaced);
        } catch (const IoError& refusal) {
            if (!directory_refused(refusal.os_error())) throw;
        }
        if (created && created->kept()) {
            constexpr int MAX_NEWCOMERS = 8;
            NewFile::Replace outcome = created->replace(body);
            for (int newcomers = 0; outcome == NewFile::Replace::Displaced; ++newcomers) {
                std::optional<std::pair<File, Replaced>> newcomer;
                if (newcomers < MAX_NEWCOMERS) newcomer = newcomer_like(path, place, replaced);
                if (!newcomer) return false;
                // Only the newcomer may now be written in place.
                dest = std::move(newcomer->first);
                replaced = std::move(newcomer->second);
                outcome = created->replace_instead(replaced, body);
            }
            if (outcome == NewFile::Replace::Done) {
                sync_directory(place.dir);
                return true;
            }
        }
    }
    write_in_place(std::move(dest), length, body);
    return true;
}

// Writes to the file the kernel opened for writing as dest. Returns false,
// having written nothing, when another file has displaced it from the path.
bool write_opened(File dest, const std::string& path, std::uint64_t length, const WriteBody& body) {
    const struct stat st = status_of(dest);
    if (!S_ISREG(st.st_mode)) {
        write_stream(std::move(dest), body);
        return true;
    }
    std::optional<Place> place;
    switch (find_name(dest, st, path, place)) {
        case NameState::Found:
            return replace_file(std::move(dest), st, *place, path, length, body);
        case NameState::Nameless:
            write_in_place(std::move(dest), length, body);
            return true;
        case NameState::Displaced:
            break;
    }
    return false;
}

// One attempt at the write: 0 once it is done, otherwise the error to report
// if every attempt ends the same way (the name taken by another file before
// the new one could be linked, the opened file displaced).
int write_once(const std::string& path, std::uint64_t length, const WriteBody& body) {
    // Where nothing is at path, the file is created without an open that
    // would leave it behind. Any other refusal of this look is left to the
    // open, which gives the error a plain open gives.
    bool nothing_there = false;
    try {
        File::open(path, O_PATH);
    } catch (const IoError& e) {
        nothing_there = e.os_error() == ENOENT;
    }
    // Nothing new can be linked as "dir/", "." or "..": the open says why.
    if (nothing_there && linkable_name(base_name(path))) {
        Place place = place_of(path);
        struct stat st;
        // An entry the kernel could not open is a symbolic link to nothing:
        // the open decides whether it is followed and its target created.
        if (!place.entry(st)) {
            if (errno != ENOENT) throw IoError::os(errno);
            return create_file(place, body) ? 0 : EEXIST;
        }
    }
    return write_opened(File::open(path, O_WRONLY | O_CREAT, 0666), path, length, body) ? 0 : EAGAIN;
}

}  // namespace

void write_file(const std::string& path, std::uint64_t length, const WriteBody& body) {
    check_path(path);
    // A name taken between the look and the link, or a file displaced from
    // the path while it was written, starts the write again from the look,
    // so that once it returns the path holds the new file.
    constexpr int MAX_ATTEMPTS = 8;
    for (int attempt = 1;; ++attempt) {
        const int lost = write_once(path, length, body);
        if (lost == 0) return;
        if (attempt == MAX_ATTEMPTS) throw IoError::os(lost);
    }
}

}  // namespace quibre::rank_io
