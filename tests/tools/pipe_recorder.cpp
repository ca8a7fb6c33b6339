// pipe_recorder - a command for the pipe agent's system tests. It appends
// one JSON line per run to the file named by its first argument:
//
//     {"argv": [...], "uid": N, "gid": N, "euid": N, "egid": N,
//      "cwd": "...", "env": ["NAME=value", ...], "input": "..."}
//
// argv holds the arguments after the record file. Before it ends, it
// follows the plan in the record file's name plus ".plan", when there is
// one, a word and a value per line:
//
//     say TEXT     write TEXT and a newline to standard output
//     sleep SEC    wait that long (before reading the input)
//     exit CODE    the exit status (default 0)
//
// Every byte of JSON text outside printable ASCII is written as \u00XX.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits.h>
#include <sstream>
#include <string>
#include <unistd.h>

extern char **environ;

namespace {

std::string json_text(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: pipe_recorder record-file [args ...]\n");
        return 64;
    }
    std::string record = argv[1];
    int exit_code = 0;
    std::ifstream plan(record + ".plan");
    std::string word, value, said;
    while (plan >> word && std::getline(plan >> std::ws, value)) {
        if (word == "say")
            said += value + "\n";
        else if (word == "sleep")
            sleep(atoi(value.c_str()));
        else if (word == "exit")
            exit_code = atoi(value.c_str());
    }
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

    std::ostringstream line;
    line << "{\"argv\": [";
    for (int i = 2; i < argc; i++)
        line << (i > 2 ? ", " : "") << json_text(argv[i]);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr)
        strcpy(cwd, "?");
    line << "], \"uid\": " << getuid() << ", \"gid\": " << getgid() << ", \"euid\": " << geteuid()
         << ", \"egid\": " << getegid() << ", \"cwd\": " << json_text(cwd) << ", \"env\": [";
    for (char **env = environ; *env; env++)
        line << (env != environ ? ", " : "") << json_text(*env);
    line << "], \"input\": " << json_text(input) << "}\n";

    int fd = open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    std::string text = line.str();
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        perror(record.c_str());
        return 70;
    }
    close(fd);
    fputs(said.c_str(), stdout);
    return exit_code;
}
