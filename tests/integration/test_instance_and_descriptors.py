"""The process around the agent: its single-instance lock without XDG_RUNTIME_DIR, and the
descriptors it opens (every one close-on-exec, so that a program it starts inherits none)."""

import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest
import zipfile

from harness import STARTED, Agent, ClosedPort, UpdateSim, cryptoservice_settings, make_tls_files, write_ini

BIN = os.environ.get("QUILLOR_BIN")


class InstanceLock(unittest.TestCase):
    def test_without_runtime_folder_the_lock_is_private(self):
        root = tempfile.mkdtemp(prefix="quillor-lock-")
        shared = os.path.join(root, "tmp")
        home = os.path.join(root, "home")
        os.makedirs(shared)
        os.makedirs(home)
        os.chmod(shared, 0o1777)  # as /tmp is: anybody may create names in it
        agents = []
        try:
            # Another local user took the name in the shared folder first and holds the lock.
            with open(os.path.join(shared, "QuillorZarvel-%d.lock" % os.getuid()), "w") as squatter:
                os.chmod(squatter.name, 0o666)
                fcntl.flock(squatter, fcntl.LOCK_EX | fcntl.LOCK_NB)
                env = {"TMPDIR": shared, "HOME": home, "XDG_STATE_HOME": os.path.join(home, "state")}
                for _ in range(2):
                    agent = Agent(env=env, start=False)
                    agent.env.pop("XDG_RUNTIME_DIR")
                    agents.append(agent)
                agents[0].start()
                self.assertEqual(agents[0].post("/nowhere").status, 404)
                folder = os.path.join(home, "state", "Zarvel", "Quillor")
                self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
                # The lock still keeps a second agent of the same user from starting.
                agents[1].start(wait=False)
                self.assertEqual(agents[1].wait(timeout=30), 0)
                self.assertFalse(any(STARTED in line for line in agents[1].lines), agents[1].lines)
        finally:
            for agent in agents:
                agent.cleanup()
            shutil.rmtree(root, ignore_errors=True)


def ptrace_works():
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True).returncode == 0


# System calls that make descriptors, and what makes each one close-on-exec.
CLOSE_ON_EXEC = {
    "open": "O_CLOEXEC", "openat": "O_CLOEXEC", "openat2": "O_CLOEXEC", "creat": None,
    "socket": "SOCK_CLOEXEC", "socketpair": "SOCK_CLOEXEC", "accept": None, "accept4": "SOCK_CLOEXEC",
    "pipe": None, "pipe2": "O_CLOEXEC", "dup": None, "dup2": None, "dup3": "O_CLOEXEC",
    "eventfd": None, "eventfd2": "EFD_CLOEXEC", "epoll_create": None, "epoll_create1": "EPOLL_CLOEXEC",
    "timerfd_create": "TFD_CLOEXEC", "signalfd": None, "signalfd4": "SFD_CLOEXEC", "inotify_init": None,
    "inotify_init1": "IN_CLOEXEC", "memfd_create": "MFD_CLOEXEC",
}
CALL = re.compile(r"^(\w+)\((.*)\) = (\d+)")
# What the system libraries open for themselves, briefly and beyond the agent's control: OpenSSL's
# configuration and certificate store, glibc's character set module cache, and the socket pair
# with which libcurl (7.88) wakes its transfer loop (no option makes it close-on-exec). The agent's
# own program starts close every such descriptor in the child anyway.
# System files that libraries read and close at once. The machine id is read by libdbus when Qt's
# tray looks for a session bus and finds none (as on a machine without a desktop session); when
# that happens depends on timing, so the trace sees it in some runs only.
SYSTEM_FILES = ("/etc/ssl/", "/usr/lib/ssl/", "/usr/share/ca-certificates/", "/gconv/",
                "/var/lib/dbus/machine-id", "/etc/machine-id")
LIBRARY_CALLS = ("socketpair(AF_UNIX, SOCK_STREAM, 0, ",)


