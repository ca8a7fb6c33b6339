// myrand.h - a seeded pseudo-random number generator.
#pragma once

// Seeds the generator explicitly.
void mysrand(int seed);

// The next pseudo-random value, 0..RAND_MAX. Without an earlier mysrand()
// the first call seeds with the process id XORed with the time.
int myrand(void);
