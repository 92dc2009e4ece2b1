// The process-wide worker pool behind every data-parallel loop of the engine.
//
// for_each(n, f) runs f(i) for every i in [0, n) and returns when all are done.
// The calling thread works on its own loop too, so a loop started inside a loop
// item always completes: nobody ever waits for an item that nobody will run.
// The first exception thrown by any item stops the handing out of further
// items and is rethrown on the calling thread once the running ones finish.
//
// Settings, read when the pool is first used:
//   QUIBRE_NUM_THREADS (else OMP_NUM_THREADS, else the number of CPUs the process may run on)
//   QUIBRE_MIN_STACK   minimum stack size of worker threads, in bytes
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace quibre::pool {

// A non-owning reference to a callable void(std::size_t).
class ItemFn {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, ItemFn>)
    ItemFn(F& f) noexcept  // NOLINT: implicit on purpose
        : obj_(static_cast<void*>(&f)), call_([](void* o, std::size_t i) { (*static_cast<F*>(o))(i); }) {}
    void operator()(std::size_t i) const { call_(obj_, i); }

private:
    void* obj_;
    void (*call_)(void*, std::size_t);
};

class Pool;

// Total number of threads a loop may use (workers plus the caller).
std::size_t num_threads();

void for_each_impl(std::size_t n, ItemFn f);

template <class F>
void for_each(std::size_t n, F&& f) {
    if (n == 0) return;
    for_each_impl(n, ItemFn(f));
}

// Runs f(first, count) over [0, n) cut into blocks of at most max_block items:
// as many blocks as threads when n is small, blocks of max_block otherwise.
// The block size never changes what an item computes, only how many items
// one task takes together (so a stored row is read once for several queries).
template <class F>
void for_each_block(std::size_t n, std::size_t max_block, F&& f) {
    if (n == 0) return;
    const std::size_t per_thread = (n + num_threads() - 1) / num_threads();
    const std::size_t block = per_thread < 1 ? 1 : (per_thread > max_block ? max_block : per_thread);
    for_each((n + block - 1) / block, [&](std::size_t b) {
        const std::size_t first = b * block;
        f(first, n - first < block ? n - first : block);
    });
}

// A pool of its own, for tests that need a fixed thread count.
class Pool {
public:
    explicit Pool(std::size_t n_threads, std::size_t stack_size = 0);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::size_t threads() const noexcept;

    template <class F>
    void for_each(std::size_t n, F&& f) {
        if (n == 0) return;
        run(n, ItemFn(f));
    }
    void run(std::size_t n, ItemFn f);

    struct State;

private:
    State* state_;
};

}  // namespace quibre::pool
