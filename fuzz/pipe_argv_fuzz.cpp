// Fuzzes the pipe agent's command-word expansion with recipient addresses
// from outside (any sender picks them) and the folding and quoting of
// those addresses; checks that every word gives at least one argument.
//
// Input: the first line holds the command words, separated by blanks;
// each further line is one recipient address; a first byte 'h', 'u' or
// 'q' before the words sets that flag (any number of them).
#include "argv.h"
#include "dict.h"
#include "mail_conf.h"
#include "mail_params.h"
#include "pipe.h"
#include "recipient_list.h"
#include "scoped.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        var_rcpt_delim = const_cast<char *>("+-");
        var_double_bounce_sender = const_cast<char *>("double-bounce");
        var_config_dir = const_cast<char *>("/etc/fuzz");
        dict_update(PIPE_DICT_TABLE, "sender", "a b@x");
        dict_update(PIPE_DICT_TABLE, "nexthop", "hop");
        return true;
    }();
    (void)ready;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos)
        return 0;

    int flags = 0;
    size_t start = 0;
    for (; start < text.size(); start++) {
        if (text[start] == 'h')
            flags |= PIPE_OPT_FOLD_HOST;
        else if (text[start] == 'u')
            flags |= PIPE_OPT_FOLD_USER;
        else if (text[start] == 'q')
            flags |= PIPE_OPT_QUOTE_LOCAL;
        else
            break;
    }
    std::istringstream lines(text.substr(start));
    std::string first, line;
    std::getline(lines, first);
    std::vector<std::string> words;
    std::istringstream split(first);
    for (std::string w; split >> w;)
        words.push_back(w);
    if (words.empty())
        return 0;

    RECIPIENT_LIST list;
    recipient_list_init(&list, RCPT_LIST_VARIANT_STATUS);
    while (std::getline(lines, line))
        recipient_list_add(&list, 1, "", 0, line.c_str(), line.c_str());
    if (list.len > 0) {
        std::vector<char *> command;
        for (std::string &w : words)
            command.push_back(w.data());
        command.push_back(nullptr);
        argv_ptr argv(expand_argv("fuzz", command.data(), &list, flags));
        if (argv && argv->argc < (ssize_t)words.size())
            abort();
        vstring_ptr buf(vstring_alloc(100));
        for (int n = 0; n < list.len; n++)
            morph_recipient(buf.get(), list.info[n].address, flags);
    }
    recipient_list_free(&list);
    return 0;
}
