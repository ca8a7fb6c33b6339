// line_wrap.cpp - word wrapping.
#include "line_wrap.h"

#include "stringops.h"

#include <cstring>

namespace {

int trimmed_len(const char *start, const char *end) {
    while (end > start && ascii_isspace(static_cast<unsigned char>(end[-1])))
        end--;
    return static_cast<int>(end - start);
}

} // namespace

void line_wrap(const char *text, int line_len, int indent, LINE_WRAP_FN output_fn, void *context) {
    // A negative indent applies to the first line only, a positive one to
    // every line but the first.
    int curr_indent = indent < 0 ? -indent : 0;
    int curr_len = indent < 0 ? line_len + indent : line_len;
    int later_indent = indent < 0 ? 0 : indent;
    int later_len = indent < 0 ? line_len : line_len - indent;
    const char *line = text;

    for (const char *word = text; word != nullptr;) {
        const char *word_end = word + strcspn(word, " \t");
        if (word > line && word_end - line > curr_len) {
            output_fn(line, trimmed_len(line, word), curr_indent, context);
            while (ascii_isspace(static_cast<unsigned char>(*word)))
                word++;
            line = word;
            curr_indent = later_indent;
            curr_len = later_len;
            continue; // look at the word that now starts the line
        }
        word = *word_end ? word_end + 1 : nullptr;
    }
    output_fn(line, trimmed_len(line, line + strlen(line)), curr_indent, context);
}
