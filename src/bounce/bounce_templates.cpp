// bounce_templates.cpp - the set of four notice templates, the template
// file reader and the two print modes.
#include "bounce_template.h"
#include "msg.h"
#include "mymalloc.h"
#include "scoped.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "vstring_get.h"

#include <cstring>
#include <string>

namespace {

// The set in print order.
BOUNCE_TEMPLATE *const *members(const BOUNCE_TEMPLATES *ts, int i) {
    // Gives the address of the member, so that null can mean "past the last one" and end the loops
    // that count i up from 0. Lookup, printing and freeing all go through this switch: a new kind
    // of template needs a case here as well as a line in bounce_templates_create().
    switch (i) {
    case 0:
        return &ts->failure;
    case 1:
        return &ts->delay;
    case 2:
        return &ts->success;
    case 3:
        return &ts->verify;
    default:
        return nullptr;
    }
}

// A "#" starts a comment only as the first non-blank character of a line. Lines inside a here
// document don't pass through this test, so there they are kept as text.
bool skipped_line(const char *line) {
    const char *cp = line + strspn(line, " \t\r\n\f\v");
    return *cp == 0 || *cp == '#';
}

// One reader is shared by the main loop and read_here_document(), so line numbers stay right
// across blocks. The line buffer belongs to bounce_templates_load().
struct file_reader {
    VSTREAM *stream;
    const char *path;
    VSTRING *line;
    int lineno = 0;

    // Overwrites the line buffer, so pointers into the previous line must not be used afterwards.
    // At the end of the file lineno stays at the last line read.
    bool next() {
        if (vstring_get_nonl(line, stream) == VSTREAM_EOF)
            return false;
        lineno++;
        return true;
    }
};

// A "<<marker" value: the following lines up to the marker line, joined
// with newlines. A file that ends first gives what was read.
std::string read_here_document(file_reader &in, const char *after_angles) {
    const char *marker = after_angles + strspn(after_angles, " \t");
    if (*marker == 0)
        msg_fatal("%s, line %d: missing end marker after <<", in.path, in.lineno);
    if (!ascii_isalnum(static_cast<unsigned char>(*marker)))
        msg_fatal("%s, line %d: malformed end marker after <<", in.path, in.lineno);
    // Copied because after_angles points into the line buffer, which the first in.next()
    // overwrites.
    std::string end_marker = marker;
    std::string value;
    // Testing value for emptiness wouldn't do: a block that starts with an empty line and then "a"
    // must give "\na", not "a".
    bool first = true;
    while (in.next()) {
        // The whole line must equal the marker; an indented marker is ordinary text.
        if (end_marker == vstring_str(in.line))
            return value;
        if (!first)
            value += '\n';
        value += vstring_str(in.line);
        first = false;
    }
    msg_warn("%s, line %d: missing \"%s\" end marker", in.path, in.lineno, end_marker.c_str());
    return value;
}

BOUNCE_TEMPLATE *template_by_name(BOUNCE_TEMPLATES *ts, const char *name) {
    for (int i = 0; BOUNCE_TEMPLATE *const *tpp = members(ts, i); i++) {
        std::string wanted = std::string((*tpp)->class_name) + "_template";
        if (wanted == name)
            return *tpp;
    }
    return nullptr;
}

} // namespace

BOUNCE_TEMPLATES *bounce_templates_create(void) {
    auto *ts = static_cast<BOUNCE_TEMPLATES *>(mymalloc(sizeof(BOUNCE_TEMPLATES)));
    ts->failure = bounce_template_create(&bounce_builtin_failure);
    ts->delay = bounce_template_create(&bounce_builtin_delay);
    ts->success = bounce_template_create(&bounce_builtin_success);
    ts->verify = bounce_template_create(&bounce_builtin_verify);
    return ts;
}

void bounce_templates_free(BOUNCE_TEMPLATES *ts) {
    for (int i = 0; BOUNCE_TEMPLATE *const *tpp = members(ts, i); i++)
        bounce_template_free(*tpp);
    myfree(ts);
}

void bounce_templates_load(VSTREAM *stream, BOUNCE_TEMPLATES *ts) {
    vstring_ptr line(vstring_alloc(100));
    file_reader in = {.stream = stream, .path = VSTREAM_PATH(stream), .line = line.get()};

    while (in.next()) {
        if (skipped_line(vstring_str(in.line)))
            continue;
        // split_nameval() cuts the line up in place, so the message needs a copy of the full line.
        std::string saved = vstring_str(in.line);
        char *name;
        char *value;
        if (const char *err = split_nameval(vstring_str(in.line), &name, &value))
            msg_fatal("%s, line %d: %s: \"%s\"", in.path, in.lineno, err, saved.c_str());
        // Name and line number are saved before a here document is read, since that replaces the
        // buffer and moves lineno on.
        std::string name_copy = name;
        int name_lineno = in.lineno;
        // The value is read before the name is looked up, so that the block of an unknown template
        // is consumed and its lines aren't taken for new entries.
        std::string text =
            strncmp(value, "<<", 2) == 0 ? read_here_document(in, value + 2) : std::string(value);
        BOUNCE_TEMPLATE *tp = template_by_name(ts, name_copy.c_str());
        if (tp == nullptr) {
            msg_warn("%s, line %d: unknown template name: %s -- ignoring this template", in.path,
                     name_lineno, name_copy.c_str());
            continue;
        }
        // When a name occurs twice, the later text replaces the earlier one.
        bounce_template_load(tp, in.path, text.c_str());
    }
}

void bounce_templates_dump(VSTREAM *stream, BOUNCE_TEMPLATES *ts) {
    for (int i = 0; BOUNCE_TEMPLATE *const *tpp = members(ts, i); i++) {
        if (i > 0)
            vstream_fprintf(stream, "\n");
        bounce_template_dump(stream, *tpp);
    }
}

void bounce_templates_expand(VSTREAM *stream, BOUNCE_TEMPLATES *ts) {
    for (int i = 0; BOUNCE_TEMPLATE *const *tpp = members(ts, i); i++) {
        if (i > 0)
            vstream_fprintf(stream, "\n");
        bounce_template_expand_dump(stream, *tpp);
    }
}
