// Tests of the protocol client against a scripted peer on a unix socket:
// what the negotiation offers per protocol setting, the filter's own macro
// lists, and header positions that do not fit a signed int.
#include "log_capture.h"
#include "milter.h"
#include "milter8.h"
#include "milter8_private.h"
#include "scoped.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using milters_ptr = std::unique_ptr<MILTERS, free_with<milter_free>>;

// One packet as the peer sees it.
struct packet {
    // The command byte apart from its data; on the wire the two travel together under one length
    // word.
    char cmd;
    std::string data;
};

// A peer that accepts one connection and runs a script on it.
class scripted_peer {
public:
    // Binding and listening happen here, before any client starts, so a connect succeeds even if
    // the thread has not reached accept() yet.
    explicit scripted_peer(const std::string &path) : path_(path) {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        // The struct starts zeroed and the copy stops one byte short, so the path stays terminated
        // even when it is cut.
        strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0 ||
            listen(listen_fd_, 1) < 0)
            ADD_FAILURE() << "peer socket " << path << ": " << strerror(errno);
    }

    // An early return from a failed ASSERT skips join(), and destroying a joinable std::thread
    // ends the process, hence the join here.
    ~scripted_peer() {
        if (thread_.joinable())
            thread_.join();
        close(listen_fd_);
    }

    // The script is copied into the thread, but what it captures by reference must live until the
    // thread is joined. fd_ is set first because recv() and send() work on it.
    template <typename Script> void run(Script script) {
        thread_ = std::thread([this, script] {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) {
                fd_ = fd;
                script(*this);
                close(fd);
            }
        });
    }

    // Once this returns the thread is gone, so the test may read received without a lock.
    void join() { thread_.join(); }

    // The length word counts the command byte too: a length of 5 is one command byte and four
    // bytes of data. False means that the connection ended or failed.
    bool recv(packet &p) {
        uint32_t len;
        if (!read_all(&len, sizeof(len)))
            return false;
        std::string body(ntohl(len), '\0');
        if (!read_all(body.data(), body.size()))
            return false;
        p.cmd = body[0];
        p.data = body.substr(1);
        received.push_back(p);
        return true;
    }

    void send(char cmd, const std::string &data = "") {
        // One is added for the command byte, so a reply without data goes out with length 1.
        uint32_t len = htonl(static_cast<uint32_t>(data.size() + 1));
        std::string out(reinterpret_cast<char *>(&len), sizeof(len));
        out += cmd;
        out += data;
        (void)!write(fd_, out.data(), out.size());
    }

    std::vector<packet> received;

private:
    // A stream socket may deliver a packet in pieces, so the loop reads on until len bytes have
    // arrived; end of input in between counts as failure.
    bool read_all(void *buf, size_t len) {
        auto *cp = static_cast<char *>(buf);
        while (len > 0) {
            ssize_t n = read(fd_, cp, len);
            if (n <= 0)
                return false;
            cp += n;
            len -= n;
        }
        return true;
    }

    std::string path_;
    int listen_fd_ = -1;
    int fd_ = -1;
    std::thread thread_;
};

std::string u32(uint32_t value) {
    uint32_t net = htonl(value);
    return std::string(reinterpret_cast<char *>(&net), sizeof(net));
}

uint32_t get_u32(const std::string &data, size_t at) {
    // The copy avoids a misaligned read; the caller makes sure that four bytes exist at the
    // offset.
    uint32_t net;
    memcpy(&net, data.data() + at, sizeof(net));
    return ntohl(net);
}

// The terminator is added as a counted string, since appending the literal "\0" would add nothing.
std::string str(const std::string &text) {
    return text + std::string(1, '\0');
}

// Negotiates (answering with version 6, all actions, the given options
// and extra data), then continues every event until QUIT or end.
void negotiate_and_continue(scripted_peer &peer, uint32_t options, const std::string &extra) {
    packet p;
    if (!peer.recv(p))
        return;
    peer.send(SMFIC_OPTNEG, u32(6) + u32(SMFIF_ALL_ACTIONS) + u32(options) + extra);
    while (peer.recv(p)) {
        if (p.cmd == SMFIC_QUIT)
            return;
        // A macro packet gets no reply: a CONTINUE for it would be taken as the answer to the
        // event that follows. The end of the body is left unanswered as well, so this helper suits
        // tests that send no message.
        if (p.cmd != SMFIC_MACRO && p.cmd != SMFIC_BODYEOB)
            peer.send(SMFIR_CONTINUE);
    }
}

