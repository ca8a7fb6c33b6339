/*
 * Runs mac_parse() over short texts and checks the pieces delivered, the returned status and the
 * logged warning. An action appends each piece to a string passed through the context pointer, so
 * one comparison covers the kind, content and order of the pieces. A second test uses actions that
 * return a status of their own to check how it reaches the caller and when it stops the walk.
 */
#include "log_capture.h"
#include "mac_parse.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Records each piece as "T<text>" or "R<content>", separated by "|".
int record(int type, VSTRING *buf, void *context) {
    std::string *pieces = static_cast<std::string *>(context);
    *pieces += (type == MAC_PARSE_TEXT ? "T" : "R") + std::string(vstring_str(buf)) + "|";
    vstring_strcpy(buf, "clobbered"); // the action may overwrite the buffer
    return 0;
}

} // namespace

TEST(mac_parse, pieces_and_errors) {
    log_capture_start();

    // Failing cases list pieces too: "a$" has delivered its text "a" before the empty name is
    // found.
    struct {
        const char *text;
        const char *pieces;
        int status;
        const char *warning;
    } cases[] = {
        {"plain text", "Tplain text|", 0, ""},
        {"", "", 0, ""},
        {"$$name", "T$name|", 0, ""},
        {"x$name.y$$", "Tx|Rname|T.y$|", 0, ""},
        {"$a_1-b", "Ra_1|T-b|", 0, ""},
        {"${a{b}c(d}e", "Ra{b}c(d|Te|", 0, ""},
        {"$(a(b)c{)x", "Ra(b)c{|Tx|", 0, ""},
        {"a$", "Ta|", MAC_PARSE_FAILED, "1:empty macro name: \"a$\"\n"},
        {"a$-b", "Ta|", MAC_PARSE_FAILED, "1:empty macro name: \"a$-b\"\n"},
        {"${}x", "", MAC_PARSE_FAILED, "1:empty macro name: \"${}x\"\n"},
        {"a${b{c}", "Ta|", MAC_PARSE_FAILED, "1:truncated macro reference: \"a${b{c}\"\n"},
        {"$(b", "", MAC_PARSE_FAILED, "1:truncated macro reference: \"$(b\"\n"},
    };

    for (const auto &c : cases) {
        log_capture_clear();
        std::string pieces;
        EXPECT_EQ(mac_parse(c.text, record, &pieces), c.status) << c.text;
        EXPECT_EQ(pieces, c.pieces) << c.text;
        EXPECT_EQ(logged_with_levels(), c.warning) << c.text;
    }
}

TEST(mac_parse, action_status_is_accumulated) {
    auto fail_refs = [](int type, VSTRING *, void *) {
        return type == MAC_PARSE_REF ? MAC_PARSE_UNDEFINED : 0;
    };
    // The text piece returns 0 and the reference MAC_PARSE_UNDEFINED; the two are combined with
    // OR.
    EXPECT_EQ(mac_parse("a$b", fail_refs, nullptr), MAC_PARSE_UNDEFINED);
    // A failure reported by an action stops the walk at the next bracket.
    std::string pieces;

    struct ctx {
        std::string *pieces;
    } context{&pieces};

    auto fail_first = [](int type, VSTRING *buf, void *ptr) {
        auto *c = static_cast<ctx *>(ptr);
        *c->pieces += vstring_str(buf) + std::string("|");
        return type == MAC_PARSE_REF ? MAC_PARSE_FAILED : 0;
    };
    // The failure comes from "$a". At "${b}" the walk breaks off before "b" is delivered, and "c"
    // is not read.
    EXPECT_EQ(mac_parse("$a${b}c", fail_first, &context), MAC_PARSE_FAILED);
    EXPECT_EQ(pieces, "a|");
}
