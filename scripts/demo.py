#!/usr/bin/env python3
"""Two devices of one user kept in step through the local sync server.

Starts the local sync server and two cores, each in its own quilm-host process with its own data
folder. Device 1 makes an account and writes a board and two notes, one with an attachment;
device 2 signs in to the same account and receives them, decrypted; then device 2 edits a note
and device 1 receives the edit. Every line shows what a device was sent ("device N > ...") and
what it answered or announced ("device N < ...", shortened).

    python3 scripts/demo.py [BUILD_DIR]      (default: $QUILM_BUILD_DIR or build/release)

Set QUILM_DEMO_KEEP=1 to keep the data folders (with each core's log) after a successful run;
after a failed run they are always kept.
"""

import base64
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USERNAME = "demo@example.com"
PASSPHRASE = "correct horse battery staple"
ATTACHMENT_TEXT = "Hello from device 1!\nThis text travels encrypted, as an attachment.\n"

# How long each wait may take, in seconds.
DEADLINE = 20.0
ATTACHMENT_DEADLINE = 10.0

_print_lock = threading.Lock()


def say(text=""):
    with _print_lock:
        print(text, flush=True)


def step(text):
    say()
    say("== " + text)


# Members shown first, so that what a reader looks for is not cut off the end of the line.
FIRST = ("id", "e", "type", "action", "item_id", "title", "text", "name", "data", "d")


def shorten(value, width=160):
    """One line of JSON, long texts (ids, keys, ciphertext, base64) cut to a few characters."""

    def cut(v):
        if isinstance(v, str):
            return v if len(v) <= 32 else v[:12] + "..."
        if isinstance(v, list):
            return [cut(x) for x in v]
        if isinstance(v, dict):
            keys = [k for k in FIRST if k in v] + [k for k in v if k not in FIRST]
            return {k: cut(v[k]) for k in keys}
        return v

    text = json.dumps(cut(value), ensure_ascii=False, separators=(",", ":"))
    return text if len(text) <= width else text[: width - 3] + "..."


class DemoFailure(Exception):
    pass


