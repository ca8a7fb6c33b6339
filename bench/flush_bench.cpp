// flush_bench - one send_site request through the real fast-flush service
// over a site log of 10,000 queue ids, each a file in the deferred queue
// (hashed one level deep), against a loop in this process that does the
// same per-file work on the same files: utime, then rename into incoming.
//
// usage: flush_bench [ids [flush-program]]   (default build/release/bin/flush)
//
// The bench plays the master for the service (service_bench.h) and reads
// the queue manager's wake-up FIFO. Each round makes the files and the
// log anew (not timed), then times the request from its first byte to the
// reply (wall time: the service is another process); the baseline round
// follows on fresh files. Five rounds; the report gives the median and
// range of the ratio send_site/loop and the median times.
#include "mail_params.h"
#include "mail_queue.h"
#include "msg.h"
#include "mymalloc.h"
#include "service_bench.h"
#include "vstring.h"

#include <filesystem>
#include <utime.h>

namespace {

constexpr int repetitions = 5;
constexpr const char site[] = "example.com";
constexpr const char log_path[] = "flush/example_com";

void drop_message(int, const char *) {}

std::string queue_path(const char *queue, const std::string &queue_id) {
    VSTRING *buf = vstring_alloc(100);
    std::string path = mail_queue_path(buf, queue, queue_id.c_str());
    vstring_free(buf);
    return path;
}

// The deferred files and the site's log; incoming emptied.
void make_files(const std::vector<std::string> &ids, bool with_log) {
    std::filesystem::remove_all("incoming");
    std::filesystem::create_directory("incoming");
    std::string log_text;
    for (const std::string &id : ids) {
        std::string path = queue_path(MAIL_QUEUE_DEFERRED, id);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0700);
        if (fd < 0 && mail_queue_mkdirs(path.c_str()) == 0)
            fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0700);
        if (fd < 0 || write(fd, "x", 1) != 1)
            bench_die("create queue file");
        close(fd);
        log_text += id + "\n";
    }
    if (with_log) {
        FILE *fp = fopen(log_path, "w");
        if (fp == nullptr || fwrite(log_text.data(), 1, log_text.size(), fp) != log_text.size())
            bench_die("write flush log");
        fclose(fp);
        chmod(log_path, 0600);
    }
}

void send_all(int fd, const std::string &data) {
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        bench_die("write");
}

// One send_site request; the seconds until its status reply.
double send_site(const std::string &endpoint) {
    int fd = bench_connect_to(endpoint);
    std::string request =
        std::string("request") + '\0' + "send_site" + '\0' + "site" + '\0' + site + '\0' + '\0';
    auto start = std::chrono::steady_clock::now();
    send_all(fd, request);
    // "status", "0", then the list's end.
    bench_read_bytes(fd, 10);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    return seconds;
}

double utime_rename_loop(const std::vector<std::string> &ids) {
    auto start = std::chrono::steady_clock::now();
    time_t now = time(nullptr);
    struct utimbuf times = {.actime = now, .modtime = now};
    for (const std::string &id : ids) {
        std::string from = queue_path(MAIL_QUEUE_DEFERRED, id);
        if (utime(from.c_str(), &times) < 0 ||
            rename(from.c_str(), queue_path(MAIL_QUEUE_INCOMING, id).c_str()) < 0)
            bench_die("utime/rename");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads and drops the queue manager's wake-ups.
std::thread drain_fifo(int fd) {
    return std::thread([fd] {
        char buf[256];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    });
}

} // namespace

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 10000;
    std::string program = std::string(argc > 2 ? argv[2] : "build/release/bin/flush");
    program = std::filesystem::absolute(program);
    msg_output(drop_message);
    signal(SIGPIPE, SIG_IGN);

    std::string top = bench_temp_dir("vantrel-flush-bench");
    std::string config = bench_plain_config(top);
    FILE *cf = fopen((config + "/main.cf").c_str(), "a");
    fprintf(cf, "fast_flush_domains = %s\nhash_queue_names = deferred\nhash_queue_depth = 1\n",
            site);
    fclose(cf);
    std::string queue = top + "/queue";
    for (const char *sub : {"incoming", "deferred", "flush", "public", "private", "pid"})
        std::filesystem::create_directory(queue + "/" + sub);
    if (chdir(queue.c_str()) < 0)
        bench_die("chdir");
    var_hash_queue_names = mystrdup("deferred");
    var_hash_queue_depth = 1;
    if (mkfifo("public/schedd", 0622) < 0)
        bench_die("mkfifo");
    int fifo = open("public/schedd", O_RDWR);
    std::thread drain = drain_fifo(fifo);

    std::vector<std::string> ids;
    for (int n = 0; n < count; n++) {
        char queue_id[32];
        snprintf(queue_id, sizeof(queue_id), "%05X%06X", n * 7919 % 0xFFFFF, n);
        ids.emplace_back(queue_id);
    }

    std::string endpoint = queue + "/public/flush";
    bench_service service(program, config, endpoint, "flush");
    // Once the service answers a site without a log, it is up.
    send_site(endpoint);
    std::vector<double> flush_times, loop_times, ratios;
    for (int round = 0; round < repetitions; round++) {
        make_files(ids, true);
        double flushed = send_site(endpoint);
        if (std::distance(std::filesystem::directory_iterator("incoming"),
                          std::filesystem::directory_iterator()) != count)
            bench_die("send_site moved not every file");
        make_files(ids, false);
        double looped = utime_rename_loop(ids);
        flush_times.push_back(flushed);
        loop_times.push_back(looped);
        ratios.push_back(flushed / looped);
    }
    service.stop();
    printf("%d ids: send_site/loop median %.2f (range %.2f-%.2f); send_site %.1f ms, loop %.1f "
           "ms (medians)\n",
           count, bench_median(ratios), *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()), bench_median(flush_times) * 1e3,
           bench_median(loop_times) * 1e3);
    close(fifo);
    drain.detach();
    (void)chdir("/");
    std::filesystem::remove_all(top);
    return 0;
}
