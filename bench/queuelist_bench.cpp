// queuelist_bench - the queue listing over 10,000 queue files in the
// deferred queue (hashed one level deep), a tenth of them with a defer log
// of two recipients, against a bare scan of the same queue that opens each
// file and reads all its records.
//
// usage: queuelist_bench [files]
//
// Both run in this process, listing to /dev/null; five rounds, the two
// interleaved in each. The report gives the median and range of the ratio
// listing/scan and the median times.
#include "mail_params.h"
#include "mail_queue.h"
#include "mail_scan_dir.h"
#include "msg.h"
#include "mymalloc.h"
#include "queuelist_list.h"
#include "rec_type.h"
#include "record.h"
#include "scan_dir.h"
#include "service_bench.h"
#include "vstream.h"
#include "vstring.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace {

constexpr int repetitions = 5;
// With the default of 10000 files this gives 1000 defer logs.
constexpr int defer_log_every = 10;

void drop_message(int, const char *) {}

// Writes one deferred message: the envelope with a sender and two recipients, 30 body lines and
// the closing records. Any failure ends the bench, since a missing file would change the work that
// is compared.
void write_queue_file(const char *queue_id) {
    VSTRING *path = vstring_alloc(100);
    mail_queue_path(path, MAIL_QUEUE_DEFERRED, queue_id);
    VSTREAM *fp = vstream_fopen(vstring_str(path), O_CREAT | O_WRONLY | O_TRUNC, 0700);
    // The queue is hashed, so the first file for a subdirectory finds it missing. The directory is
    // then made and the open tried once more.
    if (fp == nullptr && mail_queue_mkdirs(vstring_str(path)) == 0)
        fp = vstream_fopen(vstring_str(path), O_CREAT | O_WRONLY | O_TRUNC, 0700);
    if (fp == nullptr)
        bench_die("create queue file");
    // The first number, 40 * 30 = 1200, allows 40 bytes for each of the 30 body lines, whose text
    // is padded to 38 characters.
    rec_fprintf(fp, REC_TYPE_SIZE, "%15ld %15ld %15ld %15ld", 40L * 30, 200L, 2L, 0L);
    rec_fputs(fp, REC_TYPE_TIME, "1700000000 0");
    rec_fputs(fp, REC_TYPE_FROM, "alice@example.com");
    rec_fputs(fp, REC_TYPE_RCPT, "bob@example.net");
    rec_fputs(fp, REC_TYPE_RCPT, "carol@example.net");
    rec_fputs(fp, REC_TYPE_MESG, "");
    for (int line = 0; line < 30; line++)
        rec_fprintf(fp, REC_TYPE_NORM, "%-38s", "a line of the message body");
    rec_fputs(fp, REC_TYPE_XTRA, "");
    rec_fputs(fp, REC_TYPE_END, "");
    // Output is buffered, so a write error may not show before the close.
    if (vstream_fclose(fp) != 0)
        bench_die("write queue file");
    vstring_free(path);
}

// The two recipients are those of the queue file, and an empty line ends each entry.
void write_defer_log(const char *queue_id) {
    VSTREAM *fp = mail_queue_open(MAIL_QUEUE_DEFER, queue_id, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fp == nullptr)
        bench_die("create defer log");
    vstream_fputs("recipient=bob@example.net\nstatus=4.4.1\nreason=connect timeout\n\n"
                  "recipient=carol@example.net\nstatus=4.4.1\nreason=connect timeout\n\n",
                  fp);
    if (vstream_fclose(fp) != 0)
        bench_die("write defer log");
}

// Both kinds of work have the same signature so that they are timed by the same code; bare_scan
// simply ignores the stream.
double seconds_of(void (*work)(VSTREAM *), VSTREAM *out) {
    auto start = std::chrono::steady_clock::now();
    work(out);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void listing(VSTREAM *out) {
    char service[] = "queuelist";
    // The list holds only its terminating null, so the service runs without arguments.
    char *argv[] = {nullptr};
    queuelist_service(out, service, argv);
}

// The same walk over the queue, each file opened and read to its end.
void bare_scan(VSTREAM *) {
    VSTRING *buf = vstring_alloc(100);
    VSTRING *path = vstring_alloc(100);
    SCAN_DIR *scan = scan_dir_open(MAIL_QUEUE_DEFERRED);
    while (const char *queue_id = mail_scan_dir_next(scan)) {
        VSTREAM *fp =
            vstream_fopen(mail_queue_path(path, MAIL_QUEUE_DEFERRED, queue_id), O_RDONLY, 0);
        if (fp == nullptr)
            bench_die("open queue file");
        // An end record does not stop this loop; it reads until rec_get returns zero or less.
        while (rec_get(fp, buf, 0) > 0) {
        }
        vstream_fclose(fp);
    }
    scan_dir_close(scan);
    vstring_free(path);
    vstring_free(buf);
}

} // namespace

int main(int argc, char **argv) {
    int files = argc > 1 ? atoi(argv[1]) : 10000;
    msg_output(drop_message);
    std::string top = bench_temp_dir("vantrel-queuelist-bench");
    for (const char *queue : {MAIL_QUEUE_MAILDROP, MAIL_QUEUE_ACTIVE, MAIL_QUEUE_INCOMING,
                              MAIL_QUEUE_DEFERRED, MAIL_QUEUE_HOLD, MAIL_QUEUE_DEFER})
        std::filesystem::create_directories(top + "/" + queue);
    // The queue names are relative paths, so the directories are found only from here.
    if (chdir(top.c_str()) < 0)
        bench_die("chdir");
    // The hashing has to be set before the first file is written, since writing and scanning both
    // depend on the same layout.
    var_hash_queue_names = mystrdup("deferred, defer");
    var_hash_queue_depth = 1;
    var_empty_addr = mystrdup("MAILER-DAEMON");

    for (int n = 0; n < files; n++) {
        char queue_id[32];
        // The first five digits are scattered by the multiplication and the last six are n itself,
        // which keeps the ids distinct. For n = 1 the id is 01EEF000001, for n = 200 it is
        // 82AB90000C8.
        snprintf(queue_id, sizeof(queue_id), "%05X%06X", n * 7919 % 0xFFFFF, n);
        write_queue_file(queue_id);
        if (n % defer_log_every == 0)
            write_defer_log(queue_id);
    }

    VSTREAM *out = vstream_fopen("/dev/null", O_WRONLY, 0);
    std::vector<double> list_times, scan_times, ratios;
    for (int round = 0; round < repetitions; round++) {
        double list = seconds_of(listing, out);
        double scan = seconds_of(bare_scan, out);
        list_times.push_back(list);
        scan_times.push_back(scan);
        // Each ratio pairs two runs of the same round, so a slow phase of the machine tends to
        // affect both. Above 1 the listing is the slower one.
        ratios.push_back(list / scan);
    }
    vstream_fclose(out);
    // The median shown first is that of the five ratios, which can differ from the ratio of the
    // two median times.
    printf("%d files: listing/scan median %.2f (range %.2f-%.2f); listing %.1f ms, scan %.1f ms "
           "(medians)\n",
           files, bench_median(ratios), *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()), bench_median(list_times) * 1e3,
           bench_median(scan_times) * 1e3);
    (void)chdir("/");
    std::filesystem::remove_all(top);
    return 0;
}
