// mail_dict.cpp - registration of the mail layer's table types.
#include "mail_dict.h"

#include "dict.h"
#include "dict_memcache.h"
#include "dict_proxy.h"

void mail_dict_init(void) {
    dict_open_register(DICT_TYPE_PROXY, dict_proxy_open);
    dict_open_register(DICT_TYPE_MEMCACHE, dict_memcache_open);
}
