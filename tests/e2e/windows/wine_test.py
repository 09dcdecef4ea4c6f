"""End-to-end: the Windows program under Wine in tmux against the project's own peers, run natively.

KESTRUNE_WINDOWS_BIN names the .exe, KESTRUNE_QUIC_RELAY and KESTRUNE_FAKE_TWS the Linux test peers,
KESTRUNE_WINEPREFIX the Wine prefix (scripts/wine-run.sh). Wine leaves the Linux HOME out of a Windows
program's environment: a run given a home gets it as WINEHOME, which Wine passes on as HOME.
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402
from harness import FakeTwsProgram, Relay, Viewer, ViewerCase, wait_until, windows_path, wine_program  # noqa: E402

API_KEY = "e2e-secret-KEY-4711"
SETTINGS = os.path.join(".config", "tarnvelde", "kestrune-tui.json")


def exe():
    return os.environ["KESTRUNE_WINDOWS_BIN"]


def make_test_ca(workdir):
    """A test CA and a certificate for 127.0.0.1 signed by it, from the openssl command, in a folder "certs" of
    `workdir`: (ca, cert, key)."""
    d = os.path.join(workdir, "certs")
    os.makedirs(d)
    ca, ca_key, cert, key, csr, ext = (os.path.join(d, n) for n in ("ca.pem", "ca.key", "server.pem", "server.key",
                                                                    "server.csr", "server.ext"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    for cmd in (["req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Kestrune Wine Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
                ["req", "-new", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=kestrune wine test"],
                ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
                 "-extfile", ext]):
        subprocess.run(["openssl", *cmd], check=True, capture_output=True, timeout=30)
    return ca, cert, key


class WineCase(ViewerCase):
    def start(self, args, env=None, windows_env=None, log=True, home=True):
        """The .exe in a tmux pane; home: a HOME of its own under the work folder (else none, as Windows
        usually has); log: --log-file in the work folder (else the default log)."""
        full_env = {"KESTRUNE_WINEPREFIX": os.environ.get("KESTRUNE_WINEPREFIX", ""), "LANG": "C.UTF-8"}
        if home:
            full_env["WINEHOME"] = windows_path(os.path.join(self.dir, "home"))
        full_env.update(env or {})
        # Wine's console leaves the terminal's signal keys on, so Ctrl+C interrupts the pane's shell too
        # (and reaches the program as a control event): the shell stays to record the exit status.
        # Wine's console gives the terminal's settings back from a process of its own, which may still be
        # at it when the program's process has ended.
        self.viewer = Viewer(self.dir, args, env=full_env, before="trap : INT; ",
                             program=wine_program(exe(), windows_env), log_path=windows_path if log else None,
                             settle_seconds=10)
        # Every screen a wait reads is checked for the key.
        self.key_shown = False
        capture = self.viewer.screen

        def screen():
            s = capture()
            self.key_shown = self.key_shown or API_KEY in s
            return s
        self.viewer.screen = screen
        return self.viewer

    def screens_without_key(self, *needles):
        screen = self.viewer.wait_for_text(*needles)
        self.assertNotIn(API_KEY, screen)
        return screen

    def assert_console_given_back(self, status=0):
        self.assert_terminal_given_back(status, timeout=30)
        self.assertFalse(self.key_shown, "the key was on screen")

    def edit_settings(self, fields):
        """Opens the settings dialog and replaces the fields named (protocol, remote, quic, host, port, key)
        in their order, then saves."""
        order = ["protocol", "remote", "quic", "host", "port", "key"]
        self.viewer.keys("o")
        self.screens_without_key(" Settings ", "  Remote URL ")
        at = 0
        for name in order:
            if name in fields:
                self.viewer.keys(*["Tab"] * (order.index(name) - at))
                at = order.index(name)
                self.viewer.keys(*["BSpace"] * 90)
                self.viewer.literal(fields[name])
        self.screens_without_key(" Settings ", fields.get("remote", fields.get("protocol", "")))
        self.viewer.keys("Enter")
        self.viewer.wait_for(lambda s: " Settings " not in s, "the settings dialog to close")


class Transports(WineCase):
    """One viewer through the keys, both dialogs and every transport, reloaded from its settings."""

    def test_book_keys_dialogs_and_a_reload_to_each_transport(self):
        ca, cert, key = make_test_ca(self.dir)
        quic_certs = os.path.join(self.dir, "quic-certs")
        os.makedirs(quic_certs)

        def quic_port(line):
            parts = dict(p.split("=", 1) for p in line.split() if "=" in p)
            return parts if "port" in parts and "ca" in parts else None
        quic = self.peer(harness.Fixture([os.environ["KESTRUNE_QUIC_RELAY"], "--cert-dir", quic_certs], quic_port))
        bundle = os.path.join(self.dir, "trusted.pem")
        with open(bundle, "w") as out:
            for path in (ca, quic.info["ca"]):
                with open(path) as f:
                    out.write(f.read())
        relay = self.peer(Relay(self.dir))
        tls_relay = self.peer(Relay(self.dir, extra=("--cert", cert, "--key", key)))
        tws = self.peer(FakeTwsProgram())
        self.start(["abat", "--remote", relay.url, "--api-key", API_KEY, "--luld-enabled", "--ibkr-rows", "20"],
                   env={"SSL_CERT_FILE": windows_path(bundle)})
        v = self.viewer

        self.screens_without_key("ABAT L2 | Depth: 15", "Spread: $", "Pressure: ", "Vol: ", "VWAP: ", "T&S",
                                 "Cum100/20/5: ", "Updates: ")
        v.wait_for(lambda s: "Waiting for trades..." not in s and "Time     Price     Size    Exch" in s,
                   "trades in time and sales")
        v.wait_for(lambda s: "LULD: connecting..." not in s and "LULD: " in s and " / " in s, "LULD bands")
        v.keys("+")
        v.wait_for_text("Depth: 16")
        v.keys("-", "-")
        v.wait_for_text("Depth: 14")
        v.keys("l")
        v.wait_for(lambda s: "LULD: " not in s, "the LULD line to go")
        v.keys("c")
        v.wait_for_text("\u250c Price ")
        v.keys("c")
        v.wait_for(lambda s: "\u250c Price " not in s, "the chart to go")
        v.keys("?")
        v.wait_for_text(" Keybindings ", "Press any key to close")
        v.keys("Escape")
        v.wait_for(lambda s: " Keybindings " not in s, "the help to close")
        # Esc leaves a dialog unchanged, whatever character the console gives it.
        v.keys("s")
        v.wait_for_text(" Change Symbol ")
        v.literal("zz")
        v.keys("Escape")
        v.wait_for(lambda s: " Change Symbol " not in s, "the symbol dialog to close")
        v.change_symbol("msft")
        wait_until(lambda: any('"MSFT"' in t for t in relay.texts()), "the new subscription at the relay")

        quic_url = f"quic://127.0.0.1:{quic.info['port']}"
        self.edit_settings({"protocol": "quic", "quic": quic_url})
        path = os.path.join(self.dir, "home", SETTINGS)
        with open(path, encoding="utf-8") as f:
            saved = json.load(f)
        self.assertEqual((saved["protocol"], saved["quic_url"], saved["api_key"]), ("quic", quic_url, API_KEY))
        wait_until(lambda: f"Settings reloaded (protocol=quic, remote={relay.url}, quic={quic_url})" in v.log(),
                   "the reload to QUIC")
        v.wait_for_text("MSFT L2 | Depth", "Spread: $")
        wait_until(lambda: " INFO kestrune::quic_client: " in v.log(), "the QUIC session in the log")

        self.edit_settings({"protocol": "direct", "host": "127.0.0.1", "port": str(tws.port)})
        wait_until(lambda: tws.open_connections() == 1, "the viewer at the fake TWS")
        v.wait_for(lambda s: "MSFT L2 | Depth" in s and "Waiting for data..." not in s, "the broker's ladder")

        wss_url = f"wss://127.0.0.1:{tls_relay.port}/api/ws/l2"
        self.edit_settings({"protocol": "ws", "remote": wss_url})
        wait_until(lambda: any('"MSFT"' in t for t in tls_relay.texts()), "the subscription over TLS")
        wait_until(lambda: tws.open_connections() == 0, "the TWS connection closed")
        v.wait_for_text("MSFT L2 | Depth", "Spread: $")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["remote"], wss_url)

        v.keys("q")
        self.assert_console_given_back()
        log = v.log()
        self.assertIn(" INFO kestrune_tui: WebSocket relay mode: ws://127.0.0.1:", log)
        self.assertIn("Settings reloaded (protocol=direct", log)
        self.assertIn(f"Settings reloaded (protocol=ws, remote={wss_url}", log)
        self.assertNotIn(API_KEY, log)


class PeerText(WineCase):
    def test_wss_peer_controls_shown_as_the_mark_and_ctrl_c_quits(self):
        ca, cert, key = make_test_ca(self.dir)
        script = os.path.join(self.dir, "script.json")
        status = {"seq": 1, "type": "depth_status", "symbol": "ABAT", "message": "Depth limited\x1b[2J\x07\u009b1m"}
        with open(script, "w") as f:
            json.dump({"l2": [[{"op": "await_subscribe"}, {"op": "bin", "msg": status}, {"op": "hold"}]]}, f)
        relay = self.peer(Relay(self.dir, extra=("--script", script, "--cert", cert, "--key", key)))
        self.start(["abat", "--remote", f"wss://127.0.0.1:{relay.port}/api/ws/l2", "--api-key", API_KEY],
                   env={"SSL_CERT_FILE": windows_path(ca)})
        self.screens_without_key("\u26a0 Depth: Depth limited\ufffd[2J\ufffd\ufffd1m")
        self.viewer.keys("C-c")
        self.assert_console_given_back()
        self.assertNotIn(API_KEY, self.viewer.log())


class StoppedReader(WineCase):
    def test_a_relay_that_stops_reading_is_left_within_the_bound_and_the_next_one_shown(self):
        relay = self.peer(Relay(self.dir, scenario="ping_flood"))
        self.start(["abat", "--remote", relay.url])
        harness.assert_cut_when_the_relay_stops_reading(self, self.viewer, relay)
        self.viewer.keys("q")
        self.assert_console_given_back()

    def test_a_relay_that_reads_a_little_every_few_seconds_is_kept(self):
        # 64 KiB of the viewer's pongs every quarter of the bound, for three bounds.
        flood = {"op": "ping_flood", "count": 2_000_000, "frames": True, "read_every": harness.WRITE_BOUND / 4,
                 "read_bytes": 65536}
        script = os.path.join(self.dir, "script.json")
        with open(script, "w") as f:
            json.dump({"l2": [[{"op": "await_subscribe"}, flood]]}, f)
        relay = self.peer(Relay(self.dir, extra=("--script", script)))
        self.start(["abat", "--remote", relay.url])
        started = time.monotonic()

        def reads():
            return [e["bytes"] for e in relay.events() if e.get("event") == "slow_read"]
        wait_until(lambda: len(reads()) >= 12, "the relay's slow reads", timeout=6 * harness.WRITE_BOUND)
        print(f"FIGURE a relay reading slowly: {reads()[-1]} bytes in {time.monotonic() - started:.0f} s, "
              "still connected", file=sys.stderr)
        self.assertTrue(any(e.get("event") == "flood_stuck" for e in relay.events()), "the viewer's writes never waited")
        self.assertNotIn("stopped reading", self.viewer.log())
        self.assertEqual(len(relay.requests()), 1)
        self.viewer.keys("q")
        self.assert_console_given_back()


class WindowsPlaces(WineCase):
    """No HOME, as on Windows: the settings under USERPROFILE, the default log in the temporary folder,
    both on paths in other scripts, and a symbol typed in one."""

    def test_profile_and_temporary_folder_with_unicode_names(self):
        profile = os.path.join(self.dir, "Zo\u00eb \u5c71\u7530")
        temp = os.path.join(self.dir, "Temp \u00e9t\u00e9")
        os.makedirs(profile)
        os.makedirs(temp)
        relay = self.peer(Relay(self.dir))
        self.start(["abat", "--remote", relay.url, "--api-key", API_KEY], home=False, log=False,
                   windows_env={"USERPROFILE": windows_path(profile), "TMP": windows_path(temp),
                                "TEMP": windows_path(temp)})
        v = self.viewer
        self.screens_without_key("ABAT L2 | Depth: 15")
        v.keys("s")
        v.wait_for_text(" Change Symbol ")
        v.literal("\u5c71\u7530")
        v.keys("Enter")
        v.wait_for_text("\u5c71\u7530 L2 | Depth")
        wait_until(lambda: any('"\\u5c71\\u7530"' in t or '"\u5c71\u7530"' in t for t in relay.texts()),
                   "the symbol at the relay")
        self.edit_settings({"key": API_KEY + "2"})
        saved = os.path.join(profile, SETTINGS)
        wait_until(lambda: os.path.exists(saved), "the settings file under USERPROFILE")
        with open(saved, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["api_key"], API_KEY + "2")
        v.keys("q")
        self.assert_console_given_back()
        with open(os.path.join(temp, "kestrune-tui.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn(" INFO kestrune_tui: WebSocket relay mode: ws://127.0.0.1:", log)
        self.assertIn("Switching symbol: ABAT -> \u5c71\u7530", log)
        self.assertNotIn(API_KEY, log)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "home", SETTINGS)))

    def assert_error_shown(self, args, status, *texts):
        # The console's code page is no UTF-8 one: the message's bytes alone would show other characters.
        self.start(args, log=False)
        self.assertEqual(self.viewer.wait_exit(timeout=30), status)
        self.viewer.wait_for_text(*texts)

    def test_a_usage_error_shows_the_argument_as_typed(self):
        self.assert_error_shown(["abat", "\u5c71\u7530Zo\u00eb"], 2,
                                "error: unexpected argument '\u5c71\u7530Zo\u00eb' found",
                                "Usage: kestrune-tui [OPTIONS] [SYMBOL]")

    def test_the_error_report_shows_a_path_as_typed(self):
        missing = windows_path(os.path.join(self.dir, "Zo\u00eb \u5c71\u7530", "x.log"))
        self.assert_error_shown(["abat", "--log-file", missing], 1, f"Error: cannot open the log file {missing}: ")


class BeyondWine(unittest.TestCase):
    """What Wine cannot show, each left out with its reason."""

    @unittest.skip("Wine's console sends no buffer-size event on a tmux resize and keeps its first size")
    def test_resize_redraws(self):
        pass

    @unittest.skip("Wine keeps no access control list on files: an owner-only DACL cannot be read back")
    def test_settings_file_readable_by_its_owner_alone(self):
        pass

    @unittest.skip("closing the tmux window ends Wine's process with no CTRL_CLOSE_EVENT")
    def test_console_close_gives_the_console_back(self):
        pass


if __name__ == "__main__":
    unittest.main()
