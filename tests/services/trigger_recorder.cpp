// trigger_recorder - a test service on the trigger-server skeleton: appends
// one line per request to the file of "record=PATH": its length and its
// bytes in hexadecimal ("2 5700" for "W\0").
//
// Words: record=PATH, pause=SECONDS (after each request).
#include "mail_server.h"
#include "msg.h"
#include "service_words.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void trigger_recorder_service(char *buf, ssize_t len, char *, char **argv) {
    const char *path = service_value(argv, "record");
    if (path == nullptr)
        msg_fatal("no record=PATH argument");
    std::string line = std::to_string(len) + " ";
    for (ssize_t i = 0; i < len; i++) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(buf[i]));
        line += hex;
    }
    line += "\n";
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        msg_fatal("append to %s: %m", path);
    (void)close(fd);
    if (const char *pause = service_value(argv, "pause"))
        sleep(static_cast<unsigned>(atoi(pause)));
}

} // namespace

int main(int argc, char **argv) {
    trigger_server_main(argc, argv, trigger_recorder_service, CA_MAIL_SERVER_END);
}
