// The body shared by the four file-reader fuzz targets.
//
// Each input is put into an in-memory file and handed to the reader by path,
// exactly as a caller would. Every input must end in one of two ways:
//   - an IoError with a non-empty text, or
//   - a loaded index that the matching writer turns back into the same bytes
//     (with the legacy magic replaced by the current one): the reader accepts
//     only what the writer can produce, and loses nothing of it.
// Anything else (an internal failure, another exception, a sanitizer report,
// an allocation beyond the bound below) aborts, which libFuzzer records as a
// crash with the input that caused it.
//
// Allocation bound: while a reader runs, no single allocation may exceed the
// larger of the file's length (plus the few bytes a large row buffer starts
// into its first page) and FIXED_ALLOWANCE. The fixed part covers the
// buffers whose size no header can raise: the 8 KiB read buffer and the rank
// permutation check's 64 KiB flag table. Payload memory must never be
// reserved before the file has proved that it holds the payload.
#pragma once

#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "failure.hpp"
#include "rank_io.hpp"
#include "util.hpp"

namespace quibre::fuzz {

inline constexpr std::size_t FIXED_ALLOWANCE = 4 * MAX_DIM;

// Allocation watch, armed only around the reader call. The fuzzer runs inputs
// on one thread, and nothing else allocates while the reader runs.
inline volatile bool g_watching = false;
inline volatile std::size_t g_limit = 0;

inline void on_malloc(const volatile void*, std::size_t size) {
    if (g_watching && size > g_limit) {
        g_watching = false;
        std::fprintf(stderr, "quibre fuzz: the reader allocated %zu bytes for a file of at most %zu bytes\n", size,
                     static_cast<std::size_t>(g_limit));
        __sanitizer_print_stack_trace();
        std::abort();
    }
}
inline void on_free(const volatile void*) {}

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "quibre fuzz: %s\n", what.c_str());
    std::abort();
}

// An anonymous in-memory file, rewritten for every input and read through
// its /proc path (a fresh open file description, as for any named file).
class MemFile {
public:
    explicit MemFile(const char* name) {
        fd_ = ::memfd_create(name, MFD_CLOEXEC);
        if (fd_ < 0) die("memfd_create failed");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    // Overwrites, then cuts to length: the file keeps its pages between inputs.
    void set(const std::uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t k = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (k <= 0) die("pwrite failed");
            done += static_cast<std::size_t>(k);
        }
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) die("ftruncate failed");
    }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// The writer's output goes to a real file in a private directory (writers
// replace a regular file through a temporary beside it).
inline const std::string& output_path() {
    static const std::string path = [] {
        const char* base = std::getenv("QUIBRE_FUZZ_TMP");
        if (base == nullptr || *base == '\0') base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string dir = std::string(base) + "/quibre-fuzz-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp failed");
        return dir + "/out";
    }();
    return path;
}

inline std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::vector<std::uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) die("cannot reopen the written file");
    std::uint8_t buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline void install_hooks() {
    if (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0) die("cannot install the malloc hook");
}

template <class Read, class Write>
int run_input(const std::uint8_t* data, std::size_t size, const char* current_magic, Read read, Write write) {
    static MemFile file("quibre-fuzz-input");
    file.set(data, size);
    try {
        g_limit = std::max(size + util::ROW_PAGE_OFFSET, FIXED_ALLOWANCE);
        g_watching = true;
        auto index = read(file.path());
        g_watching = false;

        write(index, output_path());
        std::vector<std::uint8_t> expected(data, data + size);
        std::memcpy(expected.data(), current_magic, 4);  // a loaded file is at least a header long
        if (file_bytes(output_path()) != expected) die("a loaded index does not write back to the bytes it came from");
    } catch (const rank_io::IoError& e) {
        g_watching = false;
        if (e.text().empty()) die("an IoError without a text");
    } catch (const InternalFailure& e) {
        g_watching = false;
        die("internal failure: " + e.message());
    } catch (const std::exception& e) {
        g_watching = false;
        die(std::string("unexpected exception: ") + e.what());
    } catch (...) {
        g_watching = false;
        die("unexpected exception of unknown type");
    }
    return 0;
}

}  // namespace quibre::fuzz

// One target per format: QUIBRE_READER_TARGET(read_rank, write_rank, "QBR1").
#define QUIBRE_READER_TARGET(READ, WRITE, MAGIC)                                                     \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                                             \
        quibre::fuzz::install_hooks();                                                              \
        return 0;                                                                                    \
    }                                                                                                \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {             \
        return quibre::fuzz::run_input(                                                              \
            data, size, MAGIC, [](const std::string& p) { return quibre::rank_io::READ(p); },        \
            [](const auto& index, const std::string& p) { quibre::rank_io::WRITE(index, p); });     \
    }
