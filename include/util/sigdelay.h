// sigdelay.h - hold off all signals around a critical section.
#pragma once

// Blocks every signal, saving the previous mask. A second call before
// sigresume() does nothing (the first saved mask is kept).
void sigdelay(void);

// Restores the mask saved by sigdelay(); does nothing without sigdelay().
void sigresume(void);
