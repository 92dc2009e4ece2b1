// The portable limit of the bitmap scans: the plain loop a programmer would
// write for the whole distance matrix, built with the engine's own flags.
// Each block of 8 queries streams the stored rows once; each pair costs one
// XOR (or AND) and POPCNT per word; the query-major matrix is touched before
// the timing, so no page fault is timed. With `copies` above 1, that many
// threads each run the whole job on the same stored rows, into their own
// matrix, and the rate counts every copy's pairs.
//
//   popcount_limit xor|and n qpv nq copies repeats
//
// Prints the best rate of `repeats` runs in pairs per second.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kQueryBlock = 8;

// Qpv > 0 fixes the row length at compile time, as the tightest loop for a
// known width would: the row's words then stay in registers for the block.
template <bool kXor, std::size_t Qpv>
[[gnu::noinline]] void scan(const std::uint64_t* rows, std::size_t n, std::size_t qpv_arg,
                            const std::uint64_t* qbits, std::size_t nq, std::uint32_t* out) {
    const std::size_t qpv = Qpv != 0 ? Qpv : qpv_arg;
    for (std::size_t q0 = 0; q0 < nq; q0 += kQueryBlock) {
        const std::size_t qn = nq - q0 < kQueryBlock ? nq - q0 : kQueryBlock;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t* row = rows + i * qpv;
            for (std::size_t j = 0; j < qn; ++j) {
                const std::uint64_t* q = qbits + (q0 + j) * qpv;
                std::uint32_t acc = 0;
                for (std::size_t w = 0; w < qpv; ++w) {
                    acc += static_cast<std::uint32_t>(__builtin_popcountll(kXor ? q[w] ^ row[w] : q[w] & row[w]));
                }
                out[(q0 + j) * n + i] = acc;
            }
        }
    }
}

template <bool kXor>
void scan_any(const std::uint64_t* rows, std::size_t n, std::size_t qpv, const std::uint64_t* qbits, std::size_t nq,
              std::uint32_t* out) {
    switch (qpv) {
        case 1: return scan<kXor, 1>(rows, n, qpv, qbits, nq, out);
        case 2: return scan<kXor, 2>(rows, n, qpv, qbits, nq, out);
        case 4: return scan<kXor, 4>(rows, n, qpv, qbits, nq, out);
        case 6: return scan<kXor, 6>(rows, n, qpv, qbits, nq, out);
        case 8: return scan<kXor, 8>(rows, n, qpv, qbits, nq, out);
        case 12: return scan<kXor, 12>(rows, n, qpv, qbits, nq, out);
        case 16: return scan<kXor, 16>(rows, n, qpv, qbits, nq, out);
        case 32: return scan<kXor, 32>(rows, n, qpv, qbits, nq, out);
        default: return scan<kXor, 0>(rows, n, qpv, qbits, nq, out);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 || (std::strcmp(argv[1], "xor") != 0 && std::strcmp(argv[1], "and") != 0)) {
        std::fprintf(stderr, "usage: %s xor|and n qpv nq copies repeats\n", argv[0]);
        return 2;
    }
    const bool use_xor = std::strcmp(argv[1], "xor") == 0;
    const std::size_t n = std::strtoull(argv[2], nullptr, 10);
    const std::size_t qpv = std::strtoull(argv[3], nullptr, 10);
    const std::size_t nq = std::strtoull(argv[4], nullptr, 10);
    const std::size_t copies = std::strtoull(argv[5], nullptr, 10);
    const int repeats = std::atoi(argv[6]);

    std::mt19937_64 rng(20240611);
    std::vector<std::uint64_t> rows(n * qpv), qbits(nq * qpv);
    for (auto& w : rows) w = rng();
    for (auto& w : qbits) w = rng();
    // Copy c runs on the c-th CPU this process may use, when there are enough
    // of them: two copies never share a core.
    std::vector<int> cpus;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
        }
    }
    std::vector<std::vector<std::uint32_t>> outs(copies, std::vector<std::uint32_t>(nq * n, 1));

    double best = 0.0;
    std::uint64_t check = 0;
    for (int r = 0; r < repeats; ++r) {
        std::atomic<std::size_t> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        std::vector<double> seconds(copies);
        for (std::size_t c = 0; c < copies; ++c) {
            threads.emplace_back([&, c] {
                if (cpus.size() >= copies) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpus[c], &one);
                    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
                }
                ready.fetch_add(1);
                while (!go.load()) {
                }
                const auto t0 = std::chrono::steady_clock::now();
                if (use_xor) {
                    scan_any<true>(rows.data(), n, qpv, qbits.data(), nq, outs[c].data());
                } else {
                    scan_any<false>(rows.data(), n, qpv, qbits.data(), nq, outs[c].data());
                }
                seconds[c] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            });
        }
        while (ready.load() != copies) {
        }
        go.store(true);
        for (auto& t : threads) t.join();
        // The rate of the whole: every copy's pairs over the slowest copy.
        double slowest = 0.0;
        for (double s : seconds) slowest = s > slowest ? s : slowest;
        const double rate = static_cast<double>(copies) * static_cast<double>(n) * static_cast<double>(nq) / slowest;
        if (rate > best) best = rate;
        for (const auto& o : outs) check += o[(nq * n) / 2];
    }
    std::printf("%.6g\n", best);
    // Keeps the matrices observable, so the scans cannot be dropped.
    std::fprintf(stderr, "check %llu\n", static_cast<unsigned long long>(check));
    return 0;
}