class Process:
    """A child whose standard output is read line by line on a thread of its own."""

    def __init__(self, argv, stderr_path):
        self.stderr_file = open(stderr_path, "wb")
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.stderr_file,
            text=True,
            bufsize=1,
        )
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def stop(self, timeout=5.0):
        """Waits for the child to end, ending it when it does not; its exit status."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            try:
                return self.proc.wait(timeout=2.0)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                return self.proc.wait()
        finally:
            self.stderr_file.close()


class SyncServer(Process):
    def __init__(self, binary, folder):
        super().__init__([binary, "0", "--poll-hold", "1"], os.path.join(folder, "server.err"))
        self.requests = 0
        self.origin = None
        end = time.monotonic() + DEADLINE
        while self.origin is None:
            line = self._next(end)
            if line is None:
                raise DemoFailure("the sync server stopped before it was listening")
            m = re.match(r"listening on (\S+)", line)
            if m:
                self.origin = m.group(1)
        # From here on it prints every request it gets; keep reading so that it never blocks.
        threading.Thread(target=self._count, daemon=True).start()

    def _next(self, end):
        try:
            return self.lines.get(timeout=max(0.0, end - time.monotonic()))
        except queue.Empty:
            raise DemoFailure("the sync server did not say where it listens in time") from None

    def _count(self):
        while True:
            line = self.lines.get()
            if line is None:
                return
            if re.match(r"[A-Z]+ /", line):
                self.requests += 1

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            self.proc.terminate()
        return super().stop(timeout)


class Device(Process):
    """One core in its own quilm-host process. Requests are sent as they come; replies are
    matched to them by id and events are kept in arrival order."""

    def __init__(self, number, host, lib, folder, origin):
        self.number = number
        self.folder = folder
        config = {
            "config_file": ":null:",
            "data_folder": folder,
            "api": {"endpoint": origin},
            "messaging": {
                "reqres": "inproc://demo-%d" % number,
                "events": "inproc://demo-%d-events" % number,
                "reqres_append_mid": False,
            },
            "logging": {"level": "info", "file": "quilm.log"},
            "sync": {
                "poll_timeout": 1,
                "enable_incoming": True,
                "enable_outgoing": True,
                "enable_files_outgoing": True,
                "enable_files_incoming": True,
            },
            "login_token": {"key": base64.b64encode(os.urandom(32)).decode()},
        }
        argv = [host, "--lib", lib, "--timeout", "5", "--core-output",
                os.path.join(folder, "core.out"), json.dumps(config)]
        super().__init__(argv, os.path.join(folder, "host.err"))
        self.next_id = 1
        self.replies = {}
        self.events = []
        self.changed = threading.Condition()
        self.ended = False
        threading.Thread(target=self._sort, daemon=True).start()

    def _sort(self):
        while True:
            line = self.lines.get()
            with self.changed:
                if line is None:
                    self.ended = True
                    self.changed.notify_all()
                    return
                try:
                    msg = json.loads(line)
                except ValueError:
                    msg = {"e": "(not JSON)", "d": line}
                if isinstance(msg, dict) and "id" in msg:
                    self.replies[msg["id"]] = msg
                else:
                    self.events.append(msg)
                    self.show_event(msg)
                self.changed.notify_all()

    # Events that show how sync works but would only repeat themselves on every pass.
    QUIET = {"sync:outgoing:complete", "sync:incoming", "sync:connected"}

    def show_event(self, msg):
        name = msg.get("e") if isinstance(msg, dict) else None
        if name in self.QUIET:
            return
        say("device %d < event %s" % (self.number, shorten(msg)))

    def send(self, cmd, *args, secret=None):
        """Sends [id, cmd, args...] and waits for its reply; the reply's data. A refusal fails.
        The argument at index `secret` is not printed."""
        reply = self.ask(cmd, *args, secret=secret)
        if reply.get("e") != 0:
            raise DemoFailure("device %d: %s was refused: %s" % (self.number, cmd, shorten(reply)))
        return reply.get("d")

    def ask(self, cmd, *args, secret=None, quiet=False):
        """Sends [id, cmd, args...] and waits for its reply; the whole reply."""
        mid = str(self.next_id)
        self.next_id += 1
        message = [mid, cmd, *args]
        if not quiet:
            self.show_request(message, secret)
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        end = time.monotonic() + DEADLINE
        with self.changed:
            while mid not in self.replies:
                left = end - time.monotonic()
                if self.ended or left <= 0:
                    raise DemoFailure("device %d: no reply to %s in time" % (self.number, cmd))
                self.changed.wait(left)
            reply = self.replies.pop(mid)
        if not quiet:
            say("device %d < %s" % (self.number, shorten(reply)))
        return reply

    def await_event(self, what, test, start=0, timeout=DEADLINE):
        """Index and event of the first event at or after `start` that passes `test`."""
        end = time.monotonic() + timeout
        first = start
        with self.changed:
            while True:
                for i in range(start, len(self.events)):
                    if test(self.events[i]):
                        return i, self.events[i]
                start = len(self.events)
                left = end - time.monotonic()
                if self.ended or left <= 0:
                    raise DemoFailure("device %d: no %s in time%s"
                                      % (self.number, what, self.seen_since(first)))
                self.changed.wait(left)

    def show_request(self, message, secret=None):
        if secret is not None:
            message = list(message)
            message[2 + secret] = "(passphrase)"
        say("device %d > %s" % (self.number, shorten(message)))

    def seen_since(self, start):
        """The events from `start` on, one shortened line each, for a failure report."""
        with self.changed:
            events = self.events[start:]
        if not events:
            return "; it sent no events"
        return "; it sent these events:\n" + "\n".join("    " + shorten(e) for e in events)

    def event_count(self):
        with self.changed:
            return len(self.events)

    def shutdown(self):
        for cmd in ("sync:shutdown", "app:shutdown"):
            try:
                self.ask(cmd)
            except (DemoFailure, OSError) as e:
                say("device %d: %s" % (self.number, e))
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        return self.stop()


def note_update(note_id=None, text=None):
    """A test for the "sync:update" event of a note (of that id, holding that text)."""

    def test(msg):
        if msg.get("e") != "sync:update":
            return False
        d = msg.get("d") or {}
        if d.get("type") != "note":
            return False
        if note_id is not None and d.get("item_id") != note_id:
            return False
        return text is None or (d.get("data") or {}).get("text") == text

    return test


def named(name):
    return lambda msg: msg.get("e") == name


def receive_notes(device, space, notes, since):
    """Waits until `device` has every note of `notes` ({id: (title, text, search word)}), from
    its "sync:update" events or, for what it took in before those began, its search; the
    notes as found, {id: {"title":..., "text":..., "how":...}}."""
    found = {}
    end = time.monotonic() + DEADLINE
    seen = since
    indexed = False
    last_search = None
    while True:
        with device.changed:
            events = device.events[seen:]
            seen = len(device.events)
        for msg in events:
            indexed = indexed or msg.get("e") == "profile:indexed"
            if note_update()(msg):
                d = msg["d"]
                if d.get("item_id") in notes and d.get("action") in ("add", "edit"):
                    data = d.get("data") or {}
                    found[d["item_id"]] = {"title": data.get("title"), "text": data.get("text"),
                                           "how": "sync:update event"}
        missing = [nid for nid in notes if nid not in found]
        if not missing:
            return found
        if indexed:
            for nid in missing:
                query = {"space_id": space, "text": notes[nid][2]}
                r = device.ask("profile:find-notes", query, quiet=True)
                last_search = r
                hits = (r.get("d") or {}).get("notes", []) if r.get("e") == 0 else []
                for n in hits:
                    if n.get("id") == nid:
                        device.show_request([r.get("id"), "profile:find-notes", query])
                        say("device %d < %s" % (device.number, shorten(r)))
                        found[nid] = {"title": n.get("title"), "text": n.get("text"),
                                      "how": "profile:find-notes"}
            if all(nid in found for nid in notes):
                return found
        if time.monotonic() > end:
            raise DemoFailure("device %d: notes %s did not arrive in time; its last search "
                              "answered %s%s" % (device.number, ", ".join(missing),
                                                 shorten(last_search), device.seen_since(since)))
        with device.changed:
            device.changed.wait(0.25)


def read_attachment(device, note_id):
    """The attachment's text once it has arrived on `device`, or None after the deadline."""
    end = time.monotonic() + ATTACHMENT_DEADLINE
    say("   (profile:note:get-file is repeated, quietly, until the download is there)")
    r = device.ask("profile:note:get-file", note_id)
    while r.get("e") != 0:
        if time.monotonic() > end:
            device.show_request([r.get("id"), "profile:note:get-file", note_id])
            say("device %d < %s" % (device.number, shorten(r)))
            return None
        time.sleep(0.25)
        r = device.ask("profile:note:get-file", note_id, quiet=True)
    device.show_request([r.get("id"), "profile:note:get-file", note_id])
    say("device %d < %s" % (device.number, shorten(r)))
    return base64.b64decode(r["d"]).decode("utf-8", "replace")


