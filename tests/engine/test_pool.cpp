/*
 * Drives a thread pool through loops that count their items in atomics, nest, throw from an item
 * and run after a fork, both on pools made here and on the global one behind the free functions.
 * What depends on a fresh process state, such as CPU pinning or environment variables, is tried in
 * a forked child that answers through its exit status, with an alarm so that a hang ends it.
 * Worker threads are found by comparing the thread lists in /proc before and after.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure.hpp"
#include "failure_of.hpp"
#include "pool.hpp"

using namespace quibre;

TEST(Pool, EveryItemRunsOnceWhateverTheThreadCount) {
    for (std::size_t threads : {1u, 2u, 7u}) {
        pool::Pool p(threads);
        EXPECT_EQ(p.threads(), threads);
        // 10007 is a multiple of neither 2 nor 7, so two or seven threads cannot share the items
        // evenly: 7 * 1429 leaves 4 over.
        std::vector<std::atomic<int>> hits(10007);
        p.for_each(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
}

TEST(Pool, NestedLoopsComplete) {
    pool::Pool p(3);
    std::atomic<long> sum{0};
    p.for_each(16, [&](std::size_t i) {
        // i * 64 + j runs through 0 to 1023 once, which adds up to 1024 * 1023 / 2 = 523776.
        p.for_each(64, [&](std::size_t j) { sum.fetch_add(static_cast<long>(i * 64 + j)); });
    });
    EXPECT_EQ(sum.load(), 1024L * 1023 / 2);
    // The global pool nests the same way.
    std::atomic<long> g{0};
    pool::for_each(8, [&](std::size_t) { pool::for_each(8, [&](std::size_t) { g.fetch_add(1); }); });
    EXPECT_EQ(g.load(), 64);
}

TEST(Pool, FirstFailureReachesTheCaller) {
    pool::Pool p(4);
    try {
        p.for_each(1000, [&](std::size_t i) {
            if (i == 500) throw InternalFailure("item 500 broke");
        });
        FAIL() << "no exception";
    } catch (const InternalFailure& e) {
        EXPECT_EQ(e.message(), "item 500 broke");
    }
    // The pool stays usable after a failed loop.
    std::atomic<int> n{0};
    p.for_each(100, [&](std::size_t) { n.fetch_add(1); });
    EXPECT_EQ(n.load(), 100);
}

TEST(Pool, ForkedChildUsesThePoolAgain) {
    std::atomic<int> n{0};
    // The loop before the fork matters: fork copies just the calling thread, so workers that the
    // parent has by now do not exist in the child.
    pool::for_each(100, [&](std::size_t) { n.fetch_add(1); });
    ASSERT_EQ(n.load(), 100);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // a hang ends the child with SIGALRM
        std::atomic<int> m{0};
        pool::for_each(1000, [&](std::size_t) { m.fetch_add(1); });
        // _exit keeps the child from going on into the remaining tests and the runner's own
        // shutdown.
        _exit(m.load() == 1000 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The global pool's size in a forked child pinned to the first `cpus` CPUs the
// test may use, with the two thread-count variables set as given (null: unset).
int child_pool_size(int cpus, const char* quibre_threads, const char* omp_threads) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    // With CPUs 2, 3 and 5 allowed and cpus = 2, this pins to 2 and 3.
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < cpus; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &pinned);
            ++taken;
        }
    }
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) _exit(255);
        for (auto [name, value] : {std::pair{"QUIBRE_NUM_THREADS", quibre_threads}, {"OMP_NUM_THREADS", omp_threads}}) {
            if (value == nullptr) unsetenv(name);
            else setenv(name, value, 1);
        }
        // The size leaves as an exit status, which holds eight bits, and 255 already means that
        // pinning failed. Affinity and variables must be set before the size is asked for.
        _exit(static_cast<int>(pool::num_threads()));
    }
    int status = 0;
    // -1 equals none of the expected sizes, so a failed measurement also fails the comparison.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Pool, SizeFollowsTheCpusTheProcessMayRunOn) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    struct Case {
        int cpus;
        const char* quibre_threads;
        const char* omp_threads;
        int threads;
    };
    // The third case sets both variables and expects the 3 of QUIBRE_NUM_THREADS, not the 5.
    for (const Case& c : {Case{1, nullptr, nullptr, 1}, Case{2, nullptr, nullptr, 2}, Case{1, "3", "5", 3},
                          Case{1, nullptr, "2", 2}}) {
        if (c.cpus > CPU_COUNT(&allowed)) continue;
        EXPECT_EQ(child_pool_size(c.cpus, c.quibre_threads, c.omp_threads), c.threads)
            << c.cpus << " CPUs, QUIBRE_NUM_THREADS=" << (c.quibre_threads ? c.quibre_threads : "(unset)")
            << ", OMP_NUM_THREADS=" << (c.omp_threads ? c.omp_threads : "(unset)");
    }
}

// The calling process's threads: id and name.
std::map<std::string, std::string> thread_names() {
    std::map<std::string, std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names[task.path().filename().string()] = name;
    }
    return names;
}

TEST(Pool, WorkersRunUnderTheirNamesOnceThePoolIsMade) {
    const std::map<std::string, std::string> before = thread_names();
    pool::Pool p(5);
    std::vector<std::string> workers;
    for (const auto& [tid, name] : thread_names()) {
        if (!before.contains(tid)) workers.push_back(name);
    }
    // The calling thread counts as one of the five, which leaves four new ones.
    ASSERT_EQ(workers.size(), 4u);
    for (const std::string& name : workers) {
        // The prefix is 12 characters long, so a size above 12 asks for at least one digit.
        EXPECT_TRUE(name.starts_with("quibre-pool-") && name.size() > 12 &&
                    name.find_first_not_of("0123456789", 12) == std::string::npos)
            << name;
    }
}

TEST(Pool, AFailureOnAWorkerIsReportedUnderItsName) {
    pool::Pool p(2);
    const pthread_t caller = pthread_self();
    std::atomic<bool> failed{false};
    ::testing::internal::CaptureStderr();
    const std::string message = quibre::testing::failure_of([&] {
        // Items wait for one to fail on the worker, so the worker takes one.
        p.for_each(2, [&](std::size_t) {
            if (!pthread_equal(pthread_self(), caller)) {
                // Set before fail leaves the item, or an item waiting on the caller would spin for
                // ever.
                failed = true;
                fail("broke on a worker");
            }
            while (!failed.load()) sched_yield();
        });
    });
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "broke on a worker");
    EXPECT_TRUE(report.starts_with("thread 'quibre-pool-")) << report;
}
