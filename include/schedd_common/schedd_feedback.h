// schedd_feedback.h - concurrency feedback settings of a transport: how
// much one delivery moves a destination queue's concurrency window.
#pragma once

// The amount is base, or base divided by the window in force.
#define SCHEDD_FEEDBACK_IDX_NONE 0
#define SCHEDD_FEEDBACK_IDX_WIN 1

struct SCHEDD_FEEDBACK {
    int hysteresis; // the size of one window step
    double base;    // the amount, between 0 and 1
    int index;      // SCHEDD_FEEDBACK_IDX_*
};

#define SCHEDD_FEEDBACK_VAL(fb, win)                                                               \
    ((fb).index == SCHEDD_FEEDBACK_IDX_NONE ? (fb).base : (fb).base / (win))

// Fills fb from the parameter <name><suffix>, whose default is the value of
// the global parameter def_name, def_val. A malformed or unreasonable
// setting is a warning and becomes the amount 1.
void schedd_feedback_init(SCHEDD_FEEDBACK *fb, const char *name, const char *suffix,
                          const char *def_name, const char *def_val);
