#include "rank_io.hpp"

#include <cstring>

#include "failure.hpp"

namespace quibre::rank_io {

std::string IoError::text() const {
    if (kind_ != Kind::Os) return message_;
    return format("{} (os error {})", std::strerror(errno_), errno_);
}

}  // namespace quibre::rank_io
