// Internal failures: a broken invariant inside the engine. The report goes to
// standard error on the thread that failed, then InternalFailure carries the
// message to whoever called in (the extension turns it into PanicException).
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quibre {

class InternalFailure : public std::exception {
public:
    explicit InternalFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

namespace detail {
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(char c) { return std::string(1, c); }
inline std::string to_text(bool b) { return b ? "true" : "false"; }
std::string to_text(float v);
std::string to_text(double v);
template <class T>
    requires std::is_integral_v<T>
std::string to_text(T v) {
    if constexpr (std::is_signed_v<T>) {
        return std::to_string(static_cast<long long>(v));
    } else {
        return std::to_string(static_cast<unsigned long long>(v));
    }
}
void format_step(std::string& out, std::string_view& fmt);
}  // namespace detail

// Fills each "{}" of fmt, in order, with the next argument.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
    std::string out;
    out.reserve(fmt.size() + 16 * sizeof...(Args));
    ((detail::format_step(out, fmt), out += detail::to_text(args)), ...);
    out.append(fmt);
    return out;
}

// Writes the failure report to standard error and throws InternalFailure.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

[[noreturn]] void fail_not_equal(const std::string& left, const std::string& right,
                                 std::string_view message, std::source_location where);

// Equality assertion: on mismatch the report names both sides.
template <class A, class B>
void assert_eq(const A& left, const B& right, std::string_view message = {},
               std::source_location where = std::source_location::current()) {
    bool equal;
    if constexpr (std::is_integral_v<A> && std::is_integral_v<B>) {
        equal = std::cmp_equal(left, right);
    } else {
        equal = (left == right);
    }
    if (!equal) {
        fail_not_equal(detail::to_text(left), detail::to_text(right), message, where);
    }
}

}  // namespace quibre
