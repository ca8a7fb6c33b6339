// mail_proto.h - reaching the mail system's services: endpoint names,
// connections, one-shot commands and wake-up requests.
//
// A service's endpoint is the class ("public" or "private"), "/" and the
// service name, relative to the queue directory, which is every program's
// current directory.
#pragma once

// Endpoint classes: "public" endpoints are open to the set-group-id
// commands, "private" ones are internal.
#define MAIL_CLASS_PUBLIC "public"
#define MAIL_CLASS_PRIVATE "private"

// A new string class + "/" + name; the caller frees it with myfree().
char *mail_pathname(const char *service_class, const char *service_name);
