/*
 * Checks the readers and writers of four index file formats against bytes encoded here by hand,
 * and checks what a write does to the file it replaces. Seeded generators make valid indexes,
 * separate encoders make the files expected of them, and a byte builder makes damaged ones; errors
 * are caught into a value whose kind, error number and text can be compared. Tests that need
 * process limits or refused system calls run in a forked child, since those would otherwise stay
 * in force for later tests, and the child reports a string through a pipe. The fixture's own
 * directory shows whether a write left anything behind.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "failure.hpp"
#include "failure_of.hpp"
#include "file.hpp"
#include "plain.hpp"
#include "rank_io.hpp"

using namespace quibre;
using quibre::testing::failure_of;
using quibre::testing::plain;
using rank_io::IoError;
using Kind = IoError::Kind;

namespace {

// The defaults describe a call that did not fail, so a success can be compared through text like
// any failure, as "<no error>".
struct Outcome {
    bool thrown = false;
    Kind kind = Kind::Os;
    int os_error = 0;
    std::string text = "<no error>";
};

// Just IoError is caught. Another exception passes through, to the test runner or to the catch-all
// of in_child, so a failure of the wrong type is not mistaken for an expected one.
Outcome io_error_of(auto&& f) {
    Outcome o;
    try {
        f();
    } catch (const IoError& e) {
        o.thrown = true;
        o.kind = e.kind();
        o.os_error = e.os_error();
        o.text = e.text();
    }
    return o;
}

using Bytes = std::vector<std::uint8_t>;

// Little-endian byte builder for hand-made files.
struct Build {
    Bytes b;
    // Each appending method returns the builder itself, so a file can be written as one chain of
    // fields in the order they have on disk.
    Build& str(std::string_view s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Build& u8(unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Build& u16(std::uint64_t v) {
        for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // The parameter is wider than the field and the bytes above the fourth are dropped, so 2^32 +
    // 5 would be stored as 5. The low byte goes first: 65536 becomes 00 00 01 00.
    Build& u32(std::uint64_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Build& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Build& zeros(std::size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Build& raw(std::span<const std::uint8_t> more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    // Lets a finished chain be passed wherever Bytes is expected. The result is a copy, so it does
    // not depend on the temporary builder the chain started from.
    operator Bytes() const { return b; }
};

// Opening with "wb" empties an existing file in place, so its inode, owner, permission bits and
// attributes stay; tests that need a fresh file remove the old one first. The ASSERT macros return
// from this function alone, and the calling test goes on after a failure.
void put_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty vector may have a null data pointer, which fwrite should not be given.
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    ASSERT_EQ(std::fclose(f), 0);
}

// A file that cannot be opened reads as empty, so a comparison with non-empty bytes also proves
// that the file exists. On a named pipe the loop goes on until the writers have closed it.
Bytes get_file(const std::string& path) {
    Bytes out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    std::uint8_t buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The iterator's own descriptor is counted as well. It is there in both of the counts a test
// compares, so a difference still means a leaked or lost descriptor.
std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Runs f in a forked child (for process limits) and returns the text it produced.
std::string in_child(const std::function<std::string()>& f) {
    int fds[2];
    if (::pipe(fds) != 0) return "<pipe failed>";
    // The child has a copy of the test's memory, so assertions that fail there are not recorded in
    // the parent. Whatever a test wants to know has to come back in the returned string.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string s;
        // An exception must not leave this block: it would unwind the child into the test runner,
        // and a second process would carry on with the tests.
        try {
            s = f();
        } catch (...) {
            s = "<unexpected exception>";
        }
        [[maybe_unused]] ssize_t w = ::write(fds[1], s.data(), s.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // read returns 0 once no write end is open, which is why the parent has closed its own before
    // this loop. Reading comes before waiting, so a child whose report is longer than the pipe
    // holds is not stuck while the parent waits for it. A child that dies early gives an empty
    // string, which then fails the test's comparison.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// From here on, every call of system call nr whose argument arg has any of
// bits set (or with `equal`, is bits) fails with errnum: a kernel or file
// system that refuses the call, as the writer sees it. For forked children
// only; false where the process may not install the filter.
bool refuse_syscall(unsigned nr, unsigned arg, std::uint32_t bits, int errnum, bool equal = false) {
    // Jump offsets count from the instruction after the jump. A call with another number skips
    // three instructions to the final ALLOW; the wanted call loads its argument, and the test on
    // it either falls through to the ERRNO return or skips one to ALLOW. With bits = ~0u and no
    // `equal`, an argument matches whenever its low half is not zero. Filters add up: where one
    // returns ERRNO and another ALLOW, the call is refused, so a test may install several.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3),
        // The low half of the 64-bit argument (a little-endian host).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg)),
        BPF_JUMP(BPF_JMP | (equal ? BPF_JEQ : BPF_JSET) | BPF_K, bits, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(errnum) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // The first prctl has to succeed first, because an unprivileged process may install a filter
    // only after giving up new privileges. A filter cannot be taken off again.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Every write to the descriptor that the next open returns fails with
// errnum: the destination's, as a write opens it first.
bool refuse_writes_to_next_descriptor(int errnum) {
    // dup returns the lowest free number, and closing it makes that number the one the next open
    // gets: with 0, 1, 2 and 4 open it is 3. The child's report pipe has a different number, so
    // the report still gets out.
    const int next = ::dup(0);
    if (next < 0) return false;
    ::close(next);
    return refuse_syscall(SYS_write, 0, static_cast<std::uint32_t>(next), errnum, true);
}

// A child's report that it could not install the filter.
constexpr const char* NO_FILTER = "<no system call filter>";

// ---- valid indexes, made by setting fields -----------------------------------

rank::Rank make_rank(std::uint64_t dim, std::uint64_t n, unsigned seed) {
    // The generator is seeded by the caller, so the same arguments give the same index again, and
    // tests rely on this to rebuild expected contents instead of keeping them.
    std::mt19937 gen(seed);
    rank::Rank r;
    r.dim = dim;
    r.n_vectors = n;
    std::vector<std::uint16_t> row(dim);
    // The row starts as 0 to dim - 1 and is only ever shuffled, so each row is a permutation, as
    // the reader demands.
    std::iota(row.begin(), row.end(), std::uint16_t{0});
    for (std::uint64_t i = 0; i < n; ++i) {
        std::shuffle(row.begin(), row.end(), gen);
        r.ranks.insert(r.ranks.end(), row.begin(), row.end());
    }
    return r;
}

// Each row: the buckets of a random permutation, packed first code in the high bits.
quant::RankQuant make_rankquant(std::uint64_t dim, std::uint8_t bits, std::uint64_t n, unsigned seed) {
    std::mt19937 gen(seed);
    // One byte holds 8 / bits codes: bits 2 gives 4 levels and 4 codes a byte, bits 4 gives 16
    // levels and 2 codes. The loop below fills whole bytes, so dim has to be a multiple of cpb.
    const unsigned levels = 1u << bits, cpb = 8 / bits;
    quant::RankQuant q;
    q.dim = dim;
    q.bits = bits;
    q.n_vectors = n;
    std::vector<std::uint64_t> perm(dim);
    std::iota(perm.begin(), perm.end(), 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::shuffle(perm.begin(), perm.end(), gen);
        for (std::uint64_t byte = 0; byte < dim / cpb; ++byte) {
            unsigned v = 0;
            for (unsigned j = 0; j < cpb; ++j) {
                // Maps equal shares of the permutation to each bucket. With dim 8 and bits 2, the
                // values 0 and 1 go to bucket 0 and the value 5 to 5 * 4 / 8 = 2, so each of the
                // four buckets gets exactly two codes when dim is a multiple of levels.
                unsigned code = static_cast<unsigned>(perm[byte * cpb + j] * levels / dim);
                // For bits 2 the shifts are 6, 4, 2 and 0, so the codes 0, 1, 2, 3 pack to 0x1B.
                v |= code << ((cpb - 1 - j) * bits);
            }
            q.codes.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return q;
}

bitmap::Bitmap make_bitmap(std::uint64_t dim, std::uint64_t n_top, std::uint64_t n, unsigned seed) {
    std::mt19937 gen(seed);
    bitmap::Bitmap b;
    b.dim = dim;
    b.n_top = n_top;
    // dim has to be a multiple of 64 here; the division would drop a remainder, and coordinates
    // beyond the last whole word would land in the next row.
    b.qpv = dim / 64;
    b.n_vectors = n;
    b.words.assign(n * b.qpv, 0);
    std::vector<std::uint64_t> coords(dim);
    std::iota(coords.begin(), coords.end(), 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::shuffle(coords.begin(), coords.end(), gen);
        // The first n_top entries of a shuffled list are distinct, so exactly n_top bits are set
        // in the row. Coordinate 70 is bit 6 of the row's word 1.
        for (std::uint64_t t = 0; t < n_top; ++t) b.words[i * b.qpv + coords[t] / 64] |= 1ULL << (coords[t] % 64);
    }
    return b;
}

sign_bitmap::SignBitmap make_sign_bitmap(std::uint64_t dim, std::uint64_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    sign_bitmap::SignBitmap s;
    s.dim = dim;
    s.qpv = dim / 64;
    s.n_vectors = n;
    // Takes whole 64-bit draws, because this format puts no condition on which bits of a row are
    // set.
    for (std::uint64_t i = 0; i < n * s.qpv; ++i) s.words.push_back(gen());
    if (!s.words.empty()) s.words[0] = 0;  // every pattern is valid, none included
    if (s.words.size() > 1) s.words[1] = ~0ULL;
    return s;
}

// The files these indexes must produce, encoded independently of the writer.
Bytes rank_file_bytes(const rank::Rank& r, std::string_view magic = "QBR1") {
    Build b;
    // The header is 4 bytes of magic, 1 of version and 4 each for dim and n_vectors, 13 in all,
    // followed by two bytes per rank. Another magic can be passed to build a file with the legacy
    // one.
    b.str(magic).u8(1).u32(r.dim).u32(r.n_vectors);
    for (auto v : r.ranks) b.u16(v);
    return b;
}
Bytes rankquant_file_bytes(const quant::RankQuant& q, std::string_view magic = "QBRQ") {
    Build b;
    // One byte for bits sits between version and dim, which makes this header 14 bytes long. The
    // codes are bytes already and go in as they are.
    b.str(magic).u8(1).u8(q.bits).u32(q.dim).u32(q.n_vectors).raw(q.codes);
    return b;
}
Bytes bitmap_file_bytes(const bitmap::Bitmap& m, std::string_view magic = "QBBM") {
    Build b;
    // The extra n_top field between dim and n_vectors makes this header 17 bytes long.
    b.str(magic).u8(1).u32(m.dim).u32(m.n_top).u32(m.n_vectors);
    for (auto w : m.words) b.u64(w);
    return b;
}
Bytes sign_bitmap_file_bytes(const sign_bitmap::SignBitmap& s, std::string_view magic = "QBSB") {
    Build b;
    b.str(magic).u8(1).u32(s.dim).u32(s.n_vectors);
    for (auto w : s.words) b.u64(w);
    return b;
}

// Gives each test an empty directory of its own, removed with all it holds afterwards. Tests
// compare its complete listing, so files a test makes for itself have to be counted in the
// expected names.
class RankIo : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quibre_rank_io.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// One file that a reader must refuse, with the kind and the exact text of the error; name appears
// in the test's trace.
struct DamagedCase {
    std::string name;
    Bytes bytes;
    Kind kind;
    std::string text;
};

// Every header prefix that ends inside a field fails with that field's name.
void add_truncations(std::vector<DamagedCase>& cases, std::string_view kind, const Bytes& header,
                     const std::vector<std::pair<std::size_t, std::string>>& fields) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
        std::size_t begin = fields[f].first;
        // A field runs up to the start of the next one, the last up to the end of the header. With
        // version at 4, dim at 5 and n_vectors at 9, the cuts 5, 6, 7 and 8 must all name dim. The
        // complete header is not among the cuts, since it would fail for its missing payload and
        // with another text.
        std::size_t end = f + 1 < fields.size() ? fields[f + 1].first : header.size();
        for (std::size_t cut = begin; cut < end; ++cut) {
            cases.push_back({"cut at " + std::to_string(cut), Bytes(header.begin(), header.begin() + cut),
                             Kind::UnexpectedEof,
                             std::string(kind) + " header truncated while reading " + fields[f].second});
        }
    }
}

template <class Read>
void expect_damaged(const std::string& file, const std::vector<DamagedCase>& cases, Read read) {
    // Taken before the first case and compared once after the last, so a reader that leaks a
    // descriptor on any one of its error paths is noticed.
    const std::size_t fds_before = open_fd_count();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the same path, and each file overwrites the one before it.
        put_file(file, c.bytes);
        Outcome o = io_error_of([&] { read(file); });
        EXPECT_TRUE(o.thrown);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.kind, c.kind);
    }
    // Every failing read closed its file.
    EXPECT_EQ(open_fd_count(), fds_before);
}

const Kind Bad = Kind::InvalidData;

}  // namespace

// ---- the shared checks ---------------------------------------------------------

TEST(RankIoChecks, LimitsAreInclusive) {
    struct Case {
        std::function<void()> call;
        std::string text;  // empty: accepted
    };
    // The limits are tried on both sides where they matter: 67108864 is 2^26 and 137438953472 is
    // 2^37, both still accepted, and one more is refused. For the sign bitmap the range is tested
    // before the divisibility: 63 and 16777217 fail both conditions and are reported as out of
    // range, while 100 is within the range and reported as no multiple of 64.
    const std::vector<Case> cases = {
        {[] { rank_io::check_dim(0); }, "dim 0 out of range [2, 65535]"},
        {[] { rank_io::check_dim(1); }, "dim 1 out of range [2, 65535]"},
        {[] { rank_io::check_dim(2); }, ""},
        {[] { rank_io::check_dim(65535); }, ""},
        {[] { rank_io::check_dim(65536); }, "dim 65536 out of range [2, 65535]"},
        {[] { rank_io::check_sign_bitmap_dim(63); }, "QBSB dim 63 out of range [64, 16777216]"},
        {[] { rank_io::check_sign_bitmap_dim(64); }, ""},
        {[] { rank_io::check_sign_bitmap_dim(100); }, "QBSB dim 100 is not a multiple of 64"},
        {[] { rank_io::check_sign_bitmap_dim(16777216); }, ""},
        {[] { rank_io::check_sign_bitmap_dim(16777217); }, "QBSB dim 16777217 out of range [64, 16777216]"},
        {[] { rank_io::check_n_vectors(67108864); }, ""},
        {[] { rank_io::check_n_vectors(67108865); }, "n_vectors 67108865 exceeds MAX_VECTORS=67108864"},
        {[] { rank_io::check_payload_bytes(137438953472ULL); }, ""},
        {[] { rank_io::check_payload_bytes(137438953473ULL); },
         "payload 137438953473 B exceeds MAX_PAYLOAD=137438953472"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Outcome o = io_error_of(cases[i].call);
        if (cases[i].text.empty()) {
            EXPECT_FALSE(o.thrown) << o.text;
        } else {
            EXPECT_EQ(o.text, cases[i].text);
            EXPECT_EQ(o.kind, Bad);
        }
    }
}

TEST(RankIoChecks, PayloadFormulasAndOverflow) {
    // The sizes by hand: 3 * 5 ranks of 2 bytes are 30; 24 codes of 4 bits are 12 bytes; 7 rows of
    // 16 * 2 / 8 = 4 bytes are 28; 5 rows of 192 / 64 = 3 words are 120 bytes.
    EXPECT_EQ(rank_io::rank_payload_bytes(3, 5), 30u);
    EXPECT_EQ(rank_io::rankquant_bytes_per_vec(24, 1), 3u);
    EXPECT_EQ(rank_io::rankquant_bytes_per_vec(24, 4), 12u);
    EXPECT_EQ(rank_io::rankquant_payload_bytes(16, 7, 2), 28u);
    EXPECT_EQ(rank_io::bitmap_payload_bytes(192, 5, "QBBM"), 120u);
    // The largest sizes that valid headers can declare do not overflow.
    EXPECT_EQ(rank_io::rank_payload_bytes(67108864, 65535), 8795958804480ULL);
    // 2^24 bits are 2^21 bytes a row, times 2^26 rows is 2^47 bytes. That is far above the payload
    // limit but fits in 64 bits, so the limit check sees the true number and not a wrapped one.
    EXPECT_EQ(rank_io::bitmap_payload_bytes(16777216, 67108864, "QBSB"), 140737488355328ULL);

    const std::uint64_t max = ~0ULL;
    // The cases overflow at different steps. With dim 2^20 and bits 4 a row takes 2^19 bytes,
    // which fits, and it is the product with max / 1000 rows, about 2^54, that does not. With dim
    // max / 2 the row size itself overflows, and the text names bytes_per_vec.
    const std::vector<std::pair<std::function<void()>, std::string>> overflows = {
        {[&] { rank_io::rank_payload_bytes(max, 2); }, "QBR1 payload size overflows usize"},
        // The product fits, but doubling it would not.
        {[] { rank_io::rank_payload_bytes(1ULL << 62, 2); }, "QBR1 payload size overflows usize"},
        {[&] { rank_io::rankquant_bytes_per_vec(max / 2, 4); }, "QBRQ bytes_per_vec overflows usize"},
        {[&] { rank_io::rankquant_payload_bytes(max / 2, 1, 4); }, "QBRQ bytes_per_vec overflows usize"},
        {[&] { rank_io::rankquant_payload_bytes(1 << 20, max / 1000, 4); }, "QBRQ payload size overflows usize"},
        {[&] { rank_io::bitmap_payload_bytes(128, max / 2 + 1, "QBBM"); }, "QBBM payload size overflows usize"},
        {[&] { rank_io::bitmap_payload_bytes(64, max / 4, "QBSB"); }, "QBSB payload size overflows usize"},
    };
    for (std::size_t i = 0; i < overflows.size(); ++i) {
        SCOPED_TRACE(i);
        Outcome o = io_error_of(overflows[i].first);
        EXPECT_EQ(o.text, overflows[i].second);
        EXPECT_EQ(o.kind, Bad);
    }
}

TEST(RankIoChecks, RechecksWhenBuildingFromParts) {
    // These functions take sizes directly, without a file header, so sizes no header could hold
    // reach them. With dim 2^60, 4 rows and 4 bits, the count 2^62 fits and the bits, 2^64, do
    // not; with dim 2^62 the count already overflows. Lengths are compared with what the sizes ask
    // for: one row of 8 codes of 2 bits is 2 bytes, so 3 are refused.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { rank_io::rank_from_parts(1ULL << 40, 1ULL << 40, {}); }, "QBR1 n_vectors * dim overflows usize"},
        {[] { rank_io::rank_from_parts(3, 2, util::Buffer<std::uint16_t>(5)); },
         "QBR1 payload length does not match dim * n_vectors"},
        {[] { rank_io::rankquant_from_parts({}, 12, 0, 4); },
         "QBRQ dim 12 is not a multiple of 2^bits = 16; constant-composition invariant violated"},
        {[] { rank_io::rankquant_from_parts({}, 6, 0, 1); }, "QBRQ dim 6 is not a multiple of codes_per_byte = 8"},
        {[] { rank_io::rankquant_from_parts({}, 1ULL << 62, 4, 2); }, "QBRQ n_vectors * dim overflows usize"},
        {[] { rank_io::rankquant_from_parts({}, 1ULL << 60, 4, 4); },
         "QBRQ (n_vectors * dim) * bits overflows usize"},
        {[] { rank_io::rankquant_from_parts({1, 2, 3}, 8, 1, 2); }, "QBRQ payload length 3 does not match expected 2"},
        {[] { rank_io::bitmap_from_parts({}, 256, 3, 1ULL << 62); }, "QBBM n_vectors * dim/64 overflows usize"},
        {[] { rank_io::bitmap_from_parts({1}, 128, 3, 1); }, "QBBM payload length 1 does not match expected 2 u64 lanes"},
        {[] { rank_io::sign_bitmap_from_parts({}, 256, 1ULL << 62); }, "QBSB n_vectors * dim/64 overflows usize"},
        {[] { rank_io::sign_bitmap_from_parts({1, 2, 3}, 64, 2); },
         "QBSB payload length 3 does not match expected 2 u64 lanes"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Outcome o = io_error_of(cases[i].first);
        EXPECT_EQ(o.text, cases[i].second);
        EXPECT_EQ(o.kind, Bad);
    }
    // The words 1 and 2 have two bits set against n_top = 1, and the parts are accepted all the
    // same: the sizes are checked here and the rows are not.
    bitmap::Bitmap b = rank_io::bitmap_from_parts({1, 2}, 128, 1, 1);
    EXPECT_EQ(b.qpv, 2u);
    EXPECT_EQ(b.n_top, 1u);
}

TEST_F(RankIo, RefusedReservationsAreInvalidData) {
    // Being refused by the allocator must arrive as an IoError with this text and not as
    // std::bad_alloc, which io_error_of would let through.
    EXPECT_EQ(io_error_of([] { rank_io::try_alloc_zeroed(~0ULL); }).text, "payload allocation too large");
    EXPECT_EQ(plain(rank_io::try_alloc_zeroed(5)), Bytes(5, 0));
    EXPECT_TRUE(rank_io::try_alloc_zeroed(0).empty());

    // The reservation comes before any read: an empty file reports the size, not the end of the file.
    put_file(path("empty"), {});
    rank_io::File f = rank_io::File::open(path("empty"), O_RDONLY);
    rank_io::Reader reader(f.fd());
    // 2^62 elements of 8 bytes are 2^65 bytes, more than a 64-bit size can express, so multiplying
    // without a check would wrap to 0 and the call would seem to succeed.
    Outcome o = io_error_of([&] { rank_io::read_le_vec<std::uint64_t>(reader, 1ULL << 62); });
    EXPECT_EQ(o.text, "payload allocation too large");
    EXPECT_EQ(o.kind, Bad);
    // Asking for nothing succeeds even at the end of the file; asking for one element there is the
    // end-of-file error.
    EXPECT_TRUE(rank_io::read_le_vec<std::uint16_t>(reader, 0).empty());
    o = io_error_of([&] { rank_io::read_le_vec<std::uint16_t>(reader, 1); });
    EXPECT_EQ(o.text, "failed to fill whole buffer");
    EXPECT_EQ(o.kind, Kind::UnexpectedEof);
}

TEST(RankIoChecks, OsErrorText) {
    // The text is the system's message followed by the number in brackets, and the number stays
    // available on its own.
    EXPECT_EQ(IoError::os(ENOENT).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::os(ENOENT).os_error(), ENOENT);
}

// ---- damaged files, one table per format -------------------------------------

TEST_F(RankIo, DamagedRankFiles) {
    std::vector<DamagedCase> cases;
    // Any valid header will do here, as it is cut before its end. The offsets are where the fields
    // start: 4 bytes of magic, 1 of version, then 4 for each number.
    add_truncations(cases, "QBR1", Build().str("QBR1").u8(1).u32(3).u32(1),
                    {{0, "magic"}, {4, "version"}, {5, "dim"}, {9, "n_vectors"}});
    // The chain yields a reference to a temporary builder, and the lambda's plain return type
    // turns it into a copy. That is why a caller may go on appending to the result.
    auto hdr = [](std::uint64_t dim, std::uint64_t n, std::string_view magic = "QBR1") {
        return Build().str(magic).u8(1).u32(dim).u32(n);
    };
    const std::string trunc = "QBR1 payload truncated: header declares ";
    // The header fields are refused in file order: a file that ends right after version 2 reports
    // the version, not a missing dim, and a legacy magic is reported under the current name. Two
    // rows of dim 3 declare 2 * 3 * 2 = 12 bytes, so 11 are one short. The last two cases hold the
    // same values, 0, 0 and 7, in different orders, and the fault that comes first in the row must
    // be the one named.
    cases.insert(cases.end(), {
        {"wrong magic", hdr(3, 0, "QBR2"), Bad, "not an QBR1/ZNR1 (Rank) file: wrong magic"},
        {"another kind's magic", hdr(3, 0, "QBRQ"), Bad, "not an QBR1/ZNR1 (Rank) file: wrong magic"},
        {"version 0", Build().str("QBR1").u8(0).u32(3).u32(0), Bad, "unsupported QBR1 version: 0"},
        {"version 2", Build().str("QBR1").u8(2).u32(3).u32(0), Bad, "unsupported QBR1 version: 2"},
        {"legacy magic, version 2", Build().str("ZNR1").u8(2), Bad, "unsupported QBR1 version: 2"},
        {"dim 0", hdr(0, 0), Bad, "dim 0 out of range [2, 65535]"},
        {"dim 1", hdr(1, 0), Bad, "dim 1 out of range [2, 65535]"},
        {"dim 65536", hdr(65536, 0), Bad, "dim 65536 out of range [2, 65535]"},
        {"n_vectors above limit", hdr(3, 67108865), Bad, "n_vectors 67108865 exceeds MAX_VECTORS=67108864"},
        {"huge declared payload", hdr(65535, 67108864), Bad, "payload 8795958804480 B exceeds MAX_PAYLOAD=137438953472"},
        {"one trailing byte", hdr(3, 0).u8(0), Bad,
         "QBR1 payload has trailing bytes: header declares 0 B but file has 1 B remaining"},
        {"trailing bytes beyond the buffer", hdr(2, 0).zeros(10000), Bad,
         "QBR1 payload has trailing bytes: header declares 0 B but file has 10000 B remaining"},
        {"one byte short", hdr(3, 2).u16(0).u16(1).u16(2).u16(2).u16(1).u8(0), Bad, trunc + "12 B but file has 11 B remaining"},
        {"one byte short, beyond the buffer", hdr(3, 3000).zeros(17999), Bad, trunc + "18000 B but file has 17999 B remaining"},
        {"value equal to dim", hdr(3, 1).u16(0).u16(3).u16(1), Bad,
         "QBR1 rank value 3 >= dim (3); ranks must be a permutation of [0, dim)"},
        {"repeat in row 1", hdr(3, 2).u16(2).u16(0).u16(1).u16(1).u16(0).u16(1), Bad,
         "QBR1 row 1 is not a permutation of [0, dim): value 1 repeats"},
        {"repeat before a bad value", hdr(3, 1).u16(0).u16(0).u16(7), Bad,
         "QBR1 row 0 is not a permutation of [0, dim): value 0 repeats"},
        {"bad value before a repeat", hdr(3, 1).u16(7).u16(0).u16(0), Bad,
         "QBR1 rank value 7 >= dim (3); ranks must be a permutation of [0, dim)"},
    });
    expect_damaged(path("r.qbr"), cases, [](const std::string& p) { rank_io::read_rank(p); });

    // The same permutation in consecutive rows passes: each row has its own stamp.
    put_file(path("ok.qbr"), hdr(3, 2).u16(2).u16(0).u16(1).u16(2).u16(0).u16(1));
    rank::Rank r = rank_io::read_rank(path("ok.qbr"));
    EXPECT_EQ(plain(r.ranks), (std::vector<std::uint16_t>{2, 0, 1, 2, 0, 1}));
}

TEST_F(RankIo, DamagedRankQuantFiles) {
    std::vector<DamagedCase> cases;
    add_truncations(cases, "QBRQ", Build().str("QBRQ").u8(1).u8(2).u32(8).u32(1),
                    {{0, "magic"}, {4, "version"}, {5, "bits"}, {6, "dim"}, {10, "n_vectors"}});
    auto hdr = [](unsigned bits, std::uint64_t dim, std::uint64_t n, std::string_view magic = "QBRQ") {
        return Build().str(magic).u8(1).u8(bits).u32(dim).u32(n);
    };
    // The two divisibility rules are tested one after the other, first 2^bits, then the codes per
    // byte. With bits 1 the second can fail alone: 6 is a multiple of 2 but not of 8. With bits 2
    // both numbers are 4, and with bits 4 a multiple of 16 is a multiple of 2 as well.
    const std::string pow2 = " is not a multiple of 2^bits = ";
    const std::string cc = "; constant-composition invariant violated";
    // The byte 0x1B holds the 2-bit codes 0, 1, 2, 3, so two of them make a balanced row of 8.
    // Changing one to 0x1A turns its 3 into a 2: bucket 2 then has 3 codes and bucket 3 has 1, and
    // the lower bucket is named. With bits 1, 0xF8 has five ones and three zeros where four of
    // each are due. With bits 4, the first byte 0x11 in place of 0x01 leaves bucket 0 empty.
    cases.insert(cases.end(), {
        {"wrong magic", hdr(2, 8, 0, "QBR1"), Bad, "not an QBRQ/ZNRQ (RankQuant) file: wrong magic"},
        {"version 0", Build().str("QBRQ").u8(0), Bad, "unsupported QBRQ version: 0"},
        {"legacy magic, version 2", Build().str("ZNRQ").u8(2), Bad, "unsupported QBRQ version: 2"},
        {"bits 0", hdr(0, 8, 0), Bad, "unsupported QBRQ bits: 0 (expected 1, 2, or 4)"},
        {"bits 3", hdr(3, 8, 0), Bad, "unsupported QBRQ bits: 3 (expected 1, 2, or 4)"},
        {"bits 8", hdr(8, 8, 0), Bad, "unsupported QBRQ bits: 8 (expected 1, 2, or 4)"},
        {"bits 255", hdr(255, 8, 0), Bad, "unsupported QBRQ bits: 255 (expected 1, 2, or 4)"},
        {"dim 1", hdr(1, 1, 0), Bad, "dim 1 out of range [2, 65535]"},
        {"dim 3, bits 1", hdr(1, 3, 0), Bad, "QBRQ dim 3" + pow2 + "2" + cc},
        {"dim 6, bits 1", hdr(1, 6, 0), Bad, "QBRQ dim 6 is not a multiple of codes_per_byte = 8"},
        {"dim 6, bits 2", hdr(2, 6, 0), Bad, "QBRQ dim 6" + pow2 + "4" + cc},
        {"dim 24, bits 4", hdr(4, 24, 0), Bad, "QBRQ dim 24" + pow2 + "16" + cc},
        {"dim 65535, bits 1", hdr(1, 65535, 0), Bad, "QBRQ dim 65535" + pow2 + "2" + cc},
        {"dim 65535, bits 2", hdr(2, 65535, 0), Bad, "QBRQ dim 65535" + pow2 + "4" + cc},
        {"dim 65535, bits 4", hdr(4, 65535, 0), Bad, "QBRQ dim 65535" + pow2 + "16" + cc},
        {"n_vectors above limit", hdr(2, 8, 67108865), Bad, "n_vectors 67108865 exceeds MAX_VECTORS=67108864"},
        {"one trailing byte", hdr(2, 8, 0).u8(0), Bad,
         "QBRQ payload has trailing bytes: header declares 0 B but file has 1 B remaining"},
        {"one byte short", hdr(2, 8, 2).u8(0x1B).u8(0x1B).u8(0x1B), Bad,
         "QBRQ payload truncated: header declares 4 B but file has 3 B remaining"},
        {"all codes 0", hdr(2, 8, 1).u8(0).u8(0), Bad,
         "QBRQ row 0 violates constant composition: bucket 0 has 8 codes, expected 2 (= dim / 2^bits)"},
        {"lowest failing bucket of row 1", hdr(2, 8, 2).u8(0x1B).u8(0x1B).u8(0x1A).u8(0x1B), Bad,
         "QBRQ row 1 violates constant composition: bucket 2 has 3 codes, expected 2 (= dim / 2^bits)"},
        {"bits 1", hdr(1, 8, 1).u8(0xF8), Bad,
         "QBRQ row 0 violates constant composition: bucket 0 has 3 codes, expected 4 (= dim / 2^bits)"},
        {"bits 4", hdr(4, 16, 1).u8(0x11).u8(0x23).u8(0x45).u8(0x67).u8(0x89).u8(0xAB).u8(0xCD).u8(0xEF), Bad,
         "QBRQ row 0 violates constant composition: bucket 0 has 0 codes, expected 1 (= dim / 2^bits)"},
    });
    expect_damaged(path("q.qbrq"), cases, [](const std::string& p) { rank_io::read_rankquant(p); });

    // The largest accepted dims; codes in any order pass.
    for (auto [bits, dim] : {std::pair{1, 65528}, {2, 65532}, {4, 65520}}) {
        put_file(path("max.qbrq"), hdr(bits, dim, 0));
        // 65528 is 8 * 8191, 65532 is 4 * 16383 and 65520 is 16 * 4095; the next multiple of each
        // would be beyond 65535.
        EXPECT_EQ(rank_io::read_rankquant(path("max.qbrq")).dim, std::uint64_t(dim));
    }
    // 0xE4 holds the codes 3, 2, 1, 0 and 0x1B the same codes in rising order, so each bucket has
    // its two.
    put_file(path("order.qbrq"), hdr(2, 8, 1).u8(0xE4).u8(0x1B));
    EXPECT_EQ(plain(rank_io::read_rankquant(path("order.qbrq")).codes), (Bytes{0xE4, 0x1B}));
}

TEST_F(RankIo, DamagedBitmapFiles) {
    std::vector<DamagedCase> cases;
    add_truncations(cases, "QBBM", Build().str("QBBM").u8(1).u32(64).u32(3).u32(1),
                    {{0, "magic"}, {4, "version"}, {5, "dim"}, {9, "n_top"}, {13, "n_vectors"}});
    auto hdr = [](std::uint64_t dim, std::uint64_t n_top, std::uint64_t n, std::string_view magic = "QBBM") {
        return Build().str(magic).u8(1).u32(dim).u32(n_top).u32(n);
    };
    // The range of dim is tested before its divisibility, so 1 is out of range while 63 is no
    // multiple of 64. n_top has to lie strictly between 0 and dim, hence both 0 and 128 fail for
    // dim 128. In the case with a fault in row 1, row 0 is good: its words have one and two bits
    // set, three in all, and the 0xF of row 1 has four.
    cases.insert(cases.end(), {
        {"wrong magic", hdr(64, 3, 0, "QBSB"), Bad, "not an QBBM/ZNBM (Bitmap) file: wrong magic"},
        {"version 2", Build().str("QBBM").u8(2), Bad, "unsupported QBBM version: 2"},
        {"legacy magic, version 0", Build().str("ZNBM").u8(0), Bad, "unsupported QBBM version: 0"},
        {"dim 1", hdr(1, 1, 0), Bad, "dim 1 out of range [2, 65535]"},
        {"dim 65536", hdr(65536, 1, 0), Bad, "dim 65536 out of range [2, 65535]"},
        {"dim 63", hdr(63, 1, 0), Bad, "QBBM dim 63 is not a multiple of 64"},
        {"dim 65535", hdr(65535, 1, 0), Bad, "QBBM dim 65535 is not a multiple of 64"},
        {"n_top 0", hdr(128, 0, 0), Bad, "QBBM n_top 0 must satisfy 0 < n_top < dim (128)"},
        {"n_top equal to dim", hdr(128, 128, 0), Bad, "QBBM n_top 128 must satisfy 0 < n_top < dim (128)"},
        {"n_vectors above limit", hdr(64, 3, 67108865), Bad, "n_vectors 67108865 exceeds MAX_VECTORS=67108864"},
        {"one trailing byte", hdr(64, 3, 0).u8(0), Bad,
         "QBBM payload has trailing bytes: header declares 0 B but file has 1 B remaining"},
        {"one byte short", hdr(128, 3, 1).u64(7).zeros(7), Bad,
         "QBBM payload truncated: header declares 16 B but file has 15 B remaining"},
        {"one bit more in row 1", hdr(128, 3, 2).u64(1).u64(0x8000000000000001ULL).u64(0xF).u64(0), Bad,
         "QBBM row 1 has 4 bits set, expected n_top = 3"},
        {"one bit less in row 0", hdr(128, 3, 1).u64(1).u64(1ULL << 63), Bad,
         "QBBM row 0 has 2 bits set, expected n_top = 3"},
    });
    expect_damaged(path("b.qbbm"), cases, [](const std::string& p) { rank_io::read_bitmap(p); });

    // n_top = dim - 1 is accepted; which bits are set is not examined.
    put_file(path("ok.qbbm"), hdr(64, 63, 1).u64(~0ULL << 1));
    bitmap::Bitmap b = rank_io::read_bitmap(path("ok.qbbm"));
    EXPECT_EQ(b.n_top, 63u);
    EXPECT_EQ(b.qpv, 1u);
    // Every bit but the lowest is set, 63 of 64, and the word must come back unchanged.
    EXPECT_EQ(plain(b.words), (std::vector<std::uint64_t>{~0ULL << 1}));
}

TEST_F(RankIo, DamagedSignBitmapFiles) {
    std::vector<DamagedCase> cases;
    add_truncations(cases, "QBSB", Build().str("QBSB").u8(1).u32(64).u32(1),
                    {{0, "magic"}, {4, "version"}, {5, "dim"}, {9, "n_vectors"}});
    auto hdr = [](std::uint64_t dim, std::uint64_t n, std::string_view magic = "QBSB") {
        return Build().str(magic).u8(1).u32(dim).u32(n);
    };
    // This format has its own range for dim, so the texts differ from the other three. 16777280 is
    // 16777216 + 64 and a multiple of 64, so nothing but the upper limit can refuse it. The
    // largest dim and the largest count are each allowed, and only their product, 2^47 bytes, is
    // too much.
    cases.insert(cases.end(), {
        {"wrong magic", hdr(64, 0, "ZNBM"), Bad, "not an QBSB/ZNSB (SignBitmap) file: wrong magic"},
        {"version 0", Build().str("QBSB").u8(0), Bad, "unsupported QBSB version: 0"},
        {"legacy magic, version 2", Build().str("ZNSB").u8(2), Bad, "unsupported QBSB version: 2"},
        {"dim 0", hdr(0, 0), Bad, "QBSB dim 0 out of range [64, 16777216]"},
        {"dim 32", hdr(32, 0), Bad, "QBSB dim 32 out of range [64, 16777216]"},
        {"dim 63", hdr(63, 0), Bad, "QBSB dim 63 out of range [64, 16777216]"},
        {"dim 100", hdr(100, 0), Bad, "QBSB dim 100 is not a multiple of 64"},
        {"dim 16777280", hdr(16777280, 0), Bad, "QBSB dim 16777280 out of range [64, 16777216]"},
        {"n_vectors above limit", hdr(64, 67108865), Bad, "n_vectors 67108865 exceeds MAX_VECTORS=67108864"},
        {"huge declared payload", hdr(16777216, 67108864), Bad,
         "payload 140737488355328 B exceeds MAX_PAYLOAD=137438953472"},
        {"one trailing byte", hdr(64, 0).u8(0), Bad,
         "QBSB payload has trailing bytes: header declares 0 B but file has 1 B remaining"},
        {"one byte short", hdr(128, 1).zeros(15), Bad,
         "QBSB payload truncated: header declares 16 B but file has 15 B remaining"},
    });
    expect_damaged(path("s.qbsb"), cases, [](const std::string& p) { rank_io::read_sign_bitmap(p); });

    // Dims far above the other kinds' limit are accepted.
    put_file(path("wide.qbsb"), hdr(16777216, 0));
    sign_bitmap::SignBitmap s = rank_io::read_sign_bitmap(path("wide.qbsb"));
    EXPECT_EQ(s.dim, 16777216u);
    // 16777216 / 64 is 262144 words per row, known from the header alone although the file has no
    // rows.
    EXPECT_EQ(s.qpv, 262144u);
    EXPECT_EQ(s.n_vectors, 0u);
}

// A header that claims a payload the file does not hold must fail before the
// payload is reserved, even when the claim is far beyond the memory available.
TEST_F(RankIo, DeclaredPayloadIsNotReservedBeforeTheLengthCheck) {
    // 1,000,000 rows of dim 65535: 131 GB, under MAX_PAYLOAD.
    put_file(path("claim.qbr"), Build().str("QBR1").u8(1).u32(65535).u32(1000000).u16(0));
    // A row of 16777216 bits is 2097152 bytes, so 60000 rows claim 125829120000 bytes. That is
    // under the payload limit, and so the comparison with the length of the file has to refuse it.
    put_file(path("claim.qbsb"), Build().str("QBSB").u8(1).u32(16777216).u32(60000).u64(0));
    std::string texts = in_child([&] {
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        // The limit is the address space in use now, the first number in statm counted in pages,
        // plus 1 GiB. That leaves the readers room for ordinary work, while a reservation of the
        // claimed size would be refused and give the allocation text instead of the truncation
        // text.
        rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{1} << 30);
        struct rlimit lim = {limit, limit};
        ::setrlimit(RLIMIT_AS, &lim);
        // Both texts go back in one string, so one comparison in the parent covers the two
        // formats.
        return io_error_of([&] { rank_io::read_rank(path("claim.qbr")); }).text + "\n" +
               io_error_of([&] { rank_io::read_sign_bitmap(path("claim.qbsb")); }).text;
    });
    EXPECT_EQ(texts,
              "QBR1 payload truncated: header declares 131070000000 B but file has 2 B remaining\n"
              "QBSB payload truncated: header declares 125829120000 B but file has 8 B remaining");
}

// ---- round trips ------------------------------------------------------------

TEST_F(RankIo, RankRoundTrip) {
    // Sizes around the buffer: empty, inside it, and past it.
    for (auto [dim, n] : {std::pair{2, 0}, {65535, 0}, {3, 1000}, {100, 50}, {65535, 1}, {2, 7}}) {
        SCOPED_TRACE(std::to_string(dim) + " x " + std::to_string(n));
        // The seed depends on the sizes, so the cases differ from one another while each stays the
        // same from run to run.
        rank::Rank r = make_rank(dim, n, 11 * dim + n);
        const std::string p = path("r.qbr");
        rank_io::write_rank(r, p);
        Bytes bytes = get_file(p);
        // The file is compared with bytes encoded in this file before anything is read back. A
        // writer and a reader that shared the same mistake would pass a round trip alone.
        ASSERT_EQ(bytes, rank_file_bytes(r));
        EXPECT_EQ(bytes.size(), 13u + 2u * dim * n);

        rank::Rank back = rank_io::read_rank(p);
        EXPECT_EQ(back.dim, r.dim);
        EXPECT_EQ(back.n_vectors, r.n_vectors);
        EXPECT_EQ(back.ranks, r.ranks);
        // Writing what was read must give the same bytes again, which shows that the reader lost
        // nothing the file holds.
        rank_io::write_rank(back, path("again.qbr"));
        EXPECT_EQ(get_file(path("again.qbr")), bytes);

        // The legacy magic reads the same; writing produces the current one.
        put_file(path("legacy.qbr"), rank_file_bytes(r, "ZNR1"));
        // The index is read in full as an argument before the write starts, so the source and the
        // destination may be the same path.
        rank_io::write_rank(rank_io::read_rank(path("legacy.qbr")), path("legacy.qbr"));
        EXPECT_EQ(get_file(path("legacy.qbr")), bytes);
    }
}

TEST_F(RankIo, RankQuantRoundTrip) {
    struct Size {
        std::uint64_t dim;
        std::uint8_t bits;
        std::uint64_t n;
    };
    // 8190 one-byte rows: the payload fits the buffer only once the header has gone out.
    for (Size s : {Size{8, 1, 0}, Size{8, 1, 8190}, Size{16, 4, 600}, Size{1024, 2, 40}, Size{65528, 1, 2},
                   Size{65520, 4, 1}, Size{4, 2, 3}}) {
        SCOPED_TRACE(std::to_string(s.dim) + "/" + std::to_string(s.bits) + " x " + std::to_string(s.n));
        quant::RankQuant q = make_rankquant(s.dim, s.bits, s.n, static_cast<unsigned>(s.dim + s.n));
        const std::string p = path("q.qbrq");
        rank_io::write_rankquant(q, p);
        Bytes bytes = get_file(p);
        ASSERT_EQ(bytes, rankquant_file_bytes(q));
        // Forty rows of 1024 codes of 2 bits are 40 * 256 = 10240 bytes, and 14 more for the
        // header.
        EXPECT_EQ(bytes.size(), 14u + s.n * s.dim * s.bits / 8);

        quant::RankQuant back = rank_io::read_rankquant(p);
        EXPECT_EQ(back.dim, q.dim);
        EXPECT_EQ(back.bits, q.bits);
        EXPECT_EQ(back.n_vectors, q.n_vectors);
        EXPECT_EQ(back.codes, q.codes);
        rank_io::write_rankquant(back, path("again.qbrq"));
        EXPECT_EQ(get_file(path("again.qbrq")), bytes);

        put_file(path("legacy.qbrq"), rankquant_file_bytes(q, "ZNRQ"));
        rank_io::write_rankquant(rank_io::read_rankquant(path("legacy.qbrq")), path("legacy.qbrq"));
        EXPECT_EQ(get_file(path("legacy.qbrq")), bytes);
    }
}

TEST_F(RankIo, BitmapRoundTrip) {
    struct Size {
        std::uint64_t dim, n_top, n;
    };
    // For dim 64 the values 1 and 63 are the two ends of what n_top may be. 65472 is 64 * 1023,
    // the largest multiple of 64 that dim may have in this format.
    for (Size s : {Size{64, 1, 0}, Size{64, 63, 5}, Size{128, 16, 600}, Size{65472, 1000, 3}, Size{256, 100, 2}}) {
        SCOPED_TRACE(std::to_string(s.dim) + "/" + std::to_string(s.n_top) + " x " + std::to_string(s.n));
        bitmap::Bitmap b = make_bitmap(s.dim, s.n_top, s.n, static_cast<unsigned>(s.dim + s.n));
        const std::string p = path("b.qbbm");
        rank_io::write_bitmap(b, p);
        Bytes bytes = get_file(p);
        ASSERT_EQ(bytes, bitmap_file_bytes(b));
        // With dim 128 and 600 rows this is 17 + 8 * 600 * 2 = 9617.
        EXPECT_EQ(bytes.size(), 17u + 8u * s.n * s.dim / 64);

        bitmap::Bitmap back = rank_io::read_bitmap(p);
        EXPECT_EQ(back.dim, b.dim);
        EXPECT_EQ(back.n_top, b.n_top);
        EXPECT_EQ(back.qpv, b.qpv);
        EXPECT_EQ(back.n_vectors, b.n_vectors);
        EXPECT_EQ(back.words, b.words);
        rank_io::write_bitmap(back, path("again.qbbm"));
        EXPECT_EQ(get_file(path("again.qbbm")), bytes);

        put_file(path("legacy.qbbm"), bitmap_file_bytes(b, "ZNBM"));
        rank_io::write_bitmap(rank_io::read_bitmap(path("legacy.qbbm")), path("legacy.qbbm"));
        EXPECT_EQ(get_file(path("legacy.qbbm")), bytes);
    }
}

TEST_F(RankIo, SignBitmapRoundTrip) {
    // 131072 is beyond the limit of the other three formats and is allowed in this one. 700 rows
    // of 192 bits are 16800 bytes.
    for (auto [dim, n] : {std::pair<std::uint64_t, std::uint64_t>{64, 0}, {64, 3}, {192, 700}, {131072, 2}}) {
        SCOPED_TRACE(std::to_string(dim) + " x " + std::to_string(n));
        sign_bitmap::SignBitmap s = make_sign_bitmap(dim, n, static_cast<unsigned>(dim + n));
        const std::string p = path("s.qbsb");
        rank_io::write_sign_bitmap(s, p);
        Bytes bytes = get_file(p);
        ASSERT_EQ(bytes, sign_bitmap_file_bytes(s));
        EXPECT_EQ(bytes.size(), 13u + 8u * n * dim / 64);

        sign_bitmap::SignBitmap back = rank_io::read_sign_bitmap(p);
        EXPECT_EQ(back.dim, s.dim);
        EXPECT_EQ(back.qpv, s.qpv);
        EXPECT_EQ(back.n_vectors, s.n_vectors);
        EXPECT_EQ(back.words, s.words);
        rank_io::write_sign_bitmap(back, path("again.qbsb"));
        EXPECT_EQ(get_file(path("again.qbsb")), bytes);

        put_file(path("legacy.qbsb"), sign_bitmap_file_bytes(s, "ZNSB"));
        rank_io::write_sign_bitmap(rank_io::read_sign_bitmap(path("legacy.qbsb")), path("legacy.qbsb"));
        EXPECT_EQ(get_file(path("legacy.qbsb")), bytes);
    }
}

// ---- row checks across a payload read in many steps ---------------------------

namespace {

// The lowest bucket whose count differs from dim / 2^bits, counted code by code.
std::string composition_fault(const quant::RankQuant& q, std::uint64_t row) {
    // Follows the rule literally and without regard for speed, to have an answer to compare the
    // reader's with.
    const unsigned levels = 1u << q.bits, cpb = 8 / q.bits;
    const std::uint64_t bpv = q.dim / cpb;
    std::vector<std::uint64_t> counts(levels, 0);
    for (std::uint64_t i = 0; i < bpv; ++i) {
        // The codes are taken from the low bits up, the reverse of how they are packed. For counts
        // the order within a byte makes no difference.
        for (unsigned j = 0; j < cpb; ++j) ++counts[(q.codes[row * bpv + i] >> (j * q.bits)) & (levels - 1)];
    }
    for (unsigned b = 0; b < levels; ++b) {
        // Buckets are looked at in rising order and the first wrong one is returned. If one bucket
        // has a code too many, another has too few, so a broken row has at least two wrong buckets
        // and the choice has to be fixed.
        if (counts[b] != q.dim / levels) {
            return "QBRQ row " + std::to_string(row) + " violates constant composition: bucket " + std::to_string(b) +
                   " has " + std::to_string(counts[b]) + " codes, expected " + std::to_string(q.dim / levels) +
                   " (= dim / 2^bits)";
        }
    }
    // Lets the test prove that its damage really unbalanced the row before it blames the reader.
    return "<balanced>";
}

}  // namespace

// Payloads of over half a megabyte, read in several steps (on one thread) or
// checked in blocks of rows that may finish in any order (on several): faults
// in late rows and early ones, and two faults, far apart or near, where only
// the first may be named.
TEST_F(RankIo, RowFaultsDeepInLargeFilesNameTheFirstFault) {
    // dim 300: the flag count must stop at dim, not at the next multiple of 16.
    const rank::Rank good = make_rank(300, 1000, 5);
    // Four copies of a good index, each damaged at row * 300 + coordinate. Since the rows are
    // permutations, copying one coordinate over another always makes a repeat.
    rank::Rank past_dim = good, repeat = good, two = good, two_in_a_step = good;
    // 301 is not below dim but still below 304, the next multiple of 16, so a check that rounds
    // dim up would let it pass.
    past_dim.ranks[517 * 300 + 9] = 301;
    repeat.ranks[450 * 300 + 7] = repeat.ranks[450 * 300 + 3];
    // The last coordinate repeats the first, so the fault shows only when the whole row is looked
    // at. The bad value in row 900 comes later in the file and must not be the one reported.
    two.ranks[200 * 300 + 299] = two.ranks[200 * 300];
    two.ranks[900 * 300] = 300;
    // Rows 100 and 380 are 280 * 600 = 168000 bytes apart, much nearer than the two faults above.
    two_in_a_step.ranks[100 * 300 + 5] = two_in_a_step.ranks[100 * 300 + 6];
    two_in_a_step.ranks[380 * 300 + 1] = 300;
    const std::string perm = "; ranks must be a permutation of [0, dim)";
    const std::vector<std::pair<rank::Rank, std::string>> ranks = {
        {past_dim, "QBR1 rank value 301 >= dim (300)" + perm},
        {repeat, "QBR1 row 450 is not a permutation of [0, dim): value " +
                     std::to_string(repeat.ranks[450 * 300 + 3]) + " repeats"},
        {two, "QBR1 row 200 is not a permutation of [0, dim): value " + std::to_string(two.ranks[200 * 300]) +
                  " repeats"},
        {two_in_a_step, "QBR1 row 100 is not a permutation of [0, dim): value " +
                            std::to_string(two_in_a_step.ranks[100 * 300 + 6]) + " repeats"},
    };
    put_file(path("r.qbr"), rank_file_bytes(good));
    // The undamaged index is read first, to show that the later errors come from the damage alone.
    EXPECT_EQ(rank_io::read_rank(path("r.qbr")).ranks, good.ranks);
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        SCOPED_TRACE(i);
        put_file(path("r.qbr"), rank_file_bytes(ranks[i].first));
        EXPECT_EQ(io_error_of([&] { rank_io::read_rank(path("r.qbr")); }).text, ranks[i].second);
    }

    // Row lengths with a partial last word (bits 1 and 2), rows past one
    // counting block (bits 4), and counts beyond a byte (dim 65520).
    struct Quant {
        std::uint64_t dim;
        std::uint8_t bits;
        std::uint64_t n;
        std::uint64_t bad_row;
        std::uint8_t xor_mask;  // applied to one byte of bad_row
    };
    // Row sizes in bytes: 1000 / 8 = 125 and 1012 / 4 = 253, both 5 bytes more than a whole number
    // of 8-byte words; 1040 / 2 = 520; and 65520 / 2 = 32760, where each of the 16 buckets is due
    // 4095 codes. Some cases damage the last row of the file, others a row in the middle.
    for (Quant c : {Quant{1000, 1, 5000, 4999, 0x01}, Quant{1000, 1, 5000, 1234, 0x07}, Quant{1012, 2, 2500, 2400, 0x03},
                    Quant{1012, 2, 2500, 800, 0x40}, Quant{1012, 2, 2500, 801, 0xc0}, Quant{1040, 4, 1100, 1099, 0x0f},
                    Quant{1040, 4, 1100, 300, 0x10}, Quant{65520, 4, 17, 16, 0x21}}) {
        SCOPED_TRACE(std::to_string(c.dim) + "/" + std::to_string(c.bits) + " row " + std::to_string(c.bad_row));
        quant::RankQuant q = make_rankquant(c.dim, c.bits, c.n, static_cast<unsigned>(c.dim + c.bad_row));
        put_file(path("q.qbrq"), rankquant_file_bytes(q));
        EXPECT_EQ(rank_io::read_rankquant(path("q.qbrq")).codes, q.codes);
        const std::uint64_t bpv = c.dim * c.bits / 8;
        // The last byte of the row is hit, which for the lengths with an incomplete word lies in
        // that word. A mask of 0x03 on 2-bit codes changes one code; 0x07 on 1-bit codes flips
        // three, and an odd number of flips cannot leave the row balanced.
        q.codes[c.bad_row * bpv + bpv - 1] ^= c.xor_mask;
        const std::string expected = composition_fault(q, c.bad_row);
        ASSERT_NE(expected, "<balanced>");
        put_file(path("q.qbrq"), rankquant_file_bytes(q));
        EXPECT_EQ(io_error_of([&] { rank_io::read_rankquant(path("q.qbrq")); }).text, expected);
    }

    // qpv 7: a row that is not a whole number of four-word groups.
    bitmap::Bitmap b = make_bitmap(448, 50, 12000, 9);
    put_file(path("b.qbbm"), bitmap_file_bytes(b));
    EXPECT_EQ(rank_io::read_bitmap(path("b.qbbm")).words, b.words);
    // Flipping the top bit of the row's seventh word makes the count 49 or 51, depending on what
    // the generator put there.
    b.words[11777 * 7 + 6] ^= 1ULL << 63;
    // A second fault 13 rows later, close enough to be checked together with the first, which must
    // still be the one named.
    b.words[11790 * 7] = 0;
    put_file(path("b.qbbm"), bitmap_file_bytes(b));
    int row_bits = 0;
    // Counted after the damage, so the expected text holds for either outcome of the flip.
    for (std::size_t w = 0; w < 7; ++w) row_bits += std::popcount(b.words[11777 * 7 + w]);
    EXPECT_EQ(io_error_of([&] { rank_io::read_bitmap(path("b.qbbm")); }).text,
              "QBBM row 11777 has " + std::to_string(row_bits) + " bits set, expected n_top = 50");

    // 10 MB of ranks: faults in both blocks of one step and in the step
    // after it, which is read while the first is checked; the first is named.
    rank::Rank big = make_rank(1024, 5000, 7);
    put_file(path("r.qbr"), rank_file_bytes(big));
    EXPECT_EQ(rank_io::read_rank(path("r.qbr")).ranks, big.ranks);
    // A row is 2048 bytes, so the three faults lie about 9.2, 7.2 and 4.3 MB into the payload. The
    // earliest, in row 2100, is a repeat and the later two are values out of range, so the text
    // also shows which row was reported.
    big.ranks[4500 * 1024 + 2] = 1024;
    big.ranks[3500 * 1024 + 1] = 2000;
    big.ranks[2100 * 1024 + 8] = big.ranks[2100 * 1024 + 9];
    put_file(path("r.qbr"), rank_file_bytes(big));
    EXPECT_EQ(io_error_of([&] { rank_io::read_rank(path("r.qbr")); }).text,
              "QBR1 row 2100 is not a permutation of [0, dim): value " + std::to_string(big.ranks[2100 * 1024 + 9]) +
                  " repeats");

    // 34 MB read straight into the row buffer (in chunks side by side on several threads).
    for (auto [dim, n] : {std::pair<std::uint64_t, std::uint64_t>{1024, 5000}, {65536, 4200}}) {
        // 65536 bits are 8192 bytes a row, times 4200 rows is 34.4 MB; the other case is 640 kB.
        // There are no row checks to fail here, so comparing the words is what shows a piece read
        // to the wrong place.
        sign_bitmap::SignBitmap s = make_sign_bitmap(dim, n, 3);
        put_file(path("s.qbsb"), sign_bitmap_file_bytes(s));
        EXPECT_EQ(rank_io::read_sign_bitmap(path("s.qbsb")).words, s.words);
    }
}

// ---- paths and the operating system ------------------------------------------

TEST_F(RankIo, PathWithNulIsRefusedBeforeOpening) {
    std::string p = path("a");
    // push_back puts the NUL into the string itself. Seen as a C string the path ends there, so
    // without the check a write would create the file "a" and report success.
    p.push_back('\0');
    p += "b";
    const std::string text = "file name contained an unexpected NUL byte";
    const std::vector<std::function<void()>> calls = {
        [&] { rank_io::write_rank(make_rank(4, 2, 1), p); },
        [&] { rank_io::write_rankquant(make_rankquant(8, 1, 2, 1), p); },
        [&] { rank_io::write_bitmap(make_bitmap(64, 3, 2, 1), p); },
        [&] { rank_io::write_sign_bitmap(make_sign_bitmap(64, 2, 1), p); },
        [&] { rank_io::read_rank(p); },
        [&] { rank_io::read_rankquant(p); },
        [&] { rank_io::read_bitmap(p); },
        [&] { rank_io::read_sign_bitmap(p); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        Outcome o = io_error_of(calls[i]);
        EXPECT_EQ(o.text, text);
        EXPECT_EQ(o.kind, Kind::InvalidInput);
    }
    // Neither "a" nor a temporary file exists, so the refusal came before anything was created.
    EXPECT_TRUE(list_dir(dir_).empty());
}

TEST_F(RankIo, OperatingSystemErrorsPassThrough) {
    struct Case {
        std::string name;
        std::function<void()> call;
        int errnum;
        std::string text;
    };
    const std::string enoent = "No such file or directory (os error 2)";
    const std::string eisdir = "Is a directory (os error 21)";
    // The four cases fail at different points: opening a file that is missing, reading from a
    // directory, creating a file where the parent directory is missing, and writing to a
    // directory.
    const std::vector<Case> cases = {
        {"read missing file", [&] { rank_io::read_rank(path("missing.qbr")); }, ENOENT, enoent},
        // A directory opens for reading and fails at its first read.
        {"read directory", [&] { rank_io::read_bitmap(dir_); }, EISDIR, eisdir},
        {"write into missing directory", [&] { rank_io::write_rank(make_rank(3, 1, 1), path("no/such.qbr")); },
         ENOENT, enoent},
        {"write onto a directory", [&] { rank_io::write_sign_bitmap(make_sign_bitmap(64, 1, 1), dir_); }, EISDIR,
         eisdir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = io_error_of(c.call);
        EXPECT_EQ(o.kind, Kind::Os);
        // The number is checked next to the text, because callers that tell errors apart do so by
        // number.
        EXPECT_EQ(o.os_error, c.errnum);
        EXPECT_EQ(o.text, c.text);
    }
    EXPECT_TRUE(list_dir(dir_).empty());
}

TEST_F(RankIo, OversizedWriteLeavesTheFileUntouched) {
    const std::string p = path("keep");
    const Bytes old = {'o', 'l', 'd'};
    put_file(p, old);
    rank::Rank r;  // fields only: the size check comes before the buffer is looked at
    r.dim = 65535;
    // Two bytes times 65535 times 67108864 is 8795958804480, which does not overflow but is over
    // the payload limit. The sign bitmap below fails for the same reason, and the other two by
    // overflow.
    r.n_vectors = 67108864;
    quant::RankQuant q;
    // Multiplying this dim by 4 bits exceeds 64 bits before n_vectors comes into it.
    q.dim = ~0ULL / 2;
    q.bits = 4;
    bitmap::Bitmap b;
    b.dim = 128;
    // 16 bytes a row times 2^63 rows is 2^67, whereas the row count alone still fits.
    b.n_vectors = ~0ULL / 2 + 1;
    sign_bitmap::SignBitmap s;
    s.dim = 16777216;
    s.n_vectors = 67108864;
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { rank_io::write_rank(r, p); }, "payload 8795958804480 B exceeds MAX_PAYLOAD=137438953472"},
        {[&] { rank_io::write_rankquant(q, p); }, "QBRQ bytes_per_vec overflows usize"},
        {[&] { rank_io::write_bitmap(b, p); }, "QBBM payload size overflows usize"},
        {[&] { rank_io::write_sign_bitmap(s, p); }, "payload 140737488355328 B exceeds MAX_PAYLOAD=137438953472"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Outcome o = io_error_of(cases[i].first);
        EXPECT_EQ(o.text, cases[i].second);
        EXPECT_EQ(o.kind, Bad);
    }
    // The old bytes and the listing together show that the file was neither emptied nor replaced,
    // and that no temporary was left.
    EXPECT_EQ(get_file(p), old);
    EXPECT_EQ(list_dir(dir_), std::set<std::string>{"keep"});
}

TEST_F(RankIo, BrokenBufferInvariantIsAnInternalFailure) {
    rank::Rank r = make_rank(4, 2, 1);
    // Seven ranks remain where dim 4 and two rows call for eight.
    r.ranks.pop_back();
    // Such an index is a programming error and not a bad file, so it is expected as a failure
    // caught by failure_of rather than as an IoError. The empty directory afterwards shows that
    // nothing had been created by then.
    EXPECT_NE(failure_of([&] { rank_io::write_rank(r, path("x")); }), "<no failure>");
    EXPECT_TRUE(list_dir(dir_).empty());
}

// ---- replacing an existing file ------------------------------------------------

TEST_F(RankIo, FailedWriteKeepsThePreviousFile) {
    const std::string p = path("index.qbr");
    rank::Rank small = make_rank(5, 3, 1);
    rank_io::write_rank(small, p);
    const Bytes old = get_file(p);
    const std::size_t fds_before = open_fd_count();

    // 200 kB against a 64 kB file-size limit: the write fails part-way.
    rank::Rank big = make_rank(1000, 100, 2);
    std::string text = in_child([&] {
        // Going over the file-size limit raises SIGXFSZ, which kills the process by default. When
        // it is ignored, the write fails with EFBIG and the writer gets to clean up.
        std::signal(SIGXFSZ, SIG_IGN);
        // Far below the 13 + 2 * 1000 * 100 = 200013 bytes of the new file, so some of it is
        // written before the failure. The limit applies to regular files, so the report through
        // the pipe is not affected.
        struct rlimit lim = {65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        return io_error_of([&] { rank_io::write_rank(big, p); }).text;
    });
    EXPECT_EQ(text, "File too large (os error 27)");
    // Checked in the parent, after the child is gone, so this is what is on disk and not what the
    // writer believed.
    EXPECT_EQ(get_file(p), old);
    // The partial new file is gone.
    EXPECT_EQ(list_dir(dir_), std::set<std::string>{"index.qbr"});
    EXPECT_EQ(open_fd_count(), fds_before);

    // Without the limit the same write replaces the file.
    rank_io::write_rank(big, p);
    EXPECT_EQ(get_file(p), rank_file_bytes(big));
    EXPECT_EQ(list_dir(dir_), std::set<std::string>{"index.qbr"});
}

TEST_F(RankIo, PermissionBits) {
    // The mask belongs to the whole process, so it is set to a known value for the test and put
    // back at the end.
    const mode_t old_mask = ::umask(022);
    const std::string p = path("perm.qbsb");
    rank_io::write_sign_bitmap(make_sign_bitmap(64, 2, 1), p);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 reduced by the creation mask

    // 0640 differs from the 0644 that a new file gets under this mask, so a replacement that did
    // not take over the old bits would show.
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    rank_io::write_sign_bitmap(make_sign_bitmap(64, 3, 2), p);
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing file keeps its bits
    // The same sizes and seed make the same index again. The new contents have to be there as
    // well, since keeping the old file altogether would also keep its mode.
    EXPECT_EQ(get_file(p), sign_bitmap_file_bytes(make_sign_bitmap(64, 3, 2)));
    ::umask(old_mask);
}

TEST_F(RankIo, SymbolicLinksKeepPointingAtTheReplacedFile) {
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    put_file(path("sub/real.qbbm"), {'o', 'l', 'd'});
    // A relative target is resolved from the directory that holds the link, so the real file and
    // any temporary beside it belong in sub, not here.
    ASSERT_EQ(::symlink("sub/real.qbbm", path("link.qbbm").c_str()), 0);
    ASSERT_EQ(::symlink("link.qbbm", path("link2.qbbm").c_str()), 0);  // a chain of links
    // The target does not exist yet. Writing through the link has to create it in sub and leave
    // the link as it is.
    ASSERT_EQ(::symlink("sub/new.qbbm", path("dangling.qbbm").c_str()), 0);

    bitmap::Bitmap b = make_bitmap(128, 5, 4, 3);
    rank_io::write_bitmap(b, path("link2.qbbm"));
    rank_io::write_bitmap(b, path("dangling.qbbm"));

    struct stat st;
    for (const char* link : {"link.qbbm", "link2.qbbm", "dangling.qbbm"}) {
        // lstat looks at the link itself; stat would follow it and could not tell a kept link from
        // a regular file put in its place.
        ASSERT_EQ(::lstat(path(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(get_file(path("sub/real.qbbm")), bitmap_file_bytes(b));
    EXPECT_EQ(get_file(path("sub/new.qbbm")), bitmap_file_bytes(b));
    // No temporary was left in the directory of the targets, where the listing of the fixture's
    // own directory would not show it.
    EXPECT_EQ(list_dir(path("sub")), (std::set<std::string>{"new.qbbm", "real.qbbm"}));
}

// A new file is unnamed until it is complete. Without O_TMPFILE (in the
// kernel or the file system) it is written under a hidden temporary name;
// where AT_EMPTY_PATH is refused it is linked through /proc, and where that
// is refused too it is written again under a hidden name. Either way a write
// creates, replaces, or fails with the old file kept and nothing else left
// beside it.
TEST_F(RankIo, WritesWhereUnnamedFilesOrTheirLinksAreRefused) {
    // One rule for refuse_syscall: the call, the index of its argument, the bits that trigger it
    // and the error it then gives.
    struct Refusal {
        unsigned nr;
        unsigned arg;
        std::uint32_t bits;
        int errnum;
    };
    // O_TMPFILE contains the O_DIRECTORY bit. The filter refuses on any matching bit, so leaving
    // it in would also refuse every ordinary opening of a directory.
    const std::uint32_t unnamed = O_TMPFILE & ~O_DIRECTORY;
    const Refusal no_empty_path = {SYS_linkat, 4, AT_EMPTY_PATH, ENOENT};
    // Argument 2 of openat and argument 4 of linkat are their flags. The last case stacks two
    // rules, so that linking by descriptor and linking through /proc both fail and the file has to
    // be written a second time.
    const std::vector<std::pair<std::string, std::vector<Refusal>>> cases = {
        {"no O_TMPFILE in the file system", {{SYS_openat, 2, unnamed, EOPNOTSUPP}}},
        {"no O_TMPFILE in the kernel", {{SYS_openat, 2, unnamed, EISDIR}}},
        {"O_TMPFILE refused as invalid", {{SYS_openat, 2, unnamed, EINVAL}}},
        {"O_TMPFILE refused by a sandbox", {{SYS_openat, 2, unnamed, EPERM}}},
        {"O_TMPFILE unknown to a sandbox", {{SYS_openat, 2, unnamed, ENOSYS}}},
        {"AT_EMPTY_PATH refused", {no_empty_path}},
        {"AT_EMPTY_PATH refused and no /proc", {no_empty_path, {SYS_linkat, 4, AT_SYMLINK_FOLLOW, ENOENT}}},
    };
    const std::string p = path("index.qbr");
    const rank::Rank small = make_rank(5, 3, 1);
    const rank::Rank big = make_rank(1000, 100, 2);
    const rank::Rank bigger = make_rank(1000, 200, 3);
    for (const auto& [name, refusals] : cases) {
        SCOPED_TRACE(name);
        // The file left by the case before is removed, so that the first write in the child
        // creates its file instead of replacing one.
        std::filesystem::remove(p);
        const std::string outcome = in_child([&] {
            // The filters come first in the child, before any write, so all three writes meet the
            // same refusals.
            for (const Refusal& r : refusals) {
                if (!refuse_syscall(r.nr, r.arg, r.bits, r.errnum)) return std::string(NO_FILTER);
            }
            std::ostringstream out;
            rank_io::write_rank(small, p);
            out << "created " << (get_file(p) == rank_file_bytes(small));
            // The same path now holds a file, so this write takes the way of a replacement and not
            // that of a new name.
            rank_io::write_rank(big, p);
            out << ", replaced " << (get_file(p) == rank_file_bytes(big));
            // 400 kB against a 300 kB file-size limit: the write fails part-way.
            std::signal(SIGXFSZ, SIG_IGN);
            // The limit lies between the 200013 bytes of the file in place and the 400013 bytes of
            // the next one, so the third write alone runs into it.
            struct rlimit lim = {300000, 300000};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            out << ", " << io_error_of([&] { rank_io::write_rank(bigger, p); }).text;
            out << ", kept " << (get_file(p) == rank_file_bytes(big));
            return out.str();
        });
        // Without the filters the child would have tested nothing, so the test is skipped and not
        // passed.
        if (outcome == NO_FILTER) GTEST_SKIP() << "system call filters are not available here";
        EXPECT_EQ(outcome, "created 1, replaced 1, File too large (os error 27), kept 1");
        EXPECT_EQ(list_dir(dir_), std::set<std::string>{"index.qbr"});
    }
}

// A named temporary that replaces a file is the caller's alone from its
// creation on, whatever the creation mask: with its permission change and
// its removal refused, the one left behind shows the mode it was made with.
TEST_F(RankIo, NamedTemporaryIsCreatedPrivate) {
    const std::string p = path("index.qbr");
    put_file(p, rank_file_bytes(make_rank(5, 3, 1)));
    // With the old file at 0644 and the mask at 0, the expected 0600 can have come neither from
    // copying the old mode nor from the usual 0666.
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    const std::string outcome = in_child([&] {
        ::umask(0);
        // Three refusals work together: no unnamed files, so a named temporary is made; no fchmod,
        // so it keeps the mode it was created with; no unlinkat, so it stays behind to be looked
        // at. ~0u matches here because neither the mode nor the directory argument is zero.
        if (!refuse_syscall(SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP) ||
            !refuse_syscall(SYS_fchmod, 1, ~0u, EPERM) || !refuse_syscall(SYS_unlinkat, 0, ~0u, EPERM)) {
            return std::string(NO_FILTER);
        }
        rank_io::write_rank(make_rank(5, 3, 2), p);
        return std::string("written");
    });
    if (outcome == NO_FILTER) GTEST_SKIP() << "system call filters are not available here";
    std::set<std::string> names = list_dir(dir_);
    // Exactly the index and one leftover. Erasing the index's name leaves the temporary as the
    // first element.
    ASSERT_EQ(names.size(), 2u);
    names.erase("index.qbr");
    const std::string temp = *names.begin();
    // The name is hidden by its leading dot and carries the destination's name, followed by a part
    // that is not fixed here.
    EXPECT_EQ(temp.rfind(".index.qbr.", 0), 0u) << temp;
    struct stat st;
    ASSERT_EQ(::stat(path(temp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Where the directory refuses new files, an existing file that the caller
// may write is written in place, after room for its new length has been
// made: reserved, or where the file system cannot reserve, written beyond
// the old length first. A write refused for room, or whose first write
// fails, leaves the old bytes and the old length as they were; a missing
// file cannot be created.
TEST_F(RankIo, DirectoryThatRefusesNewFilesGetsExistingFilesWrittenInPlace) {
    struct Case {
        std::string name;
        // What every attempt to make a file in the directory fails with; the write of a missing
        // file has to pass it on.
        int errnum;
        bool no_reservation;  // a file system that cannot reserve room
        rlim_t size_limit;    // 0: none
        bool grows;           // the new file is larger than the old one
        // The room has been reserved by then, so this tests that the reserved length is taken
        // back.
        bool first_write_fails;
        // The results of two writes joined by a comma: first the existing file, then a new name.
        std::string outcome;
    };
    const std::string refused = ", Permission denied (os error 13)";
    const std::string too_large = "File too large (os error 27)" + refused;
    // The first three cases differ in the error alone and write a smaller file over a larger one,
    // so the file must also be shortened. The others grow the file from 43 to 200013 bytes, and
    // the size limit of 100000 lies between the two.
    const std::vector<Case> cases = {
        {"no permission", EACCES, false, 0, false, false, "<no error>" + refused},
        {"not permitted", EPERM, false, 0, false, false, "<no error>, Operation not permitted (os error 1)"},
        {"read-only file system", EROFS, false, 0, false, false, "<no error>, Read-only file system (os error 30)"},
        {"growing", EACCES, false, 0, true, false, "<no error>" + refused},
        {"no reservation in the file system", EACCES, true, 0, true, false, "<no error>" + refused},
        {"past the file-size limit", EACCES, false, 100000, true, false, too_large},
        {"no reservation, past the file-size limit", EACCES, true, 100000, true, false, too_large},
        {"reserved, then the first write fails", EACCES, false, 0, true, true,
         "Input/output error (os error 5)" + refused},
    };
    const std::string p = path("index.qbr");
    const rank::Rank big = make_rank(1000, 100, 2);
    const rank::Rank small = make_rank(5, 3, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes old = rank_file_bytes(c.grows ? small : big);
        const rank::Rank& next = c.grows ? big : small;
        put_file(p, old);
        struct stat before, after;
        // Kept to compare inodes later: writing in place keeps the number, while renaming another
        // file over the path would change it.
        ASSERT_EQ(::stat(p.c_str(), &before), 0);
        const std::string outcome = in_child([&] {
            // The directory refuses unnamed files and named temporaries
            // (the only files opened with O_EXCL) alike.
            if (!refuse_syscall(SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, c.errnum) ||
                !refuse_syscall(SYS_openat, 2, O_EXCL, c.errnum) ||
                (c.no_reservation && !refuse_syscall(SYS_fallocate, 3, ~0u, EOPNOTSUPP)) ||
                (c.first_write_fails && !refuse_writes_to_next_descriptor(EIO))) {
                return std::string(NO_FILTER);
            }
            // Set after the filters and inside the child, so neither put_file nor the checks in
            // the parent are limited.
            if (c.size_limit > 0) {
                std::signal(SIGXFSZ, SIG_IGN);
                struct rlimit lim = {c.size_limit, c.size_limit};
                ::setrlimit(RLIMIT_FSIZE, &lim);
            }
            // The second write goes to a name that does not exist. There is nothing to write in
            // place, so it reports the directory's refusal.
            return io_error_of([&] { rank_io::write_rank(next, p); }).text + ", " +
                   io_error_of([&] { rank_io::write_rank(small, path("new.qbr")); }).text;
        });
        if (outcome == NO_FILTER) GTEST_SKIP() << "system call filters are not available here";
        EXPECT_EQ(outcome, c.outcome);
        ASSERT_EQ(::stat(p.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        // In these cases the existing file could not be written, so both its bytes and its length
        // must be the old ones; a file that had only been lengthened would compare unequal.
        const bool refused_for_room = c.size_limit > 0 || c.first_write_fails;
        EXPECT_EQ(get_file(p), refused_for_room ? old : rank_file_bytes(next));
        EXPECT_EQ(list_dir(dir_), std::set<std::string>{"index.qbr"});
    }
}

// A replace is made only where the new file can be everything the old one
// was but for its bytes, and the directory lets it be renamed over the old
// name; elsewhere the file is written in place, keeping what it had, and
// nothing is left beside it.
TEST_F(RankIo, ReplaceThatCannotKeepTheFileWritesInPlace) {
    struct Case {
        std::string name;
        std::vector<unsigned> refused_calls;
        int errnum;
    };
    // glibc renames by renameat where the kernel has it (not on aarch64).
    const std::vector<unsigned> renames = {
#ifdef SYS_renameat
        SYS_renameat,
#endif
        SYS_renameat2};
    // The first three refuse what the new file needs to become like the old one: its owner, its
    // attribute, or the list of attributes to copy. The other three let it be completed and refuse
    // the rename. All must end as a successful write in place.
    const std::vector<Case> cases = {
        {"owner that cannot be given", {SYS_fchown}, EPERM},
        {"attribute that cannot be set", {SYS_fsetxattr}, EPERM},
        {"attributes that cannot be read", {SYS_flistxattr}, EACCES},
        {"rename refused: sticky directory", renames, EPERM},
        {"rename refused: a mount point", renames, EBUSY},
        {"rename refused: another file system", renames, EXDEV},
    };
    const std::string p = path("index.qbr");
    const rank::Rank next = make_rank(5, 3, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(p, rank_file_bytes(make_rank(5, 3, 1)));
        // Another owner, so that the new file must be given it, and an
        // attribute of its own, so that one must be set.
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        // An unusual mode, so that a default one could not pass for it. It is set after the change
        // of owner, which may clear mode bits.
        ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
        // Not every file system takes user attributes. Where this one does not, the attribute
        // check below is left out and the rest of the test still counts.
        const bool has_attribute = ::setxattr(p.c_str(), "user.quibre", "kept", 4, 0) == 0;
        struct stat before, after;
        ASSERT_EQ(::stat(p.c_str(), &before), 0);
        const std::string outcome = in_child([&] {
            for (unsigned nr : c.refused_calls) {
                // The first argument of these calls is a descriptor, of a file or of a directory,
                // and ~0u refuses the call for any that is not zero.
                if (!refuse_syscall(nr, 0, ~0u, c.errnum)) return std::string(NO_FILTER);
            }
            return io_error_of([&] { rank_io::write_rank(next, p); }).text;
        });
        if (outcome == NO_FILTER) GTEST_SKIP() << "system call filters are not available here";
        EXPECT_EQ(outcome, "<no error>");
        ASSERT_EQ(::stat(p.c_str(), &after), 0);
        // The same inode as before proves that the old file itself was written and not a copy made
        // to look like it.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ((std::tuple{after.st_uid, after.st_gid, after.st_mode}),
                  (std::tuple{before.st_uid, before.st_gid, before.st_mode}));
        if (has_attribute) {
            // The attribute is stored without a terminator. The zeros in the buffer end the string
            // after its 4 bytes.
            char value[8] = {};
            EXPECT_EQ(::getxattr(p.c_str(), "user.quibre", value, sizeof value), 4);
            EXPECT_EQ(std::string(value), "kept");
        }
        EXPECT_EQ(get_file(p), rank_file_bytes(next));
        EXPECT_EQ(list_dir(dir_), std::set<std::string>{"index.qbr"});
        // put_file would keep the owner, mode and attribute of the existing file, so each case
        // starts from a new one.
        std::filesystem::remove(p);
    }
}

// A file that another file displaces from the path while it is being
// replaced is never written. A newcomer with everything the displaced file
// had is opened and replaced in its turn by the file already written;
// another one starts the write again from the open. Either way the path
// holds the new file once the write returns; a path that never stays put
// fails after a few attempts.
TEST_F(RankIo, FileDisplacedDuringItsReplaceIsLeftAlone) {
    struct Case {
        std::string name;
        bool like;        // the newcomer has the displaced file's mode
        bool every_time;  // every body displaces the file it is to replace
        // How often the body has to run, which tells whether the file already written was used
        // again or the write was started over.
        int bodies;
        std::string outcome;
    };
    // A newcomer like the old file costs no second body, as the finished file replaces it too. An
    // unlike one costs a second body, since the write begins again from the open. When every body
    // displaces the file, the write gives up after the eighth and reports EAGAIN.
    const std::vector<Case> cases = {
        {"displaced once by a file like it", true, false, 1, "<no error>"},
        {"displaced once by a file unlike it", false, false, 2, "<no error>"},
        {"displaced every time", false, true, 8, "Resource temporarily unavailable (os error 11)"},
    };
    const std::string p = path("index.qbr");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the displaced files of the case before along with the index, since the listing
        // below must show this case's files alone.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        put_file(p, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
        int bodies = 0;
        const Outcome o = io_error_of([&] {
            rank_io::write_file(p, 3, [&](rank_io::Writer& w) {
                // The body runs after the destination was opened and before the new file takes its
                // place, so a rename made here falls right into the gap the test is about. The
                // counter is already raised when the name is built, so the first displaced file is
                // called moved1.
                if (bodies++ == 0 || c.every_time) {
                    ASSERT_EQ(::rename(p.c_str(), path("moved" + std::to_string(bodies)).c_str()), 0);
                    put_file(p, {'o', 't', 'h', 'e', 'r'});
                    // Unlike the file it displaces, whose mode alternates.
                    ASSERT_EQ(::chmod(p.c_str(), c.like ? 0644 : bodies % 2 ? 0600 : 0640), 0);
                }
                w.write_all("new", 3);
            });
        });
        EXPECT_EQ(o.text, c.outcome);
        EXPECT_EQ(bodies, c.bodies);
        // The original file, found under its new name, still has its old bytes, although it was
        // the one first opened for the replacement.
        EXPECT_EQ(get_file(path("moved1")), (Bytes{'o', 'l', 'd'}));
        if (c.every_time) {
            // The eighth body put this file here and the write then gave up, so it is untouched.
            // moved8 is the newcomer of the seventh body, which the eighth moved away, and it was
            // not written either.
            EXPECT_EQ(get_file(p), (Bytes{'o', 't', 'h', 'e', 'r'}));
            EXPECT_EQ(get_file(path("moved8")), (Bytes{'o', 't', 'h', 'e', 'r'}));
        } else {
            EXPECT_EQ(get_file(p), (Bytes{'n', 'e', 'w'}));
            EXPECT_EQ(list_dir(dir_), (std::set<std::string>{"index.qbr", "moved1"}));
        }
    }
}

// A named temporary is put at a new name only while the name is free: a
// symbolic link that another process put there meanwhile is followed by
// the write's next open, as any open follows it, instead of being replaced.
TEST_F(RankIo, NamedTemporaryDoesNotReplaceANameTakenMeanwhile) {
    const std::string p = path("index.qbr");
    const std::string outcome = in_child([&] {
        // Refusing unnamed files makes the write use a named temporary, which is the case under
        // test.
        if (!refuse_syscall(SYS_openat, 2, O_TMPFILE & ~O_DIRECTORY, EOPNOTSUPP)) return std::string(NO_FILTER);
        int bodies = 0;
        rank_io::write_file(p, 3, [&](rank_io::Writer& w) {
            // The path is free when the write opens it, and the first body then puts a link there.
            // An assertion would be lost in the child, so a failure is thrown, and in_child turns
            // it into a text that does not match.
            if (bodies++ == 0 && ::symlink("target", p.c_str()) != 0) throw IoError::os(errno);
            w.write_all("new", 3);
        });
        return std::to_string(bodies) + " bodies";
    });
    if (outcome == NO_FILTER) GTEST_SKIP() << "system call filters are not available here";
    // The first body's file found its name taken, and the second body wrote through the link that
    // was there by then.
    EXPECT_EQ(outcome, "2 bodies");
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The link's target did not exist before; the second open created it by following the link.
    EXPECT_EQ(get_file(path("target")), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(list_dir(dir_), (std::set<std::string>{"index.qbr", "target"}));
}

TEST_F(RankIo, PipeIsWrittenInPlace) {
    const std::string p = path("pipe");
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    Bytes received;
    // Opening a pipe for writing waits until someone has it open for reading, so the reader needs
    // a thread of its own. get_file returns when the writer closes its end.
    std::thread reader([&] { received = get_file(p); });
    rank::Rank r = make_rank(100, 60, 4);  // larger than a pipe's buffer
    rank_io::write_rank(r, p);
    // received belongs to the reader's thread until the join, and may be looked at only
    // afterwards.
    reader.join();
    EXPECT_EQ(received, rank_file_bytes(r));
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    // The pipe is still there under its name: it was written to and not replaced by a regular
    // file, which would have left the reader waiting.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(list_dir(dir_), std::set<std::string>{"pipe"});
}
