#!/usr/bin/env python3
"""Soak and fault run: drives the built program against the local substitute
server for a given time while injecting faults, then prints one table of
figures.

    scripts/soak.py BUILD_DIR [--minutes N] [--check] [--keep DIR]

Three parts run side by side, each against its own substitute server (which
keeps its state in a file and is killed and started again on the same port):

  tunnel   `tunnel connect --all` with two signed-in instances, a steady
           stream of real tool requests (read, grep, list, find, terminal) and
           a fault on each CLI-service call in turn.
  chat     one `chat` in tmux sending a message every second (short replies,
           approvals, charts) with faults on the assistant endpoint.
  tokens   a chat with its own tunnel and a separate `tunnel connect` on one
           instance whose CLI tokens live 330 s (so they are refreshed about
           every 30 s), with tool requests for both.

--check makes the exit status say whether the run was correct: no request
lost or answered twice, recovery after every fault, the next chat message
working, no call refused for an expired or rotated token. The figures are
printed either way and never judged.

Everything runs in a private home directory without a keychain; servers bind
127.0.0.1 only and stop by themselves; every wait is bounded.
"""

import argparse
import fcntl
import hashlib
import base64
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

CLI = "/api/cli/v1"
# What the chat appends to each message it sends: the time, for the assistant.
TIME_CONTEXT = re.compile(r"\n<context>.*</context>\Z", re.S)


def log(msg):
    sys.stderr.write(time.strftime("%H:%M:%S ") + msg + "\n")
    sys.stderr.flush()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- processes ---------------------------------------------------------------


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def anon_kb(pid):
    """Resident anonymous memory (the heap and stacks, without the program's
    own pages read in from its file)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def cpu_ns(pid):
    """CPU time of all the process's threads, in nanoseconds."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
    except OSError:
        return None
    return total


class DevServer:
    """One substitute server on a fixed port with a state file; can be
    killed and started again."""

    def __init__(self, binary, work, name, extra=()):
        self.binary = binary
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.state = os.path.join(work, f"{name}.state")
        self.errlog = open(os.path.join(work, f"{name}-server.log"), "ab")
        self.extra = list(extra)
        self.proc = None
        self.restarts = 0

    def start(self, exit_after):
        args = [self.binary, "--port", str(self.port), "--state", self.state, "--exit-after", str(int(exit_after))]
        args += self.extra
        deadline = time.monotonic() + 20
        while True:
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.errlog)
            line = self.proc.stdout.readline().decode().strip()
            if line.startswith("http"):
                return
            self.proc.wait(5)
            # The port may still be held by the killed server's connections.
            if time.monotonic() > deadline:
                raise RuntimeError(f"devserver did not start on port {self.port}")
            time.sleep(0.2)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)

    def restart(self, exit_after, down_seconds=2.0):
        self.kill()
        time.sleep(down_seconds)
        self.start(exit_after)
        self.restarts += 1

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()

    def call(self, method, path, body=None, timeout=10):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                text = r.read().decode()
                return json.loads(text) if text.strip() else {}
        except (urllib.error.URLError, OSError, ValueError):
            return None

    def control(self, method, path, body=None):
        """A control call that must get through (retried while the server restarts)."""
        for _ in range(100):
            out = self.call(method, path, body if body is not None else ({} if method == "POST" else None))
            if out is not None:
                return out
            time.sleep(0.2)
        raise RuntimeError(f"control call {method} {path} failed")

    def sign_in(self):
        """Tokens from the sign-in flow (PKCE), as `auth` would get them."""
        verifier = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        q = urllib.parse.urlencode(
            {"callback_port": 9, "state": "soak", "code_challenge": challenge, "code_challenge_method": "S256"}
        )

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *a, **k):
                return None

        opener = urllib.request.build_opener(NoRedirect)
        try:
            opener.open(f"{self.url}/a/tesmiro-assistant-app/cli/auth?{q}", timeout=10)
            raise RuntimeError("sign-in page did not redirect")
        except urllib.error.HTTPError as e:
            location = e.headers["Location"]
        code = urllib.parse.parse_qs(urllib.parse.urlparse(location).query)["code"][0]
        out = self.call("POST", f"{CLI}/auth/exchange", {"code": code, "code_verifier": verifier})
        return out["data"]


