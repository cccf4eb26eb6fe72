#!/usr/bin/env python3
# Runs age with a terminal of its own and answers its passphrase prompts, so that the peer
# pipeline pays the same scrypt as ours: age -p reads the passphrase only from a terminal.
#   usage: age_tty.py PASSPHRASE age [args...]   (stdin and stdout are passed through)
import fcntl, os, subprocess, sys, termios
pw, cmd = sys.argv[1], sys.argv[2:]
master, slave = os.openpty()
def ctty():
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
p = subprocess.Popen(cmd, preexec_fn=ctty, stderr=slave, close_fds=True, pass_fds=(slave,))
os.close(slave)
seen = b""
while True:
    try:
        data = os.read(master, 4096)
    except OSError:
        break
    if not data:
        break
    seen += data
    while b"assphrase" in seen:
        cut = seen.index(b"assphrase") + len(b"assphrase")
        seen = seen[cut:]
        os.write(master, pw.encode() + b"\n")
sys.exit(p.wait())
