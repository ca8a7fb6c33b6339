// Fuzzes the members of an alias, forward file or :include: file: each
// line parsed as an address list, every address in its internal form
// and what it names, as the local agent reads them from users' files.
#include "local.h"
#include "scoped.h"
#include "tok822.h"
#include "vstring.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    vstring_ptr text(vstring_alloc(100));
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#' || line.find('\0') != std::string::npos)
            continue;
        TOK822 *tree = tok822_parse_limit(line.c_str(), 0);
        for (TOK822 *addr = tree; addr != nullptr; addr = addr->next) {
            if (addr->type != TOK822_T_ADDRESS)
                continue;
            tok822_internalize(text.get(), addr->head, TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
            char *member_text = vstring_str(text.get());
            local_member member = local_member_kind(member_text);
            // The rest lies within the member's text.
            if (member.rest < member_text || member.rest > member_text + strlen(member_text))
                abort();
        }
        tok822_free_tree(tree);
    }
    return 0;
}