class Tmux:
    def __init__(self, work, name):
        self.sock = f"ta-soak-{os.getpid()}-{name}"
        self.name = name

    def run(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.sock] + list(args), capture_output=True, text=True, check=check)

    def start(self, command, env):
        envs = " ".join(f"{k}={shlex_quote(v)}" for k, v in env.items())
        self.run("-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", "-s", self.name,
                 f"env -i {envs} {command}")

    def pid(self):
        return int(self.run("display", "-p", "-t", self.name, "#{pane_pid}").stdout.strip())

    def capture(self):
        r = self.run("capture-pane", "-p", "-t", self.name, check=False)
        return r.stdout

    def type(self, text):
        self.run("send-keys", "-t", self.name, "-l", text)

    def key(self, *keys):
        self.run("send-keys", "-t", self.name, *keys)

    def kill(self):
        self.run("kill-server", check=False)


def program_pid(root, program):
    """The pane's process, or the program's process below it when a wrapper (a
    heap profiler) started it."""
    want = os.path.realpath(program)
    todo = [root]
    for _ in range(64):
        if not todo:
            break
        pid = todo.pop(0)
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == want:
                return pid
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                todo += [int(x) for x in f.read().split()]
        except OSError:
            continue
    return root


def shlex_quote(s):
    import shlex

    return shlex.quote(s)


