// log_capture.cpp - the capture log channel for the unit tests.
#include "log_capture.h"

#include <unistd.h>

namespace {

// Collects the messages given to capture_channel in one process-wide vector, which the logged_
// functions read back in different shapes. log_capture_start comes first: it registers the
// channel, sets the echo style and threshold, and clears the vector and the hook. From then on a
// message is stored, echoed to standard error if its level is high enough, and passed to the hook.
std::vector<logged_message> captured;
log_echo echo_style = log_echo::none;
int echo_from_level = MSG_INFO;
void (*capture_hook)(const char *text);

const char *level_label(int level) {
    // Labels are picked by level number, so their order must match the MSG_ constants; a level
    // outside the range gives "unknown".
    static const char *const labels[] = {"info", "warning", "error", "fatal", "panic"};
    return level >= MSG_INFO && level <= MSG_PANIC ? labels[level] : "unknown";
}

std::string labelled(int level, const std::string &text) {
    return std::string(level_label(level)) + ": " + text;
}

void capture_channel(int level, const char *text) {
    captured.emplace_back(level, text);
    if (echo_style != log_echo::none && level >= echo_from_level) {
        // One write per line, so that lines from several processes do not mix.
        std::string line = (echo_style == log_echo::labelled ? labelled(level, text) : text) + "\n";
        (void)!write(2, line.data(), line.size());
    }
    // Runs after the append, so last_logged() called from the hook already returns this text.
    if (capture_hook)
        capture_hook(text);
}

} // namespace

void log_capture_start(log_echo echo, int from_level) {
    static bool registered;
    if (!registered) {
        msg_output(capture_channel);
        registered = true;
    }
    echo_style = echo;
    echo_from_level = from_level;
    capture_hook = nullptr;
    captured.clear();
}

void log_capture_clear() {
    captured.clear();
}

void log_capture_hook(void (*hook)(const char *text)) {
    capture_hook = hook;
}

// Returns the live vector, so later messages and clears show through it and can invalidate
// iterators; the functions below return copies.
const std::vector<logged_message> &logged_messages() {
    return captured;
}

std::vector<std::string> logged_texts() {
    std::vector<std::string> texts;
    for (const auto &[level, text] : captured)
        texts.push_back(text);
    return texts;
}

std::vector<std::string> logged_texts(int wanted_level) {
    std::vector<std::string> texts;
    for (const auto &[level, text] : captured)
        if (level == wanted_level)
            texts.push_back(text);
    return texts;
}

std::vector<std::string> logged_labelled() {
    std::vector<std::string> lines;
    for (const auto &[level, text] : captured)
        lines.push_back(labelled(level, text));
    return lines;
}

std::string logged_with_levels() {
    std::string lines;
    for (const auto &[level, text] : captured)
        lines += std::to_string(level) + ":" + text + "\n";
    return lines;
}

std::string last_logged() {
    return captured.empty() ? "" : captured.back().second;
}
