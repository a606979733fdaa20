// The draws of a transfer's unchoking: held behind a pointer so that the
// files including the transfer's header do not parse <random>.
#pragma once

#include <random>

struct UnchokeRandom {
    std::minstd_rand engine{std::random_device{}()};
};
