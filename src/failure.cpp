/*
 * Turns a broken invariant into a report on standard error, then an InternalFailure exception. A
 * failed equality assertion builds its text in fail_not_equal and passes it to fail, which reports
 * before it throws. The report is laid out by the header's format template, which calls back into
 * format_step and to_text.
 */
#include "failure.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quibre {

namespace {

bool backtrace_wanted() {
    const char* v = std::getenv("QUIBRE_BACKTRACE");
    // Unset, empty and exactly "0" mean no; other values, even "00", mean yes.
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

// The name is the kernel's (workers name themselves there): a thread-local
// copy would cost every thread an allocation it cannot survive losing.
std::string current_thread_name() {
    char buf[64] = {0};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0] != '\0') {
        // The main thread carries the program's name; report it the way the
        // interpreter's users know it.
        if (getpid() == gettid()) return "main";
        return buf;
    }
    return "<unnamed>";
}

void report(const std::string& message, const std::source_location& where) {
    std::string text = format("thread '{}' failed at {}:{}:{}:\n{}\n", current_thread_name(),
                              where.file_name(), where.line(), where.column(), message);
    if (!backtrace_wanted()) {
        text += "note: set QUIBRE_BACKTRACE=1 to display a backtrace\n";
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (backtrace_wanted()) {
        void* frames[128];
        int n = ::backtrace(frames, 128);
        std::fputs("stack backtrace:\n", stderr);
        // backtrace_symbols_fd writes straight to the descriptor, so text still held by stdio must
        // go out first.
        std::fflush(stderr);
        ::backtrace_symbols_fd(frames, n, fileno(stderr));
    }
    std::fflush(stderr);
}

}  // namespace

namespace detail {

std::string to_text(float v) { return to_text(static_cast<double>(v)); }

std::string to_text(double v) {
    char buf[64];
    // Seventeen significant digits let the same double be read back: 0.1 gives
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// For "a{}b" this appends "a" and leaves "b"; format then adds the argument and, last, the tail.
void format_step(std::string& out, std::string_view& fmt) {
    auto pos = fmt.find("{}");
    if (pos == std::string_view::npos) {
        out.append(fmt);
        // Emptied so that format does not append the tail twice; surplus arguments follow the
        // text.
        fmt = {};
        return;
    }
    out.append(fmt.substr(0, pos));
    fmt.remove_prefix(pos + 2);
}

}  // namespace detail

void fail(std::string message, std::source_location where) {
    report(message, where);
    throw InternalFailure(std::move(message));
}

void fail_not_equal(const std::string& left, const std::string& right, std::string_view message,
                    std::source_location where) {
    std::string text = "assertion `left == right` failed";
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    text += "\n  left: " + left + "\n right: " + right;
    // Passing where on makes the report name the caller's location, not this line.
    fail(std::move(text), where);
}

}  // namespace quibre
