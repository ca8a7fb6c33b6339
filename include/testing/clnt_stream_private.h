// clnt_stream_private.h - the pause of the mail system's service clients
// before they retry a failed request; a test seam, not for programs.
#pragma once

// Sets the pause (1 second by default) and returns the previous one. Only
// tests shorten it.
unsigned clnt_stream_retry_pause(unsigned seconds);

// Sleeps for the pause.
void clnt_stream_retry_sleep(void);
