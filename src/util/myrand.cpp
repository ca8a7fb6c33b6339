// myrand.cpp - a seeded pseudo-random number generator.
#include "myrand.h"

#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {
// Tells myrand whether a seed has been set, by the caller or by itself.
bool myrand_seeded;
}

void mysrand(int seed) {
    srand(static_cast<unsigned>(seed));
    myrand_seeded = true;
}

int myrand(void) {
    // Seeds on first use only, so an earlier mysrand call is kept.
    if (!myrand_seeded)
        mysrand(static_cast<int>(getpid() ^ time(nullptr)));
    return rand();
}
