// mail_command.cpp - one-shot requests to internal services.
#include "attr.h"
#include "mail_proto.h"
#include "vstream.h"

#include <cstdarg>

// Exchanges one attribute request and its integer status with an internal service over a stream
// opened for that call. The client half returns the status, or -1 when connecting, sending or
// reading the reply fails; the server half reads the request's attributes and returns the scan's
// count.
int mail_command_client(const char *service_class, const char *name, ...) {
    unsigned status;
    va_list ap;

    VSTREAM *stream = mail_connect(service_class, name, BLOCKING);
    if (stream == nullptr)
        return -1;
    va_start(ap, name);
    int sent = attr_vprint0(stream, ATTR_FLAG_NONE, ap);
    va_end(ap);
    int result = -1;
    // The flush has to come before the read: a request still in the buffer would leave both sides
    // waiting.
    if (sent == 0 && vstream_fflush(stream) == 0 &&
        attr_scan0(stream, ATTR_FLAG_STRICT, RECV_ATTR_INT(MAIL_ATTR_STATUS, &status),
                   ATTR_TYPE_END) == 1)
        result = (int)status;
    (void)vstream_fclose(stream);
    return result;
}

int mail_command_server(VSTREAM *stream, ...) {
    va_list ap;

    va_start(ap, stream);
    int count = attr_vscan0(stream, ATTR_FLAG_MISSING, ap);
    va_end(ap);
    return count;
}
