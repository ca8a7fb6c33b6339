// mail_conf_bench - the start-up cost of every program: loading a main.cf
// of 1,000 parameters and reading 100 of them through the typed readers.
#include "mail_conf.h"
#include "mymalloc.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Measures loading a generated main.cf and reading typed parameters from it, separately and
// together. Each benchmark first constructs a config_dir, which writes the file and names its
// directory in the environment, and only then flushes and loads the configuration. The generator
// and the reader both go by the last digit of the parameter number, so the two switches have to
// change together.
constexpr int param_count = 1000;
constexpr int read_count = 100;

// A main.cf in a temporary directory: plain values, numbers, booleans,
// times, and every tenth value refers to two other parameters.
class config_dir {
public:
    config_dir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char templ[] = "/tmp/mail_conf_bench-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            abort();
        dir_ = templ;
        std::string text = "# generated\n";
        for (int i = 0; i < param_count; i++) {
            text += "param_" + std::to_string(i) + " = ";
            switch (i % 10) {
            case 0:
                // Parameter 10 becomes "$param_11, ${param_12?yes}". Both references land on plain
                // numbers, so no reference leads to another one.
                text += "$param_" + std::to_string((i + 1) % param_count) + ", ${param_" +
                        std::to_string((i + 2) % param_count) + "?yes}";
                break;
            case 1:
            case 2:
                text += std::to_string(i * 37);
                break;
            case 3:
                text += "yes";
                break;
            case 4:
                // Parameter 64 becomes "4m". Numbers that end in 4 never leave a remainder of zero
                // here.
                text += std::to_string(i % 60) + "m";
                break;
            default:
                text += "some.host.example.com, another value " + std::to_string(i);
            }
            text += "\n";
        }
        std::string path = dir_ + "/main.cf";
        FILE *fp = fopen(path.c_str(), "w");
        // The result of fclose counts too, because buffered text may reach the file only then.
        if (fp == nullptr || fputs(text.c_str(), fp) == EOF || fclose(fp) != 0)
            abort();
        // A file written within the last second is read again until it
        // settles; date it back.
        struct timeval past[2];
        gettimeofday(&past[0], nullptr);
        past[0].tv_sec -= 10;
        past[1] = past[0];
        utimes(path.c_str(), past);
        setenv("MAIL_CONFIG", dir_.c_str(), 1);
    }

    ~config_dir() {
        // rmdir removes only an empty directory, so the file has to go first.
        unlink((dir_ + "/main.cf").c_str());
        rmdir(dir_.c_str());
    }

private:
    std::string dir_;
};

void read_parameters() {
    for (int i = 0; i < read_count; i++) {
        // Spreads the reads over the whole file and cycles through the value kinds: i = 13 gives
        // 130 + 3 = 133, a boolean. The last index, 99, gives 999, which is still below
        // param_count.
        int n = i * (param_count / read_count) + i % 10;
        std::string name = "param_" + std::to_string(n);
        switch (n % 10) {
        case 1:
        case 2:
            benchmark::DoNotOptimize(get_mail_conf_int(name.c_str(), 1, 0, 0));
            break;
        case 3:
            benchmark::DoNotOptimize(get_mail_conf_bool(name.c_str(), 0));
            break;
        case 4:
            benchmark::DoNotOptimize(get_mail_conf_time(name.c_str(), "1s", 0, 0));
            break;
        default:
            myfree(get_mail_conf_str(name.c_str(), "", 0, 0));
        }
    }
}

void BM_load_main_cf(benchmark::State &state) {
    config_dir dir;
    for (auto _ : state) {
        mail_conf_flush();
        mail_conf_suck();
    }
}

void BM_load_and_read_100(benchmark::State &state) {
    config_dir dir;
    for (auto _ : state) {
        mail_conf_flush();
        mail_conf_suck();
        read_parameters();
    }
}

void BM_read_100(benchmark::State &state) {
    config_dir dir;
    // Loaded once before the loop, so that only the lookups and conversions are timed.
    mail_conf_flush();
    mail_conf_suck();
    for (auto _ : state)
        read_parameters();
}

} // namespace

BENCHMARK(BM_load_main_cf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_load_and_read_100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_read_100)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
