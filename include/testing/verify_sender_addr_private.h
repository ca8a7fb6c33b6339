// verify_sender_addr_private.h - the clock of the probe sender, for tests.
#pragma once

#include <ctime>

// Replaces the clock (event_time() by default); null restores it.
void verify_sender_addr_clock(time_t (*now)(void));
