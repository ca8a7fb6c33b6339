// temp_queue_tree.h - a private queue directory for the tests of the mail
// library: main.cf in its own configuration directory (MAIL_CONFIG), the
// standard queues, "public" and "private", and the queue directory as the
// current directory while the tree exists.
#pragma once

#include "test_support.h"

#include <string>

class temp_queue_tree {
public:
    // Writes main.cf (main_cf plus queue_directory), makes the queues and
    // changes into the queue directory; see reload() for the parameters.
    explicit temp_queue_tree(const std::string &main_cf = "");

    // Returns to the previous directory and removes the tree.
    ~temp_queue_tree();

    temp_queue_tree(const temp_queue_tree &) = delete;
    temp_queue_tree &operator=(const temp_queue_tree &) = delete;

    // Replaces main.cf with main_cf and reads the parameters that queue
    // files, mail streams and wake-ups use, without the account checks of
    // mail_params_init(): the mail owner is the calling process.
    void reload(const std::string &main_cf);

    const std::string &queue_dir() const { return queue_dir_; }

    const std::string &config_dir() const { return config_dir_; }

    // queue_dir() + "/" + relative
    std::string path(const std::string &relative) const;

private:
    temp_dir top_;
    std::string config_dir_;
    std::string queue_dir_;
    std::string saved_cwd_;
};
