"""End-to-end: hostile peers try to forge log lines, drive the terminal and leak the key through the log."""

import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Relay, Viewer, ViewerCase, Workdir, wait_until  # noqa: E402

API_KEY = "e2e-secret-KEY-4711"
FORGED = "2026-12-16T08:15:47.123456Z ERROR kestrune_tui: FAKE LOG LINE"
LINE = re.compile(rb"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [^ :]+(::[^ :]+)*: ")
# Bytes that must never reach the log: C0 controls but the line feed, DEL, C1 controls and the
# direction controls, in their UTF-8 forms.
RAW_CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\x8e\x8f\xaa-\xae]|\xe2\x81[\xa6-\xa9]")


def log_bytes(viewer):
    try:
        with open(viewer.log_file, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class LogForging(ViewerCase):
    def assert_log_clean(self, carriers):
        """Every line is a real log line, no raw control byte is left and the key never appears. Each
        forged text sits inside a line of one of its carriers (given by the start of their message), once
        per line, and every carrier wrote at least one such line."""
        data = log_bytes(self.viewer)
        self.assertTrue(data.endswith(b"\n"), data[-200:])
        lines = data.split(b"\n")[:-1]
        for line in lines:
            self.assertRegex(line, LINE)
        self.assertIsNone(RAW_CONTROL.search(data), data)
        self.assertNotIn(API_KEY.encode(), data)
        for line in lines:
            if b"FAKE LOG LINE" in line:
                self.assertTrue(any(c.encode() in line for c in carriers), line)
        for carrier in carriers:
            holding = [l for l in lines if carrier.encode() in l]
            self.assertTrue(holding, carrier)
            for l in holding:
                self.assertEqual(l.count(b"FAKE LOG LINE"), 1, l)
        return lines

    def scripted_relay(self, script):
        path = os.path.join(self.dir, "script.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(script, f)
        relay = Relay(self.dir, extra=("--script", path))
        self.peers.append(relay)
        return relay

    def test_websocket_relay_texts_stay_in_one_line(self):
        # JSON allows CR and LF between tokens and C1 characters inside strings; the relay also echoes
        # the key.
        status = '{"type":"Status",\r\n"echo":"' + API_KEY + '",\r\n"x":"' + FORGED + ' \u009b2J\u0085\u202e"}'
        unknown = '{"type":"x\\u001b[2J\u0085",\n"m":"' + FORGED + '\u2066"}\r\n'
        script = {
            "l2": [[{"op": "await_subscribe"}, {"op": "text", "data": status}, {"op": "text", "data": unknown},
                    {"op": "normal"}, {"op": "hold"}]],
        }
        relay = self.scripted_relay(script)
        self.viewer = Viewer(self.dir, ["abat", "--remote", relay.url, "--api-key", API_KEY, "--luld-enabled",
                                        "--log-level", "debug"])
        self.viewer.wait_for_text("ABAT L2 | Depth", "Kestrel Batteries Inc")
        wait_until(lambda: b"L2 WS unknown text message" in log_bytes(self.viewer), "the unknown text line")
        self.quit_cleanly()
        lines = self.assert_log_clean(["DEBUG kestrune::ws_client: L2 WS status message: ",
                                       "DEBUG kestrune::ws_client: L2 WS unknown text message: "])
        status_line = next(l for l in lines if b"L2 WS status message" in l)
        self.assertIn(b'"echo":"***"', status_line)
        self.assertIn(b"{\"type\":\"Status\",\\r\\n\"echo\"", status_line)
        self.assertIn(b"\\u009b2J\\u0085\\u202e", status_line)

    def test_quic_relay_refusal_is_escaped_and_its_key_masked(self):
        def parse(line):
            parts = dict(p.split("=", 1) for p in line.split() if "=" in p)
            return parts if "port" in parts and "ca" in parts else None
        certs = os.path.join(self.dir, "certs")
        os.makedirs(certs)
        refusal = ('{"status":"denied","error":"unknown api_key ' + API_KEY + ' \x1b]0;PWNED\x07\x1b[2J\r'
                   + FORGED + '"}\n').encode()
        relay = harness.Fixture([os.environ["KESTRUNE_QUIC_RELAY"], "--cert-dir", certs,
                                 "--auth-reply-hex", refusal.hex()], parse)
        self.peers.append(relay)
        url = f"quic://127.0.0.1:{relay.info['port']}"
        self.viewer = Viewer(self.dir, ["abat", "--protocol", "quic", "--quic-url", url, "--api-key", API_KEY],
                             env={"SSL_CERT_FILE": relay.info["ca"]})
        wait_until(lambda: b"QUIC auth failed" in log_bytes(self.viewer), "the refusal in the log")
        self.quit_cleanly()
        lines = self.assert_log_clean(["QUIC auth failed: "])
        refused = next(l for l in lines if b"QUIC auth failed" in l)
        self.assertIn(b"unknown api_key *** \\u001b]0;PWNED\\u0007\\u001b[2J\\r" + FORGED.encode(), refused)

    def test_tws_and_luld_server_texts_stay_in_one_line(self):
        # The LULD server of the direct mode sends a text of an unknown type (ignored, never logged) before
        # its bands.
        luld_forgery = '{"type":"Luld\u0085",\r\n"m":"' + FORGED + '\u009b2J"}\r\n'
        relay = self.scripted_relay({"luld": [[
            {"op": "await_subscribe"}, {"op": "text", "data": luld_forgery},
            {"op": "text", "data": '{"type":"Luld","data":{"limit_up":12.25,"limit_down":8.75}}'}, {"op": "hold"}]]})
        tws = FakeTws("serve", "20261216 08:00:00 EST\n" + FORGED,
                      [(2104, "Market data farm connection is OK\n" + FORGED),
                       (399, "Order rejected \x1b[2J\r\n" + FORGED + " \u202e")])
        self.peers.append(tws)
        self.viewer = Viewer(self.dir, ["abat", "--direct", "--host", "127.0.0.1", "--port", str(tws.port),
                                        "--remote", relay.url, "--api-key", API_KEY, "--luld-enabled",
                                        "--log-level", "debug"])
        self.viewer.wait_for_text("12.25")
        wait_until(lambda: b"TWS error 399" in log_bytes(self.viewer), "the TWS error in the log")
        self.quit_cleanly()
        self.assert_log_clean(["TWS server version 176, connection time 20261216 08:00:00 EST\\n",
                               "INFO kestrune::ibkr_client: TWS notice 2104: Market data farm connection is OK\\n",
                               "WARN kestrune::ibkr_client: TWS error 399 (id -1): Order rejected \\u001b[2J\\r\\n"])

    def test_tws_refusal_in_the_exit_report_cannot_drive_the_terminal(self):
        refusal = "Unable to connect \x1b[2J\x1b[H\x1b]0;PWNED\x07 id in use\n" + FORGED
        tws = FakeTws("refuse", "20261216 08:00:00 EST", [(326, refusal)])
        self.peers.append(tws)
        self.viewer = Viewer(self.dir, ["abat", "--direct", "--host", "127.0.0.1", "--port", str(tws.port)])
        self.assertEqual(self.viewer.wait_exit(), 1)
        self.viewer.wait_for_text("TWS refused the client id: error 326: ")
        joined = self.viewer.tmux("capture-pane", "-p", "-J").stdout  # long lines unwrapped
        self.assertIn("Error: ", joined)
        self.assertIn("error 326: Unable to connect \\u001b[2J\\u001b[H\\u001b]0;PWNED\\u0007 id in use\\n" + FORGED,
                      joined)
        self.assertNotIn("PWNED", self.viewer.pane_flag("pane_title"))
        self.assert_log_clean([])


class LogFileErrors(unittest.TestCase):
    def test_unopenable_log_file_is_named_in_the_error(self):
        with Workdir() as d:
            path = os.path.join(d, "no", "such", "x.log")
            env = {"HOME": d, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            out = subprocess.run([harness.binary(), "ABAT", "--log-file", path], capture_output=True, text=True,
                                 timeout=20, env=env)
            self.assertEqual(out.returncode, 1)
            self.assertEqual(out.stderr, f"Error: cannot open the log file {path}: No such file or directory\n")


class FakeTws:
    """A scripted broker on 127.0.0.1: the handshake with the given connection time, then either the
    session start with the given error messages (id -1), or a refusal with them and a close."""

    def __init__(self, mode, connection_time, errors):
        self.mode = mode
        self.connection_time = connection_time
        self.errors = errors
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stopped = False
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    @staticmethod
    def frame(*fields):
        payload = b"".join(str(f).encode("utf-8") + b"\0" for f in fields)
        return struct.pack(">I", len(payload)) + payload

    @staticmethod
    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            conn.settimeout(harness.DEADLINE)
            self.read_exact(conn, 4)  # "API\0"
            (n,) = struct.unpack(">I", self.read_exact(conn, 4))
            self.read_exact(conn, n)
            conn.sendall(self.frame(176, self.connection_time))
            (n,) = struct.unpack(">I", self.read_exact(conn, 4))
            self.read_exact(conn, n)  # startApi
            if self.mode == "serve":
                conn.sendall(self.frame(15, 1, "DU123456") + self.frame(9, 1, 1))
            for code, text in self.errors:
                conn.sendall(self.frame(4, 2, -1, code, text, ""))
            if self.mode == "refuse":
                conn.close()
                return
            while conn.recv(65536):
                pass  # requests are read and left unanswered
        except (OSError, ConnectionError):
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(timeout=5)


if __name__ == "__main__":
    unittest.main()
