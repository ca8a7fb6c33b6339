// doze.h - pauses with microsecond resolution.
#pragma once

// Sleeps usecs microseconds; interruptions by signals do not shorten it.
void doze(unsigned usecs);

// Sleeps a random time spread evenly over a window of width variation
// microseconds centred on delay microseconds. A delay of 0, or a variation
// larger than the delay, is a panic.
void rand_sleep(unsigned delay, unsigned variation);
