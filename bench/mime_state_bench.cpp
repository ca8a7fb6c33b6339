// mime_state_bench.cpp - MIME parsing speed over a 20 MB multipart message
// with 8-bit parts, with and without the 7-bit downgrade, against a plain
// line-split loop over the same bytes (the least any record consumer does).
//
//     mime_state_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "mail_params.h"
#include "mime_state.h"
#include "rec_type.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>

namespace {

// Times the MIME parser, with and without downgrading, against a loop that merely splits the same
// message into lines. The message is built once and shared. Each run feeds it line by line through
// split_lines(), and count_body() adds up the lengths, either of the raw lines or of the body text
// that the parser passes on. Rates are based on the input size in all three, so they compare
// directly even where the output differs in length.
constexpr size_t message_bytes = 20 * 1024 * 1024;

// Parts alternate: 8-bit text (Latin-1 words), 7-bit text, and a nested
// multipart holding one 8-bit part; lines of about 70 bytes.
const std::string &bench_message() {
    static const std::string message = [] {
        std::string m = "From: sender@example.com\nTo: rcpt@example.com\nSubject: bench\n"
                        "MIME-Version: 1.0\n"
                        "Content-Type: multipart/mixed; boundary=\"outer-boundary\"\n\n"
                        "preamble\n";
        // A hex escape swallows every hex digit after it, so a letter from a to f that follows an
        // 8-bit byte is written as an escape too. Written as a plain e, the one after \xe9 would
        // become part of the same escape.
        const std::string eight = "caf\xe9 cr\xe8me br\xfbl\xe9\x65 na\xefve fa\xe7\x61\x64\x65 "
                                  "\xfc\x62\x65r stra\xdf\x65 \xe5ngstr\xf6m\n";
        const std::string seven = "The quick brown fox jumps over the lazy dog, again and again.\n";
        // The size is checked only between parts, so the message ends up somewhat longer than
        // message_bytes. The benchmarks therefore use message.size() for their rates.
        for (int part = 0; m.size() < message_bytes; ++part) {
            switch (part % 3) {
            case 0:
                m += "--outer-boundary\nContent-Type: text/plain; charset=iso-8859-1\n"
                     "Content-Transfer-Encoding: 8bit\n\n";
                for (int i = 0; i < 200; ++i)
                    m += eight;
                break;
            case 1:
                m += "--outer-boundary\nContent-Type: text/plain\n\n";
                for (int i = 0; i < 200; ++i)
                    m += seven;
                break;
            default:
                m += "--outer-boundary\nContent-Type: multipart/alternative; boundary=inner\n\n"
                     "--inner\nContent-Type: text/plain; charset=iso-8859-1\n"
                     "Content-Transfer-Encoding: 8bit\n\n";
                for (int i = 0; i < 100; ++i)
                    m += eight;
                // Closes the nested multipart before the next outer boundary, so that each later
                // part starts at the outer level again.
                m += "--inner--\n";
            }
        }
        m += "--outer-boundary--\n";
        return m;
    }();
    return message;
}

// Calls fn(text, len) for each line of the message, newline removed.
template <typename Fn> void split_lines(const std::string &message, Fn &&fn) {
    const char *cp = message.data();
    const char *end = cp + message.size();
    while (cp < end) {
        const char *nl = static_cast<const char *>(memchr(cp, '\n', static_cast<size_t>(end - cp)));
        // A last line without a newline runs to the end of the text, and the loop then stops. An
        // empty line is passed on with length 0: "a\n\nb" gives lengths 1, 0 and 1.
        if (nl == nullptr)
            nl = end;
        fn(cp, nl - cp);
        cp = nl + 1;
    }
}

// The context has to point to an int64_t, the running total of the caller. Doing so little keeps
// the cost of the consumer small next to that of the parser.
void count_body(void *context, int, const char *, ssize_t len, off_t) {
    *static_cast<int64_t *>(context) += len;
}

void line_split(benchmark::State &state) {
    const std::string &message = bench_message();
    int64_t total = 0;
    for (auto _ : state) {
        split_lines(message, [&](const char *text, ssize_t len) {
            // Keeps the compiler from dropping the work on a line whose text is otherwise unused.
            benchmark::DoNotOptimize(text);
            count_body(&total, REC_TYPE_NORM, text, len, 0);
        });
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

void mime_parse(benchmark::State &state, int options) {
    const std::string &message = bench_message();
    // No configuration is loaded here, so the limits are set to their defaults by hand, before the
    // first parser state is created.
    var_header_limit = DEF_HEADER_LIMIT;
    var_mime_maxdepth = DEF_MIME_MAXDEPTH;
    var_mime_bound_len = DEF_MIME_BOUND_LEN;
    int64_t total = 0;
    for (auto _ : state) {
        // Each pass starts with a new parser state, so nesting and header state from the previous
        // pass can't carry over; creating and freeing it is part of the measured time.
        MIME_STATE *mime =
            mime_state_alloc(options, nullptr, nullptr, count_body, nullptr, nullptr, &total);
        split_lines(message, [&](const char *text, ssize_t len) {
            mime_state_update(mime, REC_TYPE_NORM, text, len);
        });
        // The first record that isn't message text tells the parser that the content has ended, so
        // it goes in before the state is freed.
        mime_state_update(mime, REC_TYPE_XTRA, "", 0);
        mime_state_free(mime);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}

void mime_plain(benchmark::State &state) {
    // Asks for reports of 8-bit data but no conversion, which makes this the parsing cost to set
    // against the downgrade.
    mime_parse(state, MIME_OPTION_REPORT_8BIT_BODY | MIME_OPTION_REPORT_8BIT_HEADER);
}

void mime_downgrade(benchmark::State &state) {
    mime_parse(state, MIME_OPTION_DOWNGRADE);
}

} // namespace

BENCHMARK(line_split)->Unit(benchmark::kMillisecond);
BENCHMARK(mime_plain)->Unit(benchmark::kMillisecond);
BENCHMARK(mime_downgrade)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