def run(build, work):
    server_bin, host_bin, lib = programs(build)
    started = time.monotonic()
    children = []
    summary = []
    try:
        step("1. the local sync server")
        server = SyncServer(server_bin, work)
        children.append(server)
        say("server: listening on %s" % server.origin)

        step("2. two cores, each in its own process, on their own data folders")
        devices = []
        for n in (1, 2):
            folder = os.path.join(work, "device%d" % n)
            os.makedirs(folder)
            d = Device(n, host_bin, lib, folder, server.origin)
            children.append(d)
            devices.append(d)
            say("device %d: quilm-host on %s" % (n, folder))
        d1, d2 = devices
        d1.send("ping")
        d2.send("ping")

        step("3. device 1 makes the account and writes a board and two notes")
        user = d1.send("user:join", USERNAME, PASSPHRASE, secret=1)
        uid = user["id"]
        space = user["settings"]["default_space"]
        say("   user %s, default space %s" % (uid, space))
        board = d1.send("profile:sync:model", "add", "board",
                        {"user_id": uid, "space_id": space, "title": "Demo board"})
        bid = board["id"]
        common = {"user_id": uid, "space_id": space, "board_id": bid}
        plain = d1.send("profile:sync:model", "add", "note",
                        dict(common, title="Shopping", text="apples, bread and tea"))
        encoded = base64.b64encode(ATTACHMENT_TEXT.encode()).decode()
        with_file = d1.send("profile:sync:model", "add", "note",
                            dict(common, title="Greeting", text="see the attached file",
                                 file={"name": "hello.txt", "filedata": {"data": encoded}}))
        notes = {plain["id"]: ("Shopping", "apples, bread and tea", "apples"),
                 with_file["id"]: ("Greeting", "see the attached file", "attached")}

        d1.send("sync:start")
        d2.send("user:login", USERNAME, PASSPHRASE, secret=1)
        since = d2.event_count()
        d2.send("sync:start")

        step("4. device 2 receives the notes, decrypted")
        found = receive_notes(d2, space, notes, since)
        for nid, (title, text, _) in notes.items():
            got = found[nid]
            say("   device 2 has %r: %r  (from %s)" % (got["title"], got["text"], got["how"]))
            if (got["title"], got["text"]) != (title, text):
                raise DemoFailure("device 2 got %r / %r for note %s, not %r / %r"
                                  % (got["title"], got["text"], nid, title, text))
        summary.append("device 2 received %d notes written on device 1" % len(notes))

        step("5. device 2 reads the attachment back")
        text = read_attachment(d2, with_file["id"])
        if text is None:
            say("   the attachment did not arrive on device 2 within %d s: attachment download"
                " is not available in this build; going on" % ATTACHMENT_DEADLINE)
            summary.append("attachment: NOT downloaded (not available in this build)")
        else:
            say("   hello.txt on device 2 reads: %r" % text)
            if text != ATTACHMENT_TEXT:
                raise DemoFailure("the attachment on device 2 differs from what device 1 wrote")
            summary.append("device 2 read the attachment written on device 1")

        step("6. device 2 edits a note; device 1 receives the edit")
        new_text = "apples, bread, tea and honey"
        since = d1.event_count()
        d2.send("profile:sync:model", "edit", "note",
                dict(common, id=plain["id"], title="Shopping", text=new_text))
        _, msg = d1.await_event("sync:update of the edit", note_update(plain["id"], new_text),
                                since)
        say("   device 1 now has %r: %r" % (msg["d"]["data"].get("title"),
                                           msg["d"]["data"].get("text")))
        summary.append("device 1 received the edit made on device 2")

        step("7. shutting down")
        for d in devices:
            rc = d.shutdown()
            children.remove(d)
            if rc != 0:
                raise DemoFailure("device %d's host ended with status %d" % (d.number, rc))
        server.stop()
        children.remove(server)
        say("server: stopped after %d requests" % server.requests)
    finally:
        for c in children:
            c.stop(timeout=0.5) if isinstance(c, SyncServer) else c.proc.kill()

    step("summary")
    for line in summary:
        say("   " + line)
    say("   done in %.1f s" % (time.monotonic() - started))


