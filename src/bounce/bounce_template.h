// bounce_template.h - the texts that open every notice: one template per
// kind of notice (failure, delay, success, verify), built in or loaded
// from bounce_template_file, parsed and checked when first used.
#pragma once

struct VSTREAM;

#define BOUNCE_TMPL_FLAG_NEW_BUFFER (1 << 0) // buffer holds a text not parsed yet

#define BOUNCE_TMPL_CLASS_FAILURE "failure"
#define BOUNCE_TMPL_CLASS_DELAY "delay"
#define BOUNCE_TMPL_CLASS_SUCCESS "success"
#define BOUNCE_TMPL_CLASS_VERIFY "verify"

struct BOUNCE_TEMPLATE {
    int flags;
    const char *class_name; // "failure", "delay", "success" or "verify"
    const char *origin;     // "[built-in]" or the template file's name
    const char *mime_charset;
    const char *mime_encoding;        // "7bit" or "8bit"
    const char *from;                 // the From header value
    const char *subject;              // the Subject header value
    const char *postmaster_subject;   // null: no postmaster copy
    const char **message_text;        // null-terminated lines
    const BOUNCE_TEMPLATE *prototype; // the built-in template of this class
    char *buffer;                     // the loaded text, split in place (owned)
};

struct BOUNCE_TEMPLATES {
    BOUNCE_TEMPLATE *failure;
    BOUNCE_TEMPLATE *delay;
    BOUNCE_TEMPLATE *success;
    BOUNCE_TEMPLATE *verify;
};

// Writes one line of text (null: an empty line); non-zero on error.
typedef int (*BOUNCE_OUT_FN)(VSTREAM *stream, const char *text);

// The built-in templates (each its own prototype).
extern const BOUNCE_TEMPLATE bounce_builtin_failure;
extern const BOUNCE_TEMPLATE bounce_builtin_delay;
extern const BOUNCE_TEMPLATE bounce_builtin_success;
extern const BOUNCE_TEMPLATE bounce_builtin_verify;

// A new template, a copy of the built-in one; free it with
// bounce_template_free().
BOUNCE_TEMPLATE *bounce_template_create(const BOUNCE_TEMPLATE *prototype);
void bounce_template_free(BOUNCE_TEMPLATE *tp);
// Back to the built-in prototype; the loaded text and origin are freed.
void bounce_template_reset(BOUNCE_TEMPLATE *tp);
// Replaces the text: copies of origin and text, parsed at first use.
void bounce_template_load(BOUNCE_TEMPLATE *tp, const char *origin, const char *text);

// Writes "From:", "Subject:" (the postmaster subject when postmaster_copy
// and the template has one) and "To:" with rcpt; the writer's result.
int bounce_template_headers(BOUNCE_OUT_FN out_fn, VSTREAM *stream, BOUNCE_TEMPLATE *tp,
                            const char *rcpt, int postmaster_copy);
// Writes the text lines after $name expansion; a bad or undefined $name
// is fatal. Non-zero when a write failed.
int bounce_template_expand(BOUNCE_OUT_FN out_fn, VSTREAM *stream, BOUNCE_TEMPLATE *tp);
// The expanded text as "expanded_class_text = <<EOF", lines, "EOF".
void bounce_template_expand_dump(VSTREAM *stream, BOUNCE_TEMPLATE *tp);
// The template file form: "class_template = <<EOF", headers, text, "EOF".
void bounce_template_dump(VSTREAM *stream, BOUNCE_TEMPLATE *tp);

// The four templates, copies of the built-in ones; the creator frees them
// with bounce_templates_free().
BOUNCE_TEMPLATES *bounce_templates_create(void);
void bounce_templates_free(BOUNCE_TEMPLATES *ts);
// Reads a template file (named by VSTREAM_PATH(stream) in messages).
// Syntax errors and bad end markers are fatal.
void bounce_templates_load(VSTREAM *stream, BOUNCE_TEMPLATES *ts);
// The print modes "dump_templates" and "expand_templates".
void bounce_templates_dump(VSTREAM *stream, BOUNCE_TEMPLATES *ts);
void bounce_templates_expand(VSTREAM *stream, BOUNCE_TEMPLATES *ts);
