#include "pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace quibre::pool {

namespace {

// One parallel loop. Indices are handed out in blocks by an atomic counter;
// `active` counts the threads currently inside the loop's items.
struct Job {
    std::size_t n = 0;
    std::size_t block = 1;
    ItemFn fn;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::size_t running = 0;  // guarded by the pool mutex
    std::exception_ptr error;  // guarded by the pool mutex
    explicit Job(std::size_t n_, std::size_t block_, ItemFn f) : n(n_), block(block_), fn(f) {}
    bool exhausted() const { return stop.load(std::memory_order_relaxed) || next.load(std::memory_order_relaxed) >= n; }
};

std::size_t parse_env_count(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return 0;
    char* end = nullptr;
    unsigned long long x = std::strtoull(v, &end, 10);
    if (end == v || *end != '\0') return 0;
    return static_cast<std::size_t>(x);
}

// The CPUs this process may run on (taskset, container CPU sets), which can be
// far fewer than the online ones. The set grows until the kernel's mask fits,
// so machines with more CPUs than a fixed cpu_set_t holds are counted too;
// where the call fails for another reason, the online count stands in.
std::size_t usable_cpus() {
    for (std::size_t n = CPU_SETSIZE; n <= (std::size_t{1} << 22); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(n);
        const int rc = sched_getaffinity(0, bytes, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0 && count > 0) return static_cast<std::size_t>(count);
        if (rc == 0 || err != EINVAL) break;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

}  // namespace

struct Pool::State {
    std::mutex mu;
    std::condition_variable work_cv;  // workers wait here for jobs
    std::condition_variable done_cv;  // callers wait here for their job's stragglers
    std::vector<Job*> jobs;           // open jobs, newest last
    bool shutting_down = false;
    std::size_t started = 0;          // workers that run their loop
    std::size_t refused = 0;          // workers that found no room to start
    std::condition_variable started_cv;
    std::vector<pthread_t> workers;
    std::size_t n_threads = 1;
};

namespace {

// Runs blocks of `job` until none are left. Returns with the mutex unlocked.
void work_on(Pool::State& st, Job& job) {
    for (;;) {
        if (job.stop.load(std::memory_order_relaxed)) return;
        std::size_t begin = job.next.fetch_add(job.block, std::memory_order_relaxed);
        if (begin >= job.n) return;
        std::size_t end = std::min(job.n, begin + job.block);
        try {
            for (std::size_t i = begin; i < end; ++i) job.fn(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(st.mu);
            if (!job.error) job.error = std::current_exception();
            job.stop.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

// Room shown to exist before a worker lets the C++ runtime allocate its
// exception state: far more than that state takes, little enough to come
// from the worker's heap rather than a mapping of its own.
constexpr std::size_t kStartRoom = 64 << 10;

// Whether the calling thread may take loop items. An item that fails throws,
// and the first exception on a thread makes the C++ runtime allocate that
// thread's exception state; where that allocation fails, the C library ends
// the whole process. So it is made here, with nothing else of the pool
// starting meanwhile, right after room for it was shown to exist; a worker
// that finds no room leaves before it has touched anything.
bool ready_for_items() {
    void* room = std::malloc(kStartRoom);
    if (room == nullptr) return false;
    asm volatile("" : : "r"(room) : "memory");  // the probe must really happen
    std::free(room);
    const int in_flight = std::uncaught_exceptions();  // a pure call: kept only when used
    asm volatile("" : : "r"(in_flight));
    return true;
}

// A worker's start-up allocates nothing unguarded: the name lives on the stack
// and in the kernel (failure reports read it back from there), and no
// thread-local variable of this module exists.
void* worker_main(void* arg) {
    auto* st = static_cast<Pool::State*>(arg);
    static std::atomic<unsigned> counter{0};
    char name[16];  // the kernel's limit: 15 characters and the terminator
    std::snprintf(name, sizeof name, "quibre-pool-%u", counter.fetch_add(1, std::memory_order_relaxed));
    pthread_setname_np(pthread_self(), name);
    const bool ready = ready_for_items();
    std::unique_lock<std::mutex> lock(st->mu);
    ++(ready ? st->started : st->refused);
    st->started_cv.notify_one();
    if (!ready) return nullptr;
    for (;;) {
        Job* job = nullptr;
        for (auto it = st->jobs.rbegin(); it != st->jobs.rend(); ++it) {
            if (!(*it)->exhausted()) {
                job = *it;
                break;
            }
        }
        if (job == nullptr) {
            if (st->shutting_down) return nullptr;
            st->work_cv.wait(lock);
            continue;
        }
        ++job->running;
        lock.unlock();
        work_on(*st, *job);
        lock.lock();
        if (--job->running == 0) st->done_cv.notify_all();
    }
}

void run_on(Pool::State& st, std::size_t n, ItemFn f) {
    if (st.n_threads <= 1 || n == 1) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    // Blocks keep the counter traffic low on loops of many small items while
    // leaving enough blocks for an even spread over the threads.
    std::size_t block = std::max<std::size_t>(1, n / (st.n_threads * 16));
    Job job(n, block, f);
    {
        std::lock_guard<std::mutex> lock(st.mu);
        st.jobs.push_back(&job);
        ++job.running;
    }
    // Wake only as many workers as there are blocks beyond the caller's
    // first: a short loop on a large pool would otherwise pay for every
    // worker waking, taking the mutex and finding nothing left. A wake-up
    // that finds no waiter is lost harmlessly: busy workers look for open
    // jobs before they wait again, and the caller works its own job to the end.
    const std::size_t helpers = (n + block - 1) / block - 1;
    if (helpers + 1 >= st.n_threads) {
        st.work_cv.notify_all();
    } else {
        for (std::size_t i = 0; i < helpers; ++i) st.work_cv.notify_one();
    }
    work_on(st, job);
    std::unique_lock<std::mutex> lock(st.mu);
    --job.running;
    st.jobs.erase(std::find(st.jobs.begin(), st.jobs.end(), &job));
    st.done_cv.wait(lock, [&] { return job.running == 0; });
    if (job.error) {
        std::exception_ptr e = job.error;
        lock.unlock();
        std::rethrow_exception(e);
    }
}

Pool::State* make_state(std::size_t n_threads, std::size_t stack_size) {
    auto* st = new Pool::State();
    st->n_threads = std::max<std::size_t>(1, n_threads);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size > 0) {
        long page = sysconf(_SC_PAGESIZE);
        std::size_t ps = page > 0 ? static_cast<std::size_t>(page) : 4096;
        std::size_t sz = std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN);
        sz = (sz + ps - 1) / ps * ps;
        pthread_attr_setstacksize(&attr, sz);
    }
    // Workers start one at a time, each waited for, so a start-up never
    // competes for memory with the next thread's stack. A thread the system
    // refuses, the room to record it, or a worker that cannot start shrinks
    // the pool: only workers that run are counted, so loops are planned for
    // threads that really take part.
    for (std::size_t i = 1; i < st->n_threads; ++i) {
        try {
            st->workers.emplace_back();
        } catch (const std::bad_alloc&) {
            break;
        }
        if (pthread_create(&st->workers.back(), &attr, worker_main, st) != 0) {
            st->workers.pop_back();
            break;
        }
        std::unique_lock<std::mutex> lock(st->mu);
        st->started_cv.wait(lock, [&] { return st->started + st->refused == st->workers.size(); });
        if (st->refused != 0) {
            lock.unlock();
            pthread_join(st->workers.back(), nullptr);
            st->workers.pop_back();
            break;
        }
    }
    pthread_attr_destroy(&attr);
    st->n_threads = st->workers.size() + 1;
    return st;
}

// The global pool. After fork() only the forking thread exists in the child:
// the parent's workers and possibly-held mutex are forgotten (leaked on
// purpose) and a fresh pool is made at the child's first loop.
std::atomic<Pool::State*> g_state{nullptr};
std::mutex g_create_mu;

void forget_after_fork() {
    g_state.store(nullptr, std::memory_order_relaxed);
    new (&g_create_mu) std::mutex();
}

Pool::State& global_state() {
    Pool::State* st = g_state.load(std::memory_order_acquire);
    if (st != nullptr) return *st;
    std::lock_guard<std::mutex> lock(g_create_mu);
    st = g_state.load(std::memory_order_relaxed);
    if (st == nullptr) {
        static bool registered = false;
        if (!registered) {
            pthread_atfork(nullptr, nullptr, forget_after_fork);
            registered = true;
        }
        std::size_t n = parse_env_count("QUIBRE_NUM_THREADS");
        if (n == 0) n = parse_env_count("OMP_NUM_THREADS");
        if (n == 0) n = usable_cpus();
        st = make_state(n, parse_env_count("QUIBRE_MIN_STACK"));
        g_state.store(st, std::memory_order_release);
    }
    return *st;
}

}  // namespace

std::size_t num_threads() { return global_state().n_threads; }

void for_each_impl(std::size_t n, ItemFn f) { run_on(global_state(), n, f); }

Pool::Pool(std::size_t n_threads, std::size_t stack_size) : state_(make_state(n_threads, stack_size)) {}

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->shutting_down = true;
    }
    state_->work_cv.notify_all();
    for (pthread_t t : state_->workers) pthread_join(t, nullptr);
    delete state_;
}

std::size_t Pool::threads() const noexcept { return state_->n_threads; }

void Pool::run(std::size_t n, ItemFn f) { run_on(*state_, n, f); }

}  // namespace quibre::pool
