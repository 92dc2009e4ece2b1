// libFuzzer target: rank_io::read_sign_bitmap over arbitrary bytes (see reader_target.hpp).
#include "reader_target.hpp"

QUIBRE_READER_TARGET(read_sign_bitmap, write_sign_bitmap, "QBSB")
