// test_support.h - seams shared by the unit tests: forked children whose
// exit status and output are captured, and temporary directories.
#pragma once

#include <functional>
#include <string>

// What a child did: its wait status and everything it wrote.
struct child_result {
    int status = 0;   // as returned by waitpid()
    std::string out;  // standard output
    std::string err;  // standard error

    bool exited_with(int code) const;
    bool killed_by(int sig) const;
};

// Runs body in a forked child with standard output and error captured;
// the child exits 0 when body returns. Waits for the child.
child_result run_in_child(const std::function<void()> &body);

// A directory below $TMPDIR (or /tmp) that is removed with its contents
// when the object goes out of scope.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }

    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// Writes a whole file (truncating), aborting the test program on failure.
void write_file(const std::string &path, const std::string &content);

// Writes a file dated ten seconds in the past: the table loaders read a
// file that was just written again until it is a second old.
void write_settled_file(const std::string &path, const std::string &content);
