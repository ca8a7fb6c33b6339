"""Dovecot's authentication service as a real peer: `dovecot -F -c` on a
configuration of its own in a test tree, with no protocol listeners, a
passwd-file passdb and the client socket (mode 0666) at root/auth-client.

    auth = DovecotAuth(root, {"alice": "secret"}, mechanisms="plain cram-md5")
    auth.start()          # returns once the socket exists
    auth.socket_path
    auth.stop()           # the whole process group, and the socket
"""

import os
import signal
import subprocess

from mail_instance import wait_until

CONF = """\
base_dir = {root}/dovecot-run
state_dir = {root}/dovecot-state
log_path = {root}/dovecot.log
protocols =
listen = 127.0.0.1
ssl = no
auth_mechanisms = {mechanisms}
default_internal_user = dovecot
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = {root}/dovecot-users
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent
}}
service auth {{
  unix_listener {root}/auth-client {{
    mode = 0666
  }}
}}
"""


class DovecotAuth:

    def __init__(self, root, passwords, mechanisms="plain login cram-md5"):
        self.root = root
        self.socket_path = os.path.join(root, "auth-client")
        self.conf = os.path.join(root, "dovecot.conf")
        with open(os.path.join(root, "dovecot-users"), "w") as f:
            f.write("".join("%s:{PLAIN}%s\n" % item for item in passwords.items()))
        with open(self.conf, "w") as f:
            f.write(CONF.format(root=root, mechanisms=mechanisms))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["dovecot", "-F", "-c", self.conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: os.path.exists(self.socket_path), 20, "dovecot's auth socket")

    def stop(self):
        """Ends the dovecot started here with its auth process (its own
        process group) and removes the socket."""
        if self.proc is None:
            return
        group = self.proc.pid
        os.killpg(group, signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(group, signal.SIGKILL)
            self.proc.wait(5)

        def group_gone():
            try:
                os.killpg(group, 0)
                return False
            except ProcessLookupError:
                return True
        wait_until(group_gone, 10, "dovecot's processes to end")
        self.proc = None
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
