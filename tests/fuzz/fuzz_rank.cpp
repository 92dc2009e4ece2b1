// libFuzzer target: rank_io::read_rank over arbitrary bytes (see reader_target.hpp).
#include "reader_target.hpp"

QUIBRE_READER_TARGET(read_rank, write_rank, "QBR1")
