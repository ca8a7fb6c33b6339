// confctl_edit.cpp - -e sets parameters in main.cf, -# comments them out.
// The file is rewritten into a locked companion that replaces it by a
// rename, so readers see the old or the new file and editors take turns.
#include "confctl.h"
#include "edit_file.h"
#include "htable.h"
#include "msg.h"
#include "mymalloc.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring_get.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct EDIT_REQUEST {
    std::string name;
    std::string value; // unused under -#
    int match_count = 0;
};

// The requests in argument order; for a name given twice the last wins.
std::vector<EDIT_REQUEST> parse_requests(int mode, int argc, char **argv) {
    std::vector<EDIT_REQUEST> requests;
    for (int i = 0; i < argc; i++) {
        const char *arg = argv[i];
        if (strchr(arg, '\n') != nullptr)
            msg_fatal("-e or -# accepts no multi-line input");
        if (arg[strspn(arg, " \t")] == '#')
            msg_fatal("-e or -# accepts no comment input");
        EDIT_REQUEST request;
        if (mode & CFK_EDIT_MAIN) {
            char *copy = mystrdup(arg);
            char *name, *value;
            if (const char *err = split_nameval(copy, &name, &value))
                msg_fatal("%s: \"%s\"", err, arg);
            request.name = name;
            request.value = value;
            myfree(copy);
        } else {
            const char *name = arg + strspn(arg, " \t");
            if (*name == 0)
                msg_fatal("-# requires non-blank parameter names");
            if (strchr(name, '=') != nullptr)
                msg_fatal("-# requires parameter names only");
            request.name = name;
            while (!request.name.empty() &&
                   isspace(static_cast<unsigned char>(request.name.back())))
                request.name.pop_back();
        }
        auto same = [&](const EDIT_REQUEST &r) { return r.name == request.name; };
        std::erase_if(requests, same);
        requests.push_back(request);
    }
    return requests;
}

EDIT_REQUEST *find_request(std::vector<EDIT_REQUEST> &requests, const std::string &name) {
    for (EDIT_REQUEST &r : requests)
        if (r.name == name)
            return &r;
    return nullptr;
}

} // namespace

void edit_parameters(int mode, int argc, char **argv) {
    std::vector<EDIT_REQUEST> requests = parse_requests(mode, argc, argv);
    set_config_dir();
    const char *path = cfk_main_cf_path();

    EDIT_FILE *ep = edit_file_open(path, O_CREAT | O_WRONLY, 0644);
    if (ep == nullptr)
        msg_fatal("open %s%s: %m", path, EDIT_FILE_SUFFIX);
    VSTREAM *src = vstream_fopen(path, O_RDONLY, 0);
    if (src == nullptr) {
        edit_file_cleanup(ep);
        msg_fatal("open %s for reading: %m", path);
    }
    VSTREAM *dst = ep->tmp_fp;
    VSTRING *line = vstring_alloc(100);
    bool inside = false; // in the lines of an edited parameter
    bool comment_out = (mode & CFK_COMMENT_OUT) != 0;
    while (vstring_get(line, src) != VSTREAM_EOF) {
        // A last line without its newline gets one, so that appended
        // settings start a line of their own.
        if (vstring_end(line)[-1] != '\n') {
            VSTRING_ADDCH(line, '\n');
            VSTRING_TERMINATE(line);
        }
        const char *text = vstring_str(line);
        const char *first = text + strspn(text, " \t\r\n");
        if (*first == 0 || *first == '#') {
            vstream_fputs(text, dst);
        } else if (isspace(static_cast<unsigned char>(text[0]))) {
            if (!inside)
                vstream_fputs(text, dst);
            else if (comment_out)
                vstream_fprintf(dst, "#%s", text);
        } else {
            std::string name(text, strcspn(text, " \t\r\n="));
            EDIT_REQUEST *request = find_request(requests, name);
            inside = request != nullptr;
            if (!inside) {
                vstream_fputs(text, dst);
                continue;
            }
            if (request->match_count++ == 1)
                msg_warn("%s: multiple entries for \"%s\"", path, name.c_str());
            if (comment_out)
                vstream_fprintf(dst, "#%s", text);
            else
                vstream_fprintf(dst, "%s = %s\n", name.c_str(), request->value.c_str());
        }
    }
    // A read error leaves main.cf as it was, without the companion.
    if (vstream_ferror(src)) {
        edit_file_cleanup(ep);
        msg_fatal("read %s: %m", path);
    }
    (void)vstream_fclose(src);
    if (!comment_out)
        for (const EDIT_REQUEST &r : requests)
            if (r.match_count == 0)
                vstream_fprintf(dst, "%s = %s\n", r.name.c_str(), r.value.c_str());
    vstring_free(line);
    if (edit_file_close(ep) != 0)
        msg_fatal("close %s%s: %m", path, EDIT_FILE_SUFFIX);
}