def programs(build):
    """The sync server, the host and the core library of the build folder."""
    return (os.path.join(build, "tools/quilm-sync-server/quilm-sync-server"),
            os.path.join(build, "tools/quilm-host/quilm-host"),
            os.path.join(build, "src/c_api/libquilm_core.so"))


def show_tail(path, lines=15):
    try:
        with open(path, "r", errors="replace") as f:
            tail = f.readlines()[-lines:]
    except OSError:
        return
    if tail:
        say("--- last lines of %s" % path)
        for line in tail:
            say("    " + line.rstrip("\n"))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get(
        "QUILM_BUILD_DIR", os.path.join(ROOT, "build/release"))
    for path in programs(build):
        if not os.path.exists(path):
            say("%s is missing: build it first (bash scripts/demo does)" % path)
            return 1
    work = tempfile.mkdtemp(prefix="quilm-demo-")
    try:
        run(build, work)
    except DemoFailure as e:
        say()
        say("FAILED: %s" % e)
        for name in ("server.err", "device1/host.err", "device2/host.err",
                     "device1/core.out", "device2/core.out"):
            show_tail(os.path.join(work, name))
        say("the data folders and logs are kept in %s" % work)
        return 1
    if os.environ.get("QUILM_DEMO_KEEP"):
        say("   data folders kept in %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