def write_config(home, instances, projects, terminal=False):
    d = os.path.join(home, ".config", "tesmiro-assistant")
    os.makedirs(d, mode=0o700, exist_ok=True)
    lines = [f"current-instance: {next(iter(instances))}", "instances:"]
    for name, inst in instances.items():
        lines.append(f"    {name}:")
        for k, v in inst.items():
            lines.append(f"        {k}: {json.dumps(v)}")
    lines.append("projects:")
    for name, path in projects.items():
        lines += [f"    - name: {name}", f"      path: {json.dumps(path)}"]
    if terminal:
        lines += [
            "tunnel:",
            "    tools:",
            "        terminal:",
            "            enabled: true",
            "            allowed_commands: [\"echo\", \"ls\", \"wc\"]",
        ]
    path = os.path.join(d, "config.yaml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o600)
    return path


def signed_in(server, tokens):
    return {
        "url": server.url,
        "api_endpoint": server.url,
        "cli_token": tokens["token"],
        "cli_token_expires_at": tokens["expires_at"],
        "cli_refresh_token": tokens["refresh_token"],
        "cli_refresh_expires_at": tokens["refresh_expires_at"],
    }


def program_env(home):
    return {
        "HOME": home,
        "PATH": "/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "TERM": "xterm-256color",
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        # No keychain: the tokens stay in the configuration file.
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "XDG_RUNTIME_DIR": home,
    }


def make_fixture_tree(root):
    os.makedirs(os.path.join(root, "src", "net"), exist_ok=True)
    os.makedirs(os.path.join(root, "docs"), exist_ok=True)
    for i in range(12):
        with open(os.path.join(root, "src", f"file{i}.txt"), "w") as f:
            for j in range(40):
                f.write(f"line {j} of file {i}: {'needle' if j % 7 == 0 else 'hay'}\n")
    with open(os.path.join(root, "src", "net", "http.txt"), "w") as f:
        f.write("connect\nneedle in the net\n")
    with open(os.path.join(root, "docs", "README.md"), "w") as f:
        f.write("# Fixture\n\nA small tree for the soak run.\n")


def tool_request(i, project, terminal):
    kinds = [
        ("filesystem", "read_file", {"project": project, "path": f"src/file{i % 12}.txt"}),
        ("filesystem", "grep", {"regex": "needle", "project": project}),
        ("filesystem", "list_directory", {"project": project, "path": "src"}),
        ("filesystem", "find_path", {"glob": "**/*.txt", "project": project}),
        ("filesystem", "list_projects", {}),
    ]
    if terminal:
        kinds.append(("terminal", "execute", {"command": f"echo soak {i}", "project": project, "timeout_seconds": 10}))
    return kinds[i % len(kinds)]


class Figures:
    def __init__(self):
        self.rows = []  # (part, figure, value)
        self.failures = []

    def add(self, part, name, value):
        self.rows.append((part, name, value))

    def fail(self, what):
        self.failures.append(what)
        log("FAULT: " + what)


# --- tool request bookkeeping -------------------------------------------------


class Requests:
    """Queues tool requests on a server at a steady pace and keeps their ids."""

    def __init__(self, server, project, terminal, every):
        self.server = server
        self.project = project
        self.terminal = terminal
        self.every = every
        self.ids = []
        self.n = 0

    def queue_one(self):
        tool, action, inp = tool_request(self.n, self.project, self.terminal)
        self.n += 1
        out = self.server.call("POST", "/_dev/tool-requests", {"tool": tool, "action": action, "input": inp})
        if out and "id" in out:
            self.ids.append(out["id"])
            return out["id"]
        return None  # the server was down: never queued

    def outcomes(self, rid=None):
        """State and post counts of the queued requests (or of one), without their results."""
        q = "?brief=1" + ("&id=" + urllib.parse.quote(rid) if rid else "")
        out = self.server.call("GET", "/_dev/tool-requests" + q, timeout=30)
        if out is None:
            return None
        return {r["id"]: r for r in out}

    def settle(self, timeout):
        """Waits until every queued request is answered; returns the outcome map."""
        until = time.monotonic() + timeout
        o = None
        while time.monotonic() < until:
            o = self.outcomes()
            if o is not None and all(o.get(i, {}).get("state") == "done" for i in self.ids):
                return o
            time.sleep(1)
        return o or {}


# --- the parts ----------------------------------------------------------------


class TunnelPart(threading.Thread):
    FAULTS_QUICK = [
        ("poll", "http-500"), ("poll", "drop"), ("poll", "http-401"),
        ("claim", "http-409"), ("claim", "http-500"), ("claim", "drop"), ("claim", "http-401"),
        ("result", "http-500"), ("result", "drop"), ("result", "drop-after"), ("result", "http-401"),
        ("tools", "http-500"), ("tools", "drop"), ("tools", "http-401"),
        ("refresh", "http-500"), ("refresh", "drop"), ("refresh", "http-401"),
        ("server", "restart"),
    ]
    FAULTS_HANG = [("poll", "hang"), ("claim", "hang"), ("result", "hang"), ("tools", "hang"), ("refresh", "hang")]

    def __init__(self, kit):
        super().__init__(daemon=True)
        self.kit = kit
        self.fig = kit.fig
        self.server = DevServer(kit.devserver, kit.work, "tunnel", ["--token", "soak-fixed", "--token-ttl", "330"])
        self.home = os.path.join(kit.work, "tunnel-home")
        self.proj = os.path.join(kit.work, "tunnel-tree")
        self.faults = []  # (call, fault, recovered seconds or None)
        self.error = None

    def run(self):
        try:
            self.body()
        except Exception as e:  # reported as a failure of the run
            self.error = e
            traceback.print_exc()
            self.fig.fail(f"tunnel part stopped: {e!r}")

    def body(self):
        k = self.kit
        self.server.start(k.exit_after)
        make_fixture_tree(self.proj)
        write_config(
            self.home,
            {"alpha": signed_in(self.server, self.server.sign_in()), "beta": signed_in(self.server, self.server.sign_in())},
            {"soak": self.proj},
            terminal=True,
        )
        out = open(os.path.join(k.work, "tunnel-connect.log"), "wb")
        proc = subprocess.Popen([k.program, "tunnel", "connect", "--all", "--terminal"], env=program_env(self.home),
                                stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        k.children.append(proc)
        reqs = Requests(self.server, "soak", True, 2.0)
        start = time.monotonic()
        mem1 = None
        cycle = self.FAULTS_QUICK + self.FAULTS_HANG
        idx = 0
        next_req = time.monotonic()
        next_fault = start + 10
        fault_end = None
        current = None
        probe = None
        probe_deadline = None
        while time.monotonic() < k.end_work:
            now = time.monotonic()
            if now >= next_req:
                reqs.queue_one()
                next_req = now + 2.0
            if mem1 is None and now - start >= 60:
                mem1 = (rss_kb(proc.pid), fd_count(proc.pid))
            if current is None and probe is None and now >= next_fault:
                call, fault = cycle[idx % len(cycle)]
                idx += 1
                current = (call, fault, now)
                if call == "server":
                    self.server.restart(k.exit_after)
                    fault_end = now
                else:
                    if call == "tools":
                        self.server.control("DELETE", "/_dev/tools")  # the next poll asks for the catalogue
                    self.server.control("POST", f"/_dev/tunnel-fault?call={call}&fault={fault}")
                    # Tokens come due about every 30 s: a refresh fault stays long enough to meet one.
                    fault_end = now + (35 if call == "refresh" else 6)
            if current is not None and probe is None and now >= fault_end:
                call, fault, t0 = current
                if call != "server":
                    self.server.control("POST", f"/_dev/tunnel-fault?call={call}&fault=")
                probe = reqs.queue_one()
                probe_deadline = now + 120
                probe_t0 = now
            if probe is not None:
                o = reqs.outcomes(probe)
                if o and o.get(probe, {}).get("state") == "done":
                    self.faults.append((current[0], current[1], round(time.monotonic() - probe_t0, 1)))
                    current, probe = None, None
                    next_fault = time.monotonic() + 4
                elif time.monotonic() > probe_deadline:
                    self.faults.append((current[0], current[1], None))
                    self.fig.fail(f"tunnel: no recovery within 120 s after {current[0]} {current[1]}")
                    current, probe = None, None
                    next_fault = time.monotonic() + 4
            time.sleep(0.5)
        if current is not None and probe is None and current[0] != "server":
            self.server.control("POST", f"/_dev/tunnel-fault?call={current[0]}&fault=")
        # Every fault cleared: whatever was queued must now get its answer.
        outcomes = reqs.settle(180)
        lost = [i for i in reqs.ids if outcomes.get(i, {}).get("state") != "done"]
        twice = [i for i in reqs.ids if outcomes.get(i, {}).get("posts", 0) - outcomes.get(i, {}).get("lost_replies", 0) > 1]
        answered = len(reqs.ids) - len(lost)
        end_mem = (rss_kb(proc.pid), fd_count(proc.pid))
        idle = None
        if k.minutes >= 5:
            # Idle CPU: after the activity window (60 s) has passed.
            time.sleep(65)
            c0, t0 = cpu_ns(proc.pid), time.monotonic()
            time.sleep(60)
            c1, t1 = cpu_ns(proc.pid), time.monotonic()
            if c0 is not None and c1 is not None:
                idle = (c1 - c0) / 1e9 / (t1 - t0) * 100
        stats = self.server.call("GET", "/_dev/stats") or {}
        f = self.fig
        f.add("tunnel", "requests queued", len(reqs.ids))
        f.add("tunnel", "requests answered", answered)
        f.add("tunnel", "lost", len(lost))
        f.add("tunnel", "answered twice", len(twice))
        f.add("tunnel", "faults injected (recovered)", f"{len(self.faults)} ({sum(1 for x in self.faults if x[2] is not None)})")
        rec = [x[2] for x in self.faults if x[2] is not None]
        if rec:
            f.add("tunnel", "recovery: median / max s", f"{statistics.median(rec):.1f} / {max(rec):.1f}")
        f.add("tunnel", "server restarts", self.server.restarts)
        f.add("tunnel", "refreshes granted / refused", f"{stats.get('refreshes')} / {stats.get('refreshes_refused')}")
        if mem1:
            f.add("tunnel", "RSS KiB at 1 min / end", f"{mem1[0]} / {end_mem[0]}")
            f.add("tunnel", "open fds at 1 min / end", f"{mem1[1]} / {end_mem[1]}")
        else:
            f.add("tunnel", "RSS KiB / open fds at end", f"{end_mem[0]} / {end_mem[1]}")
        f.add("tunnel", "idle CPU %", f"{idle:.3f}" if idle is not None else "n/a (run under 5 min)")
        if lost:
            f.fail(f"tunnel: {len(lost)} requests lost: {lost[:5]}")
        if twice:
            f.fail(f"tunnel: {len(twice)} requests answered twice: {twice[:5]}")
        if proc.poll() is not None:
            f.fail(f"tunnel connect exited with {proc.returncode}")
        self.fault_log = self.faults


class ChatPart(threading.Thread):
    FAULTS = ["cut", "http-500", "hang", "restart"]

    def __init__(self, kit, name="chat", tokens=False):
        super().__init__(daemon=True)
        self.kit = kit
        self.fig = kit.fig
        self.name_ = name
        self.tokens = tokens
        extra = ["--chunk-delay", "40"]
        if tokens:
            extra += ["--token", "dev-fixed", "--token-ttl", "330"]
        self.server = DevServer(kit.devserver, kit.work, name, extra)
        self.home = os.path.join(kit.work, f"{name}-home")
        self.proj = os.path.join(kit.work, f"{name}-tree")
        self.tmux = Tmux(kit.work, name)
        self.sent = []  # (tag, kind, time)
        self.faults = []  # (fault, next message answered?)
        self.windows = []  # (start, first message after the fault sent): errors expected in between
        self.takers = set()  # tags of the messages the server says took a forced fault
        self.error = None

    def run(self):
        try:
            self.body()
        except Exception as e:
            self.error = e
            traceback.print_exc()
            self.fig.fail(f"{self.name_} part stopped: {e!r}")

    def answered_tags(self):
        """Tags of user messages followed by an assistant reply, and all tags seen."""
        out = self.server.call("GET", "/_dev/chats", timeout=30)
        if out is None:
            return None, None
        answered, seen = set(), set()
        for chat in out:
            msgs = chat.get("messages", [])
            for i, m in enumerate(msgs):
                if m.get("role") != "user":
                    continue
                text = "".join(p.get("text", "") for p in m.get("content", []))
                tags = re.findall(r"soak-[a-z]+-\d+x", text)
                seen.update(tags)
                if i + 1 < len(msgs) and msgs[i + 1].get("role") == "assistant":
                    answered.update(tags)
        return answered, seen

    def answered(self, tag):
        """Whether the user message with `tag` got an assistant reply (None: server unreachable)."""
        out = self.server.call("GET", "/_dev/chats?contains=" + urllib.parse.quote(tag), timeout=10)
        if out is None:
            return None
        for chat in out:
            msgs = chat.get("messages", [])
            for i, m in enumerate(msgs):
                if m.get("role") == "user" and tag in json.dumps(m) and i + 1 < len(msgs):
                    if msgs[i + 1].get("role") == "assistant":
                        return True
        return False

    def key_latency(self):
        """Milliseconds from typing three letters to their showing on the pane (median of 5)."""
        samples = []
        for n in range(5):
            mark = f"zq{n}x"
            t0 = time.monotonic()
            self.tmux.type(mark)
            until = t0 + 5
            while time.monotonic() < until:
                if mark in self.tmux.capture():
                    samples.append((time.monotonic() - t0) * 1000)
                    break
                time.sleep(0.002)
            for _ in mark:
                self.tmux.key("BSpace")
            time.sleep(0.3)
        return statistics.median(samples) if samples else None

    def body(self):
        k = self.kit
        self.server.start(k.exit_after)
        make_fixture_tree(self.proj)
        if self.tokens:
            inst = signed_in(self.server, self.server.sign_in())
        else:
            inst = {"url": self.server.url, "token": "soak-service-account"}
        write_config(self.home, {"soak": inst}, {"soak": self.proj})
        env = program_env(self.home)
        args = f"{k.chat_wrap}{shlex_quote(k.program)} chat --timeout 20"
        if self.tokens:
            args += " --filesystem"
        self.tmux.start(args, env)
        time.sleep(3)
        pid = program_pid(self.tmux.pid(), k.program)
        tunnel = None
        reqs = None
        if self.tokens:
            out = open(os.path.join(k.work, f"{self.name_}-tunnel.log"), "wb")
            tunnel = subprocess.Popen([k.program, "tunnel", "connect"], env=env, stdout=out, stderr=out,
                                      stdin=subprocess.DEVNULL)
            k.children.append(tunnel)
            reqs = Requests(self.server, "soak", False, 3.0)
        lat0 = self.key_latency()
        start = time.monotonic()
        period = 5.0 if self.tokens else 1.0
        next_msg = time.monotonic()
        next_req = time.monotonic()
        next_fault = start + 12
        pending_fault = None  # (fault, tag of the first message after it)
        mem1 = None
        mem15 = None
        n = 0
        samples_bad = 0
        samples = 0
        next_sample = time.monotonic()
        while time.monotonic() < k.end_work:
            now = time.monotonic()
            screen = self.tmux.capture()
            if "[y]" in screen:
                self.tmux.key("y")
            if now >= next_msg:
                n += 1
                tag = f"soak-{self.name_}-{n}x"
                kind = "chart" if n % 7 == 3 else "approval" if n % 7 == 5 else "tool" if self.tokens and n % 3 == 0 else "short"
                text = {"short": f"ping {tag}", "chart": f"chart please {tag}", "approval": f"approval needed {tag}",
                        "tool": f"use a tool {tag}"}[kind]
                self.tmux.type(text)
                self.tmux.key("Enter")
                self.sent.append((tag, kind, now))
                next_msg = now + period
            if reqs is not None and now >= next_req:
                reqs.queue_one()
                next_req = now + 3.0
            if mem1 is None and now - start >= 60:
                mem1 = (rss_kb(pid), fd_count(pid), self.text_bytes(), anon_kb(pid))
            if mem15 is None and k.minutes >= 30 and now - start >= 15 * 60:
                # By then the transcript's cache of rendered text is full.
                mem15 = (rss_kb(pid), self.text_bytes())
            if not self.tokens and pending_fault is None and now >= next_fault:
                fault = self.FAULTS[len(self.faults) % len(self.FAULTS)]
                if fault == "restart":
                    self.server.restart(k.exit_after)
                    settle = 3
                else:
                    self.server.control("POST", f"/_dev/a2a-fault?scenario={fault}&count=1")
                    # A hang lasts until the chat's 20 s timeout.
                    settle = 25 if fault == "hang" else 3
                # The fault takes the next exchange; a message sent once it is
                # over must work.
                pending_fault = {"fault": fault, "t0": now, "ready": time.monotonic() + settle, "probe": None}
            if pending_fault is not None:
                pf = pending_fault
                if pf["probe"] is None:
                    later = [t for t, _, at in self.sent if at >= pf["ready"]]
                    if later:
                        pf["probe"] = later[0]
                        pf["probe_at"] = time.monotonic()
                elif now >= pf.get("next_check", 0):
                    pf["next_check"] = now + 1
                    ok = self.answered(pf["probe"])
                    if ok or now - pf["probe_at"] > 90:
                        self.faults.append((pf["fault"], bool(ok)))
                        self.windows.append((self.fault_start(pf), pf["probe_at"]))
                        if not ok:
                            self.fig.fail(f"{self.name_}: no working message within 90 s after fault {pf['fault']}")
                        pending_fault = None
                        next_fault = time.monotonic() + 12
            if self.tokens and now >= next_sample:
                samples += 1
                samples_bad += 0 if self.stored_tokens_live() else 1
                next_sample = now + 10
            time.sleep(0.25 if not self.tokens else 0.5)
        if pending_fault is not None:  # the run ended while a fault was on
            self.windows.append((self.fault_start(pending_fault), time.monotonic()))
        # Let the last messages finish.
        time.sleep(25)
        answered, seen = self.answered_tags()
        answered = answered or set()
        seen = seen or set()
        end_mem = (rss_kb(pid), fd_count(pid), self.text_bytes(), anon_kb(pid))
        lat1 = self.key_latency()
        tags = [t for t, _, _ in self.sent]
        sent_at = {t: at for t, _, at in self.sent}
        in_window = lambda t: any(a <= sent_at[t] < b for a, b in self.windows)
        # Messages typed while a reply streams wait in the chat's queue, which
        # a failed exchange empties without sending; those sent while a fault
        # was on are counted apart, the others are lost.
        unsent = [t for t in tags if t not in seen]
        dropped = [t for t in unsent if in_window(t)]
        lost = [t for t in unsent if not in_window(t)]
        errored = [t for t in tags if t in seen and t not in answered]
        f = self.fig
        part = self.name_
        f.add(part, "messages sent", len(tags))
        f.add(part, "exchanges completed", len([t for t in tags if t in answered]))
        f.add(part, "ended with an error shown", len(errored))
        f.add(part, "queued, dropped by a failed exchange", len(dropped))
        f.add(part, "lost (never reached the server)", len(lost))
        if not self.tokens:
            f.add(part, "faults injected (next message worked)",
                  f"{len(self.faults)} ({sum(1 for x in self.faults if x[1])})")
        if mem1:
            f.add(part, "RSS KiB at 1 min / end", f"{mem1[0]} / {end_mem[0]}")
            f.add(part, "open fds at 1 min / end", f"{mem1[1]} / {end_mem[1]}")
            # The goal: what the chat's memory grew by beyond the text of the
            # messages it added, both measured from minute 1.
            grown = end_mem[0] - mem1[0]
            f.add(part, "RSS growth since 1 min, KiB", grown)
            if mem1[2] is not None and end_mem[2] is not None:
                text = (end_mem[2] - mem1[2]) / 1024
                f.add(part, "message text added since 1 min, KiB", f"{text:.0f}")
                f.add(part, "growth beyond the text, KiB (goal <= 2048)", f"{grown - text:.0f}")
            else:
                f.add(part, "message text added since 1 min, KiB", "n/a (server unreachable)")
            if mem15 is not None and mem15[1] is not None and end_mem[2] is not None:
                text = (end_mem[2] - mem15[1]) / 1024
                f.add(part, "RSS growth / text added since 15 min, KiB", f"{end_mem[0] - mem15[0]} / {text:.0f}")
            if mem1[3] is not None and end_mem[3] is not None:
                f.add(part, "anonymous RSS KiB at 1 min / end", f"{mem1[3]} / {end_mem[3]}")
        else:
            f.add(part, "RSS KiB / open fds at end", f"{end_mem[0]} / {end_mem[1]}")
        f.add(part, "key to screen ms at start / end",
              f"{lat0:.0f} / {lat1:.0f}" if lat0 is not None and lat1 is not None else "n/a")
        if self.tokens:
            stats = self.server.call("GET", "/_dev/stats") or {}
            refused = sum((stats.get("unauthorized") or {}).values())
            f.add(part, "calls refused for an expired or rotated token", refused)
            f.add(part, "refreshes granted / refused", f"{stats.get('refreshes')} / {stats.get('refreshes_refused')}")
            f.add(part, "stored tokens live (samples)", f"{samples - samples_bad} of {samples}")
            outcomes = reqs.settle(120)
            rlost = [i for i in reqs.ids if outcomes.get(i, {}).get("state") != "done"]
            f.add(part, "tool requests answered / queued", f"{len(reqs.ids) - len(rlost)} / {len(reqs.ids)}")
            if refused:
                f.fail(f"{part}: {refused} calls refused for their token: {stats.get('unauthorized')}")
            if stats.get("refreshes_refused"):
                f.fail(f"{part}: {stats.get('refreshes_refused')} refreshes refused")
            if samples_bad:
                f.fail(f"{part}: stored tokens were dead in {samples_bad} samples")
            if rlost:
                f.fail(f"{part}: {len(rlost)} tool requests lost")
            if tunnel.poll() is not None:
                f.fail(f"{part}: tunnel connect exited with {tunnel.returncode}")
        if lost:
            f.fail(f"{part}: {len(lost)} messages never reached the server: {lost[:5]}")
        unexplained = [t for t in errored if not in_window(t)]
        # The last messages may still be streaming when the run ends.
        unexplained = [t for t in unexplained if sent_at[t] < k.end_work - 5]
        if unexplained:
            f.fail(f"{part}: {len(unexplained)} exchanges failed without an injected fault: {unexplained[:5]}")
        alive = os.path.exists(f"/proc/{pid}")
        if not alive:
            f.fail(f"{part}: the chat process ended")
        elif k.chat_wrap:
            # A wrapper (a heap profiler) wants the program to end by itself.
            self.tmux.key("C-d")
            until = time.monotonic() + 60
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < until:
                time.sleep(0.5)

    def fault_start(self, pf):
        """When the exchanges a fault may fail began: a message typed before
        the fault was set can still take it (sent late, or queued behind a
        streaming reply), so the server's word on which message took a forced
        scenario counts; a restart fails the exchange it cuts, which began at
        most a short reply earlier."""
        if pf["fault"] == "restart":
            return pf["t0"] - 5
        start = pf["t0"]
        stats = self.server.call("GET", "/_dev/stats") or {}
        sent_at = {t: at for t, _, at in self.sent}
        for taken in stats.get("a2a_faults_taken", []):
            for tag in re.findall(r"soak-[a-z]+-\d+x", taken.get("text", "")):
                if tag in sent_at and tag not in self.takers:
                    self.takers.add(tag)
                    start = min(start, sent_at[tag])
        return start

    def text_bytes(self):
        """Bytes of the user and assistant text the chat holds: the chat part's
        server sees only this chat's conversations. The server may be down for
        a restart fault: asked again, a few times."""
        out = None
        for _ in range(10):
            out = self.server.call("GET", "/_dev/chats", timeout=30)
            if out is not None:
                break
            time.sleep(1)
        if out is None:
            return None
        total = 0
        for c in out:
            for m in c.get("messages", []):
                if m.get("role") not in ("user", "assistant"):
                    continue
                for p in m.get("content", []):
                    text = p.get("text", "")
                    if m.get("role") == "user":
                        # The time context sent after the message is not part of
                        # the chat's transcript.
                        text = TIME_CONTEXT.sub("", text)
                    total += len(text.encode())
        return total

    def stored_tokens_live(self):
        """Whether the stored refresh token is one the server still takes.

        The lock is held until the server has answered: released earlier, a
        renewal could spend the token between reading and asking."""
        cfg_dir = os.path.join(self.home, ".config", "tesmiro-assistant")
        with open(os.path.join(cfg_dir, "refresh.lock"), "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(os.path.join(cfg_dir, "config.yaml")) as f:
                text = f.read()
            token = None
            for line in text.splitlines():
                line = line.strip()
                if line.startswith("cli_refresh_token:"):
                    token = line.split(":", 1)[1].strip().strip('"')
            if not token:
                return False
            out = self.server.call("GET", "/_dev/stats?refresh_token=" + urllib.parse.quote(token))
            return bool(out and out.get("refresh_token_valid"))


class Kit:
    def __init__(self, build, minutes, work):
        self.minutes = minutes
        self.work = work
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        # Copies: a rebuild during the run must not change what runs.
        self.program = shutil.copy(os.path.join(build, "tesmiro-assistant"), bindir)
        self.devserver = shutil.copy(os.path.join(build, "tesmiro-devserver"), bindir)
        self.fig = Figures()
        self.children = []
        self.start = time.monotonic()
        self.end_work = self.start + minutes * 60
        # Servers stop by themselves well after the run's last wait.
        self.exit_after = minutes * 60 + 900
        self.chat_wrap = ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", "10")))
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--keep", help="keep the work directory (logs, state files) here")
    ap.add_argument("--parts", default="tunnel,chat,tokens")
    ap.add_argument("--chat-wrap", default="", help="command put before the chat's, e.g. 'heaptrack -o FILE'")
    a = ap.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix="ta-soak.")
    os.makedirs(work, exist_ok=True)
    kit = Kit(a.build, a.minutes, work)
    if a.chat_wrap:
        kit.chat_wrap = a.chat_wrap + " "
    parts = []
    wanted = a.parts.split(",")
    if "tunnel" in wanted:
        parts.append(TunnelPart(kit))
    if "chat" in wanted:
        parts.append(ChatPart(kit, "chat"))
    if "tokens" in wanted:
        parts.append(ChatPart(kit, "tokens", tokens=True))
    log(f"soak run of {a.minutes:g} min in {work}")
    try:
        for p in parts:
            p.start()
        for p in parts:
            p.join(a.minutes * 60 + 900)
            if p.is_alive():
                kit.fig.fail(f"{type(p).__name__} did not finish")
    finally:
        for p in parts:
            if isinstance(p, ChatPart):
                p.tmux.kill()
            p.server.stop()
        for c in kit.children:
            if c.poll() is None:
                c.terminate()
                try:
                    c.wait(10)
                except subprocess.TimeoutExpired:
                    c.kill()
    # The table.
    width = max((len(r[1]) for r in kit.fig.rows), default=10)
    print(f"\nSoak run: {a.minutes:g} minutes")
    print(f"{'part':<8} {'figure':<{width}} value")
    for part, name, value in kit.fig.rows:
        print(f"{part:<8} {name:<{width}} {value}")
    for p in parts:
        if isinstance(p, TunnelPart):
            print("\ntunnel faults (call fault: seconds to the next answered request):")
            print("  " + ", ".join(f"{c} {f}: {r if r is not None else 'NONE'}" for c, f, r in p.faults))
        elif not p.tokens:
            print(f"\nchat faults (fault: next message answered): " +
                  ", ".join(f"{f}: {'yes' if ok else 'NO'}" for f, ok in p.faults))
    if kit.fig.failures:
        print("\nFaults found:")
        for x in kit.fig.failures:
            print("  " + x)
    else:
        print("\nNo fault found.")
    if not a.keep and not kit.fig.failures:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"work directory: {work}")
    return 1 if a.check and kit.fig.failures else 0


if __name__ == "__main__":
    sys.exit(main())
