// line_wrap.h - cutting text into lines at blanks and tabs.
#pragma once

// Receives one output line: text (not terminated), length, indent.
typedef void (*LINE_WRAP_FN)(const char *text, int len, int indent, void *context);

// Calls output_fn once per line of at most line_len bytes including the
// indent. indent >= 0: the first line has no indent, later lines are
// indented by indent; indent < 0: the first line is indented by -indent,
// later lines have none. Lines are cut between words, with trailing white
// space removed; a word longer than a line gets a line of its own; an
// empty text gives one empty line.
void line_wrap(const char *text, int line_len, int indent, LINE_WRAP_FN output_fn, void *context);
