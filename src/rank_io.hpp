// The index file layer: IoError, buffered reading and writing, the header
// checks shared by every kind, and the four index file formats.
#pragma once

#include <cstdint>
#include <string>

namespace quibre::rank_io {

class IoError {
public:
    enum class Kind { InvalidData, UnexpectedEof, InvalidInput, WriteZero, Os };

    static IoError invalid_data(std::string message) { return IoError(Kind::InvalidData, std::move(message), 0); }
    static IoError unexpected_eof(std::string message) { return IoError(Kind::UnexpectedEof, std::move(message), 0); }
    static IoError invalid_input(std::string message) { return IoError(Kind::InvalidInput, std::move(message), 0); }
    static IoError write_zero(std::string message) { return IoError(Kind::WriteZero, std::move(message), 0); }
    static IoError os(int errnum) { return IoError(Kind::Os, {}, errnum); }

    Kind kind() const noexcept { return kind_; }
    int os_error() const noexcept { return errno_; }
    // The message, or for an operating-system error "{description} (os error {n})".
    std::string text() const;

private:
    IoError(Kind kind, std::string message, int errnum) : kind_(kind), message_(std::move(message)), errno_(errnum) {}
    Kind kind_;
    std::string message_;
    int errno_;
};

}  // namespace quibre::rank_io
