// inet_family_private.h - whether the protocol setting enables a family.
#pragma once

#include "inet_proto.h"

inline bool inet_family_in_use(const INET_PROTO_INFO *proto_info, int family) {
    for (const unsigned char *fp = proto_info->sa_family_list; *fp; fp++) {
        if (*fp == family)
            return true;
    }
    return false;
}
