// killme_after.h - the last-resort termination behind exits that might hang.
#pragma once

// Restores the default action of the alarm signal and arms it, so that
// the process is killed after seconds seconds whatever it is doing.
void killme_after(unsigned seconds);