def descriptor_faults(trace_prefix, own_programs, listener_ports):
    """Every descriptor the agent's own threads made without close-on-exec, from strace -ff files.
    Threads of started programs (their files show an execve of another program) are left out, and
    so are the listener's sockets (bound to one of its ports) and what is accepted on them: those
    are the listener's own business."""
    faults = []
    examined = []
    for path in sorted(glob.glob(trace_prefix + ".*")):
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        programs = [m.group(1) for m in (re.match(r'^execve\("([^"]*)"', l) for l in lines) if m]
        if any(os.path.basename(p) not in own_programs for p in programs):
            continue
        found = []
        sockets = {}  # descriptor -> index of its socket() call in found, or None when it was fine
        listeners = set()
        for line in lines:
            if line.startswith("bind("):
                fd = int(line[5:line.index(",")])
                port = re.search(r"sin6?_port=htons\((\d+)\)", line)
                if port and int(port.group(1)) in listener_ports:
                    listeners.add(fd)
                    if sockets.get(fd) is not None:
                        found[sockets[fd]] = None
                continue
            if line.startswith("fcntl(") and ", F_DUPFD," in line:
                found.append(line)
                continue
            m = CALL.match(line)
            if not m or m.group(1) not in CLOSE_ON_EXEC:
                continue
            name, args, result = m.group(1), m.group(2), int(m.group(3))
            if name in ("accept", "accept4") and int(args.split(",")[0]) in listeners:
                continue
            path = re.search(r'"([^"]*)"', args)
            if name in ("open", "openat", "openat2") and path and any(p in path.group(1) for p in SYSTEM_FILES):
                continue
            if line.startswith(LIBRARY_CALLS):
                continue
            flag = CLOSE_ON_EXEC[name]
            fine = flag is not None and flag in args
            examined.append(line)
            if name == "socket":
                sockets[result] = None if fine else len(found)
            if not fine:
                found.append(line)
        faults += [line for line in found if line is not None]
    return faults, examined


@unittest.skipUnless(BIN and ptrace_works(), "needs the agent and a working strace")
class Descriptors(unittest.TestCase):
    def test_every_descriptor_the_agent_opens_is_close_on_exec(self):
        root = tempfile.mkdtemp(prefix="quillor-fds-")
        sim = UpdateSim({})
        card_reader = ClosedPort()
        crypto_service = ClosedPort()
        agent = None
        try:
            # A new security package, so that the daily check writes files and the listener
            # reloads them.
            fresh = os.path.join(root, "fresh")
            make_tls_files(fresh)
            package = os.path.join(root, "package.zip")
            with zipfile.ZipFile(package, "w") as z:
                for name in ("hostcert.cer", "hostcertinter.cer", "hostkey.pem"):
                    z.write(os.path.join(fresh, name), name)
            sim.configure({"pathloader": {"menu": "Zarvel", "paths": "http://base\t" + sim.base},
                           "update": {"GetLastSSLPackage": {"package_file": package}}})
            env = {"XDG_CONFIG_HOME": os.path.join(root, "config"), "HOME": os.path.join(root, "home"),
                   "no_proxy": "127.0.0.1", "http_proxy": "", "HTTP_PROXY": ""}
            agent = Agent(binary=BIN, env=env, start=False, debug=True, ini={
                "OPTIONS": {"checkupdate": "1"},
                "SimpleSignVerify": cryptoservice_settings(
                    crypto_service.port, IdCardReaderURL="http://127.0.0.1:%d/sign_kta_cms" % card_reader.port)})
            write_ini(os.path.join(agent.exe_dir, "quillor.ini"),
                      {"PathLoader": {"PathLoaderURLType": "2", "PathLoaderURL": sim.base + "/scripts/PathLoaderSrv.dll"}})
            trace = os.path.join(root, "trace")
            plain_command = agent.command
            agent.command = lambda: ["strace", "-ff", "-qq", "-o", trace, "-e", "status=successful",
                                     "-e", "trace=" + ",".join(sorted(CLOSE_ON_EXEC) + ["bind", "fcntl", "execve"]),
                                     *plain_command()]
            agent.start(timeout=60)
            # The daily checks (address and update services, the package written and loaded), the
            # key containers, the personal store and CryptoService, then the card reader and an
            # error line in the daily file.
            self.assertEqual(agent.post("/GETCERTS").status, 500)
            agent.wait_for_log("обновлен пакет безопасности")
            self.assertEqual(agent.post("/SIGNSTRINGIDCARD", b"STRING=x").status, 500)
            # Stop the agent itself (strace ends with it).
            children = subprocess.run(["pgrep", "-P", str(agent.proc.pid)], capture_output=True,
                                      text=True).stdout.split()
            for pid in children:
                os.kill(int(pid), signal.SIGTERM)
            agent.proc.wait(timeout=60)
            faults, examined = descriptor_faults(trace, {"quillor", "quillor-headless"},
                                                 {agent.http_port, agent.https_port})
            self.assertEqual(faults, [], "\n".join(faults))
            # The trace did see the agent at work: the settings, the package written (under the
            # private files' temporary name), connections to the services.
            for seen in ('"quillor.ini"', "/.~quillor-", "socket(AF_INET, SOCK_STREAM|SOCK_CLOEXEC"):
                self.assertTrue(any(seen in line for line in examined), seen)
        finally:
            if agent:
                agent.cleanup()
            sim.close()
            card_reader.close()
            crypto_service.close()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
