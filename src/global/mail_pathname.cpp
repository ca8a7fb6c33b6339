// mail_pathname.cpp - the path of a service endpoint.
#include "mail_proto.h"
#include "stringops.h"

char *mail_pathname(const char *service_class, const char *service_name) {
    return concatenate(service_class, "/", service_name, (char *)nullptr);
}
