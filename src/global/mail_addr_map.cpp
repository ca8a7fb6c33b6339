// mail_addr_map.cpp - mapping an address to a list of addresses.
#include "mail_addr_map.h"

#include "canon_addr.h"
#include "dict.h"
#include "mail_addr_find.h"
#include "msg.h"
#include "mymalloc.h"
#include "scoped.h"
#include "tok822.h"

#include <cstring>

namespace {

constexpr const char *myname = "mail_addr_map";

// The local part of address, without extension, followed by domain_value
// ("@domain").
void replace_domain(VSTRING *buf, const char *address, const char *extension,
                    const char *domain_value) {
    const char *ratsign = strrchr(address, '@');

    vstring_strncpy(buf, address, ratsign ? ratsign - address : ssize_t(strlen(address)));
    // The extension is the tail of the local part and can be cut by length: "user+foo" less the 4
    // characters of "+foo" is "user", and "@newdom" then makes user@newdom.
    if (extension) {
        ssize_t len = VSTRING_LEN(buf) - ssize_t(strlen(extension));
        vstring_truncate(buf, len > 0 ? len : 0);
    }
    vstring_strcat(buf, domain_value);
}

} // namespace

// Parses the text into addresses, rewrites each to its canonical external form and then adds the
// extension. The caller owns the returned list, which is empty when the text holds no address.
ARGV *mail_addr_crunch(const char *string, const char *extension) {
    // An empty address is spelled as an empty quoted local part, so that the parser yields one
    // address and not an empty list.
    if (*string == 0 || strcmp(string, "<>") == 0)
        string = "\"\"";
    std::unique_ptr<TOK822, free_with<tok822_free_tree>> tree(tok822_parse_limit(string, 0));
    // This array points into the tree and ends with a null pointer. It is declared after the tree,
    // so it is released first.
    std::unique_ptr<TOK822 *, free_with<myfree>> addrs(tok822_grep(tree.get(), TOK822_T_ADDRESS));
    vstring_ptr extern_addr(vstring_alloc(100));
    vstring_ptr canon(vstring_alloc(100));
    ARGV *argv = argv_alloc(1);

    for (TOK822 **tpp = addrs.get(); *tpp; tpp++) {
        tok822_externalize(extern_addr.get(), (*tpp)->head,
                           TOK822_OUT_RESET | TOK822_OUT_TERMINATE);
        canon_addr_external(canon.get(), vstring_str(extern_addr.get()));
        if (extension) {
            // The last "@" starts the domain, since a quoted local part may contain others. With
            // "+e", a@here becomes a+e@here.
            char *ratsign = strrchr(vstring_str(canon.get()), '@');
            if (ratsign)
                vstring_insert(canon.get(), ratsign - vstring_str(canon.get()), extension,
                               strlen(extension));
            else
                vstring_strcat(canon.get(), extension);
        }
        argv_add(argv, vstring_str(canon.get()), static_cast<char *>(nullptr));
    }
    argv_terminate(argv);
    return argv;
}

// Returns a list for the caller to free, or null. After null, path->error tells a failed lookup
// from an address that is not in the table.
ARGV *mail_addr_map(MAPS *path, const char *address, int propagate) {
    char *ext = nullptr;
    const char *value = mail_addr_find(path, address, &ext);
    // Takes ownership straight after the search, so the extension is freed on every return below.
    std::unique_ptr<char, free_with<myfree>> extension(ext);

    if (value == nullptr) {
        if (msg_verbose)
            msg_info("%s: %s -> %s", myname, address, path->error ? "(try again)" : "(not found)");
        return nullptr;
    }
    // The value belongs to the table; keep a copy across the rewriting.
    vstring_ptr buf(vstring_alloc(100));
    // A value that starts with "@" replaces just the domain and keeps the user.
    if (*value == '@')
        replace_domain(buf.get(), address, extension.get(), value);
    else
        vstring_strcpy(buf.get(), value);
    const char *string = vstring_str(buf.get());

    ARGV *argv = mail_addr_crunch(string, propagate ? extension.get() : nullptr);
    if (msg_verbose)
        for (ssize_t i = 0; i < argv->argc; i++)
            msg_info("%s: %s -> %d: %s", myname, address, int(i), argv->argv[i]);
    // An entry was found but holds no address. It is reported as a temporary error, so that the
    // caller does not take the address for unmapped.
    if (argv->argc == 0) {
        msg_warn("%s lookup of %s returns non-address result \"%s\"", path->title, address, string);
        argv_free(argv);
        path->error = DICT_ERR_RETRY;
        return nullptr;
    }
    return argv;
}
