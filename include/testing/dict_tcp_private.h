// dict_tcp_private.h - the test seam of the tcp table client.
#pragma once

// The pause between two attempts of one lookup, 1 second; tests shorten it.
extern unsigned dict_tcp_retry_pause_usec;
