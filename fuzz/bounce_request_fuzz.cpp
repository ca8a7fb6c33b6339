// Fuzzes the request reader of the notification service: the input is
// what a client sent to the bounce service. Any process that can reach
// the service's endpoint writes these bytes, and the queue id and texts
// of an append end up in a file path and in the log. Appends land in a
// private temporary directory, emptied after each input.
#include "bounce_service.h"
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
        bounce_service_init();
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
