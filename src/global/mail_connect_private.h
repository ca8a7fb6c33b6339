// mail_connect_private.h - test seam of the service connections; not for
// programs.
#pragma once

// Sets the pause between the attempts of mail_connect_wait() (10 seconds
// by default) and returns the previous one. Only tests shorten it.
unsigned mail_connect_pause(unsigned seconds);