class milter8 : public ::testing::Test {
protected:
    void SetUp() override { log_capture_start(); }

    std::string endpoint() const { return "unix:" + dir.file("peer.sock"); }

    // The test framework builds a new fixture for each test, so tests do not share a socket path.
    temp_dir dir;
};

// The word no_header_reply adds bit 0x80 to the version 2 mask: 0x7f becomes 0xff. The version 6
// mask already holds that bit and stays the same. The last case also puts the word before the
// version and separates them with a comma and a tab.
TEST_F(milter8, offer_per_protocol_setting) {
    struct {
        const char *protocol;
        uint32_t version;
        uint32_t mask;
    } cases[] = {
        {"2", 2, 0x7f},
        {"3", 3, 0x17f},
        {"4", 4, 0x37f},
        {"6", 6, 0x1fffff},
        {"2 no_header_reply", 2, 0xff},
        {"no_header_reply,\t6", 6, 0x1fffff},
    };

    for (const auto &c : cases) {
        // The socket file of the previous round outlives its peer, and bind() fails on an existing
        // path.
        unlink(dir.file("peer.sock").c_str());
        scripted_peer peer(dir.file("peer.sock"));
        peer.run([&](scripted_peer &p) {
            packet optneg;
            if (!p.recv(optneg))
                return;
            p.send(SMFIC_OPTNEG, u32(c.version) + u32(SMFIF_ALL_ACTIONS) + u32(0));
            packet connect;
            if (p.recv(connect))
                p.send(SMFIR_ACCEPT);
        });
        milters_ptr milters(
            milter_new(endpoint().c_str(), 5, 5, 5, c.protocol, "tempfail", nullptr));
        EXPECT_EQ(milter_conn_event(milters.get(), "client", "192.0.2.1", "25", AF_INET), nullptr)
            << c.protocol << ": " << last_logged();
        // The script ends by itself after one event, so this join needs no disconnect first.
        peer.join();
        ASSERT_FALSE(peer.received.empty()) << c.protocol;
        const packet &optneg = peer.received[0];
        ASSERT_EQ(optneg.cmd, SMFIC_OPTNEG);
        // The offer is three 32-bit words: version at offset 0, actions at 4, options at 8.
        EXPECT_EQ(get_u32(optneg.data, 0), c.version) << c.protocol;
        EXPECT_EQ(get_u32(optneg.data, 4), static_cast<uint32_t>(SMFIF_ALL_ACTIONS)) << c.protocol;
        EXPECT_EQ(get_u32(optneg.data, 8), c.mask) << c.protocol;
    }
}

// The filter replaces its connect list twice and its end-of-message list
// once: the last list holds, is used for the connect event, and freeing
// the filter frees each list once (the sanitizer build checks that).
TEST_F(milter8, own_macro_lists_replace_and_free_once) {
    scripted_peer peer(dir.file("peer.sock"));
    // Each entry is a stage number followed by a terminated string of macro names.
    std::string lists =
        u32(SMFIM_CONNECT) + str("j") + u32(SMFIM_CONNECT) + str("{x}") + u32(SMFIM_EOM) + str("i");
    peer.run([&](scripted_peer &p) { negotiate_and_continue(p, 0, lists); });
    milters_ptr milters(milter_new(endpoint().c_str(), 5, 5, 5, "6", "tempfail",
                                   milter_macros_create("j", "", "", "", "", "", "", "")));
    // Names in braces yield X and others J, so the packet shows which connect list was used: the
    // replaced "j" would have brought a J.
    milter_macro_callback(
        milters.get(),
        [](const char *name, void *) -> const char * { return name[0] == '{' ? "X" : "J"; },
        nullptr);
    EXPECT_EQ(milter_conn_event(milters.get(), "client", "192.0.2.1", "25", AF_INET), nullptr);
    MILTER *m = milters->milter_list;
    ASSERT_NE(m->macros, nullptr);
    EXPECT_STREQ(m->macros->conn_macros, "{x}");
    EXPECT_STREQ(m->macros->eod_macros, "i");
    EXPECT_STREQ(m->macros->helo_macros, "");
    // The peer loops until QUIT or the end of the connection, so the disconnect must come before
    // the join, or the join would wait forever.
    milter_disc_event(milters.get());
    peer.join();
    ASSERT_GE(peer.received.size(), 2u);
    EXPECT_EQ(peer.received[1].cmd, SMFIC_MACRO);
    // The macro packet names the command it belongs to, then holds name and value, each
    // terminated.
    EXPECT_EQ(peer.received[1].data, std::string("C") + str("{x}") + str("X"));
}

