// libFuzzer target: rank_io::read_bitmap over arbitrary bytes (see reader_target.hpp).
#include "reader_target.hpp"

QUIBRE_READER_TARGET(read_bitmap, write_bitmap, "QBBM")
