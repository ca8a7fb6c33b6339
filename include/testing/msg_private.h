// msg_private.h - test seam of the message layer; not for programs.
#pragma once

// Sets the pause before a fatal exit or a panic abort (1 second by
// default) and returns the previous one. Only tests shorten it.
unsigned msg_exit_pause(unsigned seconds);
