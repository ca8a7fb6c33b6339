// Fuzzes the request reader of the notification service: the input is
// what a client sent to the bounce service. Any process that can reach
// the service's endpoint writes these bytes, and the queue id and texts
// of an append end up in a file path and in the log. Appends land in a
// private temporary directory, emptied after each input.
#include "bounce_params.h"
#include "bounce_service.h"
#include "bounce_template.h"
#include "fuzz_support.h"
#include "mail_params.h"
#include "msg.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

char work_dir[] = "/tmp/bounce-fuzz-XXXXXX";

void remove_work_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
}

} // namespace

// The process works inside its directory: corpus paths must be absolute
// (as the fuzz tests give them).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        if (mkdtemp(work_dir) == nullptr || chdir(work_dir) < 0)
            abort();
        atexit(remove_work_dir);
        var_flock_tries = 1;
        // What the notice senders read; no cleanup service listens, so a
        // notice request fails once it gets that far.
        var_myhostname = const_cast<char *>("mail.example.test");
        var_mail_name = const_cast<char *>("Vantrel");
        var_double_bounce_sender = const_cast<char *>("double-bounce");
        var_cleanup_service = const_cast<char *>("cleanup");
        var_notify_classes = const_cast<char *>("bounce, 2bounce, delay");
        var_bounce_rcpt = var_2bounce_rcpt = var_delay_rcpt = const_cast<char *>("postmaster");
        var_bounce_limit = 50000;
        var_max_queue_time = 5 * 86400;
        bounce_service_init(bounce_templates_create());
        return true;
    }();
    (void)ready;

    fuzz_stream in(data, size);
    char service[] = "bounce";
    char *argv[] = {nullptr};
    bounce_service(in.get(), service, argv);
    std::error_code ignored;
    std::filesystem::remove_all("bounce", ignored);
    return 0;
}
