// canon_addr.cpp - canonical addresses through the rewriting service.
#include "canon_addr.h"

#include "rewrite_clnt.h"

VSTRING *canon_addr_external(VSTRING *result, const char *addr) {
    return rewrite_clnt(REWRITE_LOCAL, addr, result);
}

VSTRING *canon_addr_internal(VSTRING *result, const char *addr) {
    return rewrite_clnt_internal(REWRITE_LOCAL, addr, result);
}
