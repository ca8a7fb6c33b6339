// log_capture.h - a log channel for the unit tests that keeps every message
// it is given, so that tests can check what was logged and at what level.
#pragma once

#include "msg.h"

#include <string>
#include <utility>
#include <vector>

// How captured messages are also shown on standard error, where death tests
// and forked children are checked.
enum class log_echo {
    none,     // not shown
    text,     // "text"
    labelled, // "warning: text"
};

// (level, text) of one message.
using logged_message = std::pair<int, std::string>;

// Registers the capture channel (once per process), forgets what was
// captured so far and drops any hook. Messages at from_level or above are
// echoed to standard error in the given style.
void log_capture_start(log_echo echo = log_echo::none, int from_level = MSG_INFO);

// Forgets what was captured so far.
void log_capture_clear();

// Calls hook with the text of each message after it is captured; nullptr
// for none.
void log_capture_hook(void (*hook)(const char *text));

// Every message captured since the last start or clear, oldest first.
const std::vector<logged_message> &logged_messages();

// Their texts, of every level or of one.
std::vector<std::string> logged_texts();
std::vector<std::string> logged_texts(int level);

// Their texts with the level's label: "info: ...", "warning: ...".
std::vector<std::string> logged_labelled();

// One line "level:text\n" each, with the level as a number.
std::string logged_with_levels();

// The text of the latest message, or "" when none was captured.
std::string last_logged();
