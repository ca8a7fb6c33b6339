// attr_clnt_private.h - test seam of the request client; not for programs.
#pragma once

// Sets the pause between the two attempts of a request (1 second by
// default) and returns the previous one. Only tests shorten it.
unsigned attr_clnt_retry_pause(unsigned seconds);
