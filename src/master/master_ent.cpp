// master_ent.cpp - reading master.cf into service entries.
#include "master_ent.h"

#include "argv.h"
#include "host_port.h"
#include "inet_addr_host.h"
#include "inet_addr_list.h"
#include "inet_proto.h"
#include "mail_params.h"
#include "mail_proto.h"
#include "master_vars.h"
#include "match_service.h"
#include "msg.h"
#include "myaddrinfo.h"
#include "mymalloc.h"
#include "own_inet_addr.h"
#include "readlline.h"
#include "sock_addr.h"
#include "stringops.h"
#include "vstream.h"
#include "vstring.h"
#include "wildcard_inet_addr.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string_view>
#include <strings.h>

// Turns the lines of the service table into heap-allocated MASTER_SERV entries, one for each
// successful call of get_master_ent. A caller names the table with fset_master_ent, opens it with
// set_master_ent, reads until get_master_ent gives null, and closes it with end_master_ent;
// reading or closing an unopened table panics. The stream, line number and disable list are shared
// by these functions, so one table can be open at a time. Fields are taken from a single cursor,
// which makes the order of the parsing calls the column order. The caller owns the entries and
// releases them with free_master_ent.
MASTER_SERV *master_head;

namespace {

// Line ends count as separators too, so they never become part of the last field.
const char master_blanks[] = " \t\r\n";

char *master_path;      // the table's path
VSTREAM *master_fp;     // the open table
int master_line;        // current line number
ARGV *master_disable;   // disabled services, while the table is open
char *saved_interfaces; // inet_interfaces at the first read, for good

// The stress argument is stored with room for the value a process under
// stress gets; the text itself ends after the equals sign.
constexpr std::string_view stress_arg = "stress=";
const char stress_arg_yes[] = "stress=yes";

[[noreturn]] void fatal_with_context(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The message is formatted on its own first, because the path and line number go in front of it.
// The buffer is not freed: msg_fatal does not return.
void fatal_with_context(const char *format, ...) {
    VSTRING *text = vstring_alloc(100);
    va_list ap;

    va_start(ap, format);
    vstring_vsprintf(text, format, ap);
    va_end(ap);
    msg_fatal("%s: line %d: %s", master_path, master_line, vstring_str(text));
}

[[noreturn]] void fatal_invalid_field(const char *name, const char *value) {
    fatal_with_context("field \"%s\": bad value: \"%s\"", name, value);
}

// The next field; "-" gives the default, which may not be missing.
const char *get_str_ent(char **bufp, const char *name, const char *def_val) {
    // Taking a field moves the caller's cursor past it. The result points into the line buffer, or
    // is def_val itself, so it must be copied to outlive the line.
    const char *value = mystrtok(bufp, master_blanks);

    if (value == nullptr)
        fatal_with_context("missing \"%s\" field", name);
    if (strcmp(value, "-") == 0) {
        if (def_val == nullptr)
            fatal_with_context("field \"%s\" has no default value", name);
        return def_val;
    }
    return value;
}

// Accepts exactly "y" or "n"; "yes" or "Y" is fatal. A default goes through the same comparison.
int get_bool_ent(char **bufp, const char *name, const char *def_val) {
    const char *value = get_str_ent(bufp, name, def_val);

    if (strcmp(value, "y") == 0)
        return 1;
    if (strcmp(value, "n") == 0)
        return 0;
    fatal_invalid_field(name, value);
}

// The leading decimal number of a field; trailing text is ignored (a
// wake-up time may end in "?"), a value that does not fit an int is bad.
int int_field_value(const char *name, const char *value, int min_val) {
    // Demanding a digit first rejects a sign or an empty value, and leaves the loop at least one
    // digit to read.
    if (!ascii_isdigit(static_cast<unsigned char>(*value)))
        fatal_invalid_field(name, value);
    long long number = 0;
    for (const char *cp = value; ascii_isdigit(static_cast<unsigned char>(*cp)); cp++) {
        number = number * 10 + (*cp - '0');
        // Checked after each digit, so the product never leaves the range of long long. With
        // 99999999999 the tenth digit gives 9999999999, above INT_MAX, and the field is refused
        // there.
        if (number > INT_MAX)
            fatal_invalid_field(name, value);
    }
    if (number < min_val)
        fatal_invalid_field(name, value);
    return static_cast<int>(number);
}

// The default is text and is parsed like a written value, so it has to satisfy min_val as well.
int get_int_ent(char **bufp, const char *name, const char *def_val, int min_val) {
    return int_field_value(name, get_str_ent(bufp, name, def_val), min_val);
}

// The endpoint name of an inet service: the numeric address and port when
// both convert, the host as written and the numeric port when only the
// port does, else the service field itself.
char *inet_service_name(const char *host, const char *port, const char *ext_name) {
    struct addrinfo *res = nullptr;
    MAI_HOSTADDR_STR hostaddr;
    MAI_SERVPORT_STR portnum;
    const char *hostarg = (host && *host) ? host : nullptr;
    char *result;

    if (hostaddr_to_sockaddr(hostarg, port, SOCK_STREAM, &res) == 0) {
        int err = sockaddr_to_hostaddr(res->ai_addr, res->ai_addrlen, hostarg ? &hostaddr : nullptr,
                                       &portnum, 0);
        if (err != 0)
            msg_fatal("sockaddr_to_hostaddr: %s", MAI_STRERROR(err));
        freeaddrinfo(res);
        result = hostarg ? concatenate("[", hostaddr.buf, "]:", portnum.buf, (char *)nullptr)
                         : mystrdup(portnum.buf);
    } else if (hostaddr_to_sockaddr(nullptr, port, SOCK_STREAM, &res) == 0) {
        int err = sockaddr_to_hostaddr(res->ai_addr, res->ai_addrlen, nullptr, &portnum, 0);
        if (err != 0)
            msg_fatal("sockaddr_to_hostaddr: %s", MAI_STRERROR(err));
        freeaddrinfo(res);
        result = hostarg ? concatenate("[", host, "]:", portnum.buf, (char *)nullptr)
                         : mystrdup(portnum.buf);
    } else {
        result = mystrdup(ext_name);
    }
    return result;
}

// The inet part of an entry: listen addresses and port. OUT: host, the
// host part (empty for none), points into *copy, which the caller frees.
void read_inet_endpoint(MASTER_SERV *serv, char **copy, const char **host) {
    const char *port;
    const char *why;

    // Listeners without a host follow the interfaces saved at the first read, so a later change is
    // only warned about, once for each inet service read.
    if (strcmp(saved_interfaces, var_inet_interfaces) != 0) {
        msg_warn("service %s: ignoring %s change", serv->ext_name, VAR_INET_INTERFACES);
        msg_warn("to change %s, stop and start Vantrel", VAR_INET_INTERFACES);
    }
    *copy = mystrdup(serv->ext_name);
    // host and port point into the copy, which keeps ext_name whole for messages and for the "-n"
    // argument. The port is duplicated below because the copy is freed before the entry is
    // returned.
    if ((why = host_port(*copy, host, "", &port, nullptr)) != nullptr)
        msg_fatal("%s: line %d: %s in \"%s\"", master_path, master_line, why, serv->ext_name);

    INET_ADDR_LIST *addrs;
    if (**host) {
        // This flag also records ownership: the list allocated here is freed with the entry, while
        // the lists used in the other branch are borrowed and must not be.
        serv->flags |= MASTER_SERV_INET_HOST;
        addrs = static_cast<INET_ADDR_LIST *>(mymalloc(sizeof(*addrs)));
        inet_addr_list_init(addrs);
        if (inet_addr_host(addrs, *host) == 0)
            msg_fatal("%s: line %d: bad hostname or network address: %s", master_path, master_line,
                      serv->ext_name);
    } else {
        addrs = strcasecmp(saved_interfaces, INET_INTERFACES_ALL) == 0 ? wildcard_inet_addr_list()
                                                                       : own_inet_addr_list();
    }
    // Duplicates have to go before the count is taken, or one address would get two listeners.
    inet_addr_list_uniq(addrs);
    MASTER_INET_ADDRLIST(serv) = addrs;
    MASTER_INET_PORT(serv) = mystrdup(port);
    serv->listen_fd_count = addrs->used;

    int loopback = 0;
    for (int n = 0; n < addrs->used; n++)
        loopback += sock_addr_in_loopback(reinterpret_cast<struct sockaddr *>(addrs->addrs + n));
    // One address outside loopback is enough to make the service non-local. The test for an empty
    // list matters because 0 == 0 would otherwise mark it local.
    if (addrs->used > 0 && loopback == addrs->used)
        serv->flags |= MASTER_SERV_LOCAL_ONLY;
}

// The argument vector that every process of the service starts with.
void build_args(MASTER_SERV *serv, const char *command, const char *transport, int unprivileged,
                int chroot, char **bufp) {
    // Relies on flags, max_proc and listen_fd_count being final. The generated options come before
    // the arguments written in the table.
    ARGV *args = serv->args = argv_alloc(20);
    char count[20];

    argv_add(args, command, (char *)nullptr);
    if (serv->max_proc == 1)
        argv_add(args, "-l", (char *)nullptr);
    if (serv->max_proc == 0)
        argv_add(args, "-z", (char *)nullptr);
    // A service named like its program needs no "-n": "rewrited" running rewrited goes without,
    // "rewrite" running rewrited gets "-n rewrite".
    if (strcmp(vantrel_basename(command), serv->ext_name) != 0)
        argv_add(args, "-n", serv->ext_name, (char *)nullptr);
    argv_add(args, "-t", transport, (char *)nullptr);
    if (master_detach == 0)
        argv_add(args, "-d", (char *)nullptr);
    if (msg_verbose)
        argv_add(args, "-v", (char *)nullptr);
    if (unprivileged)
        argv_add(args, "-u", (char *)nullptr);
    if (chroot)
        argv_add(args, "-c", (char *)nullptr);
    // Local services, and those limited to one process or to no fixed number (0), get no stress
    // argument.
    if ((serv->flags & MASTER_SERV_LOCAL_ONLY) == 0 && serv->max_proc > 1) {
        argv_add(args, "-o", stress_arg_yes, (char *)nullptr);
        // Points just behind the equals sign, 7 characters into the argument held by the vector.
        // Cutting the text there leaves 4 bytes, enough for "yes" and its null. The pointer is
        // tied to args, so the two must be replaced together, as update_live does.
        serv->stress_param_val = args->argv[args->argc - 1] + stress_arg.size();
        serv->stress_param_val[0] = 0;
    } else {
        serv->stress_param_val = nullptr;
    }
    serv->stress_expire_time = 0;
    if (serv->listen_fd_count > 1) {
        snprintf(count, sizeof(count), "%d", serv->listen_fd_count);
        argv_add(args, "-s", count, (char *)nullptr);
    }
    while (const char *arg = mystrtok(bufp, master_blanks))
        argv_add(args, arg, (char *)nullptr);
    // The terminating null is what ends the argument loop in print_master_ent.
    argv_terminate(args);
}

} // namespace

// Keeps its own copy, so the caller's string may be temporary. The path stays set after the table
// is closed and serves for later reads.
void fset_master_ent(const char *path) {
    if (master_path != nullptr)
        myfree(master_path);
    master_path = mystrdup(path);
}

void set_master_ent(void) {
    const char *myname = "set_master_ent";

    if (master_fp != nullptr)
        msg_panic("%s: configuration file still open", myname);
    if (master_path == nullptr)
        msg_panic("%s: no configuration file specified", myname);
    if ((master_fp = vstream_fopen(master_path, O_RDONLY, 0)) == nullptr)
        msg_fatal("open %s: %m", master_path);
    // Each read counts from the start, so messages from a refresh give the right line.
    master_line = 0;
    if (master_disable != nullptr)
        msg_panic("%s: service disable list still exists", myname);
    if (inet_proto_info()->ai_family_list[0] == 0) {
        msg_warn("all network protocols are disabled (%s = %s)", VAR_INET_PROTOCOLS,
                 var_inet_protocols);
        msg_warn("disabling all type \"inet\" services in master.cf");
        // The added "inet" pattern makes get_master_ent pass over inet lines before their
        // addresses are looked at; the configured patterns still apply to the rest.
        char *patterns = concatenate("inet", ",", var_master_disable, (char *)nullptr);
        master_disable = match_service_init(patterns);
        myfree(patterns);
    } else {
        master_disable = match_service_init(var_master_disable);
    }
    if (saved_interfaces == nullptr)
        saved_interfaces = mystrdup(var_inet_interfaces);
}

// Resetting both pointers to null is what lets the next set_master_ent pass its checks.
void end_master_ent(void) {
    const char *myname = "end_master_ent";

    if (master_fp == nullptr)
        msg_panic("%s: configuration file not open", myname);
    if (vstream_fclose(master_fp) != 0)
        msg_fatal("%s: close configuration file: %m", myname);
    master_fp = nullptr;
    if (master_disable == nullptr)
        msg_panic("%s: no service disable list", myname);
    match_service_free(master_disable);
    master_disable = nullptr;
}

// Gives the next enabled entry, or null at the end of the table. The two buffers are reused by
// each call, so whatever the entry keeps from the line is copied.
MASTER_SERV *get_master_ent(void) {
    static VSTRING *buf;
    static VSTRING *junk;

    if (master_fp == nullptr)
        msg_panic("get_master_ent: config file not open");
    if (master_disable == nullptr)
        msg_panic("get_master_ent: no service disable list");
    if (buf == nullptr) {
        buf = vstring_alloc(100);
        junk = vstring_alloc(100);
    }

    // The first enabled line; a disabled one is skipped unchecked.
    char *bufp;
    const char *service;
    const char *transport;
    for (;;) {
        // A continued entry moves the line number to its last physical line, which is the one that
        // messages name.
        if (readlline(buf, master_fp, &master_line) == nullptr)
            return nullptr;
        bufp = vstring_str(buf);
        if ((service = mystrtok(&bufp, master_blanks)) == nullptr)
            continue;
        // Read ahead of the disable check because the patterns match on name and type, as in
        // "flush.unix". Even a disabled line must therefore have a transport field.
        transport = get_str_ent(&bufp, "transport type", nullptr);
        vstring_sprintf(junk, "%s.%s", service, transport);
        if (!match_service_match(master_disable, vstring_str(junk)))
            break;
    }

    MASTER_SERV *serv = static_cast<MASTER_SERV *>(mymalloc(sizeof(*serv)));
    // The zeroes matter: flags are only added to below, and a listen_fd_count of 0 means that no
    // address was found.
    memset(serv, 0, sizeof(*serv));
    serv->ext_name = mystrdup(service);

    if (strcmp(transport, "inet") == 0) {
        serv->type = MASTER_ENDPOINT_INET;
    } else if (strcmp(transport, "unix") == 0) {
        serv->type = MASTER_ENDPOINT_UNIX;
        serv->listen_fd_count = 1;
        serv->flags |= MASTER_SERV_LOCAL_ONLY;
    } else if (strcmp(transport, "fifo") == 0) {
        serv->type = MASTER_ENDPOINT_FIFO;
        serv->listen_fd_count = 1;
        serv->flags |= MASTER_SERV_LOCAL_ONLY;
    } else if (strcmp(transport, "pass") == 0) {
        // Unlike unix and fifo, pass is not marked local, so with a limit above 1 it gets the
        // stress argument.
        serv->type = MASTER_ENDPOINT_PASS;
        serv->listen_fd_count = 1;
    } else {
        fatal_with_context("bad transport type: %s", transport);
    }

    char *host_copy = nullptr;
    const char *host = nullptr;
    if (serv->type == MASTER_ENDPOINT_INET)
        read_inet_endpoint(serv, &host_copy, &host);

    int private_ = get_bool_ent(&bufp, "private", "y");
    if (serv->type == MASTER_ENDPOINT_INET) {
        // The default is "y", so an inet line has to say "n" here; "-" is fatal too.
        if (private_)
            fatal_with_context("inet service cannot be private");
        // host still points into host_copy, which may be freed only after this call.
        serv->name = inet_service_name(host, MASTER_INET_PORT(serv), serv->ext_name);
    } else {
        serv->name = mail_pathname(private_ ? MAIL_CLASS_PRIVATE : MAIL_CLASS_PUBLIC, service);
    }
    if (host_copy != nullptr)
        myfree(host_copy);

    // Only inet can arrive here with 0, as the other types set 1.
    if (serv->listen_fd_count == 0)
        msg_fatal("%s: line %d: no valid IP address found: %s", master_path, master_line,
                  serv->ext_name);
    serv->listen_fd = static_cast<int *>(mymalloc(sizeof(int) * serv->listen_fd_count));
    // -1 stands for a listener that is not open yet.
    for (int n = 0; n < serv->listen_fd_count; n++)
        serv->listen_fd[n] = -1;

    int unprivileged = get_bool_ent(&bufp, "unprivileged", "y");
    int chroot = get_bool_ent(&bufp, "chroot", "y");

    const char *wakeup = get_str_ent(&bufp, "wakeup_time", "0");
    serv->wakeup_time = int_field_value("wakeup_time", wakeup, 0);
    // The digits alone set the time, so the suffix is looked up in the text: "60?" gives 60 and
    // the flag, "0?" gives 0 and no flag.
    if (serv->wakeup_time > 0 && wakeup[strlen(wakeup) - 1] == '?')
        serv->flags |= MASTER_SERV_COND_WAKEUP;

    char limit[20];
    snprintf(limit, sizeof(limit), "%d", var_proc_limit);
    serv->max_proc = get_int_ent(&bufp, "max_proc", limit, 0);

    const char *command = get_str_ent(&bufp, "command", nullptr);
    serv->path = concatenate(var_daemon_dir, "/", command, (char *)nullptr);

    serv->avail_proc = 0;
    serv->total_proc = 0;
    serv->throttle_delay = var_throttle_time;
    serv->status_fd[0] = serv->status_fd[1] = -1;
    serv->children = nullptr;

    // Comes last because it uses the limits and flags set above and takes the rest of the line as
    // arguments.
    build_args(serv, command, transport, unprivileged, chroot, &bufp);
    return serv;
}

void print_master_ent(MASTER_SERV *serv) {
    const char *type;

    switch (serv->type) {
    case MASTER_ENDPOINT_UNIX:
        type = "unix";
        break;
    case MASTER_ENDPOINT_FIFO:
        type = "fifo";
        break;
    case MASTER_ENDPOINT_INET:
        type = "inet";
        break;
    case MASTER_ENDPOINT_PASS:
        type = "pass";
        break;
    default:
        type = "unknown transport type";
        break;
    }
    msg_info("====start service entry");
    msg_info("flags: %d", serv->flags);
    msg_info("name: %s", serv->name);
    msg_info("type: %s", type);
    msg_info("listen_fd_count: %d", serv->listen_fd_count);
    msg_info("wakeup: %d", serv->wakeup_time);
    msg_info("max_proc: %d", serv->max_proc);
    msg_info("path: %s", serv->path);
    for (int n = 0; serv->args->argv[n] != nullptr; n++)
        msg_info("arg[%d]: %s", n, serv->args->argv[n]);
    msg_info("avail_proc: %d", serv->avail_proc);
    msg_info("total_proc: %d", serv->total_proc);
    msg_info("throttle_delay: %d", serv->throttle_delay);
    msg_info("status_fd %d %d", serv->status_fd[0], serv->status_fd[1]);
    msg_info("children: 0x%lx", reinterpret_cast<unsigned long>(serv->children));
    msg_info("next: 0x%lx", reinterpret_cast<unsigned long>(serv->next));
    msg_info("====end service entry");
}

// Releases memory only: it closes no descriptors and does not unlink the entry, so a live service
// must first be taken off the list, as master_refresh does.
void free_master_ent(MASTER_SERV *serv) {
    if (serv->type == MASTER_ENDPOINT_INET) {
        // Without this flag the address list is shared and has to survive the entry.
        if (serv->flags & MASTER_SERV_INET_HOST) {
            inet_addr_list_free(MASTER_INET_ADDRLIST(serv));
            myfree(MASTER_INET_ADDRLIST(serv));
        }
        myfree(MASTER_INET_PORT(serv));
    }
    myfree(serv->ext_name);
    myfree(serv->name);
    myfree(serv->path);
    argv_free(serv->args);
    myfree(serv->listen_fd);
    myfree(serv);
}
