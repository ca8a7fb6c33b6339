// wildcard_inet_addr.cpp - the wildcard listen addresses.
#include "wildcard_inet_addr.h"

#include "inet_addr_host.h"
#include "msg.h"

INET_ADDR_LIST *wildcard_inet_addr_list(void) {
    static bool ready;
    static INET_ADDR_LIST wild_addr_list;

    if (!ready) {
        inet_addr_list_init(&wild_addr_list);
        // The empty host name gives the wildcard address of every
        // enabled family.
        if (inet_addr_host(&wild_addr_list, "") == 0)
            msg_fatal("could not get list of wildcard addresses");
        ready = true;
    }
    return &wild_addr_list;
}