// A position is an unsigned 32-bit number on the wire: read as a signed
// int it would turn negative and reach the editor's index panic.
TEST_F(milter8, header_positions_are_unsigned) {
    scripted_peer peer(dir.file("peer.sock"));
    peer.run([&](scripted_peer &p) {
        packet pk;
        if (!p.recv(pk))
            return;
        p.send(SMFIC_OPTNEG, u32(6) + u32(SMFIF_ALL_ACTIONS) + u32(0));
        while (p.recv(pk)) {
            if (pk.cmd == SMFIC_BODYEOB) {
                // Both edit requests precede the CONTINUE that completes the answer to the end of
                // the body.
                p.send(SMFIR_INSHEADER, u32(0xffffffff) + str("X-I") + str("v"));
                p.send(SMFIR_CHGHEADER, u32(0x80000000) + str("X-C") + str("v"));
                p.send(SMFIR_CONTINUE);
            } else if (pk.cmd == SMFIC_QUIT) {
                return;
            } else if (pk.cmd != SMFIC_MACRO) {
                p.send(SMFIR_CONTINUE);
            }
        }
    });
    // Static, so that the recorder can use it without a capture and still convert to a plain
    // function pointer; cleared in case the test runs repeatedly in one process.
    static std::vector<long> positions;
    positions.clear();
    milters_ptr milters(milter_new(endpoint().c_str(), 5, 5, 5, "6", "tempfail",
                                   milter_macros_alloc(MILTER_MACROS_ALLOC_EMPTY)));
    auto record = [](void *, long pos, const char *, const char *, const char *) -> const char * {
        positions.push_back(pos);
        return nullptr;
    };
    milter_edit_callback(milters.get(), nullptr, record, record, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
    ASSERT_EQ(milter_conn_event(milters.get(), "client", "192.0.2.1", "25", AF_INET), nullptr);
    const char *sender[] = {"<s@example.com>", nullptr};
    ASSERT_EQ(milter_mail_event(milters.get(), sender), nullptr);

    // One header, the separator and one body line.
    temp_dir content;
    vstream_ptr qfile(vstream_fopen(content.file("q").c_str(), O_RDWR | O_CREAT, 0600));
    // Each record is a type, a length byte and the data: "Received: by us" has 15 bytes, 0x0f.
    // "body" is a literal of its own because its b is a hex digit and would be drawn into the \x04
    // escape.
    const char records[] = "N\x0fReceived: by us"
                           "N\x0bSubject: hi"
                           "N\x00"
                           "N\x04"
                           "body"
                           "X\x00";
    // sizeof counts past the embedded zero bytes, where strlen() would stop; only the literal's
    // own terminator is left out.
    ASSERT_EQ(vstream_fwrite(qfile.get(), records, sizeof(records) - 1),
              static_cast<ssize_t>(sizeof(records) - 1));
    ASSERT_EQ(vstream_fflush(qfile.get()), 0);
    EXPECT_EQ(milter_message(milters.get(), qfile.get(), 0), nullptr) << last_logged();
    // The insert position arrives one higher, 0xffffffff + 1 = 0x100000000, while the change
    // position arrives as sent. Read as a signed int, the first would have been -1 and ended up as
    // 0.
    EXPECT_EQ(positions, (std::vector<long>{0x100000000L, 0x80000000L}));
    milter_disc_event(milters.get());
    peer.join();
}

} // namespace
