// libFuzzer target: rank_io::read_rankquant over arbitrary bytes (see reader_target.hpp).
#include "reader_target.hpp"

QUIBRE_READER_TARGET(read_rankquant, write_rankquant, "QBRQ")
