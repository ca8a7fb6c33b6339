// Fuzzes the screening server's SMTP dialogue: arbitrary client bytes over
// a socket pair, the three dialogue tests on, until the session ends. The
// dialogue must end by itself (hang-up, limit or QUIT) and never crash;
// the server skeleton's part is played here (the session's end, the
// descriptor passing, the stream's disconnect).
#include "events.h"
#include "fd_mode.h"
#include "fuzz_support.h"
#include "mail_params.h"
#include "screend.h"

#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

int gvs_cmd_time_stress = 10;
int gvs_cmd_time_normal = 300;

namespace {

bool session_over;

char *text(const char *value) {
    return const_cast<char *>(value);
}

void configure() {
    var_myhostname = text("mx.example.test");
    var_ingressd_banner = text("mx.example.test ESMTP");
    var_line_limit = 512;
    var_message_limit = 10240000;
    var_gvs_cmd_count = 20;
    var_gvs_forbid_cmds = text("CONNECT GET POST");
    var_gvs_ehlo_dis_words = text("");
    var_gvs_ehlo_dis_maps = text("");
    var_gvs_cmd_filter = text("");
    var_gvs_rej_footer = text("");
    var_gvs_tls_level = text("");
    var_gvs_pipel_action = text("enforce");
    var_gvs_nsmtp_action = text("ignore");
    var_gvs_barlf_action = text("ignore");
    var_gvs_use_tls = 1;
    var_gvs_helo_required = 1;
    var_cryptrelay_service = text("cryptrelay");
    var_gvs_pre_queue_limit = 100;
    var_gvs_greet_ttl = var_gvs_dnsbl_ttl = 3600;
    var_gvs_pipel_ttl = var_gvs_nsmtp_ttl = var_gvs_barlf_ttl = 86400;
    gvs_init_state_tables();
    gvs_ingressd_pre_jail_init();
    gvs_ingressd_init();
}

} // namespace

// The skeleton's side.
void gvs_conclude(GVS_STATE *state) {
    session_over = true;
    gvs_free_session_state(state);
}

int gvs_pass_fd(int, int) {
    return -1;
}

void event_server_disconnect(VSTREAM *stream) {
    event_disable_readwrite(vstream_fileno(stream));
    (void)vstream_fclose(stream);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (configure(), true);
    (void)ready;
    constexpr size_t max_input = 8192; // fits the socket buffer
    if (size > max_input)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0)
        abort();
    if (size > 0 && write(pair[1], data, size) != static_cast<ssize_t>(size))
        abort();
    (void)shutdown(pair[1], SHUT_WR);
    (void)non_blocking(pair[0], NON_BLOCKING);
    GVS_STATE *state = gvs_new_session_state(vstream_fdopen(pair[0], O_RDWR), "192.0.2.1", "25");
    state->flags = GVS_FLAG_NEW;
    session_over = false;
    gvs_ingressd_tests(state);
    // Every input ends in a hang-up at the latest; each turn of the loop
    // takes at least one read or one timer.
    for (size_t turns = 0; !session_over; turns++) {
        if (turns > size + 64)
            abort();
        event_loop(1);
    }
    (void)close(pair[1]);
    return 0;
}
