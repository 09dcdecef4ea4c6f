#!/usr/bin/python3
"""The road of a depth update: the project's functions called at least SHARE (default 0.5) times per depth
message in a callgrind profile of the feed cycle, with their files. The cycle's depth share is 88 %:

  valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%p build/bench/feed_e2e/bench_feed_e2e \
      --transport ws --cpus 1 --cycle-only 1 --messages 200000
  bench/feed_e2e/road.py "$(ls -S /tmp/cg.* | head -1)" 176000

Functions the compiler inlined are not seen. The drawing runs per frame, not per message, and is left
out (at valgrind's speed a frame comes every few thousand messages).
"""
import collections
import re
import sys


def per_frame(function):
    """The bench's own code and the drawing, which runs per frame."""
    return any(part in function for part in ("bench::", "tui::", "ui::"))


def main():
    path, messages = sys.argv[1], int(sys.argv[2])
    share = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
    fn_names, file_names = {}, {}

    def name(table, text):
        # callgrind names a function or file in full once, then by its number alone
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2):
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), text)

    calls, file_of = collections.Counter(), {}
    current_file = callee_file = callee = None
    with open(path, errors="replace") as profile:
        for line in profile:
            line = line.rstrip("\n")
            key, _, value = line.partition("=")
            if key in ("fl", "fi", "fe"):
                current_file, callee_file = name(file_names, value), None
            elif key == "fn":
                file_of.setdefault(name(fn_names, value), current_file)
                callee_file = None
            elif key in ("cfi", "cfl"):
                callee_file = name(file_names, value)
            elif key == "cfn":
                callee = name(fn_names, value)
                file_of.setdefault(callee, callee_file or current_file)
            elif key == "calls":
                calls[callee] += int(value.split()[0])

    road = sorted(((n, f) for f, n in calls.items()
                   if n >= share * messages and "kestrune::" in f and not per_frame(f)), reverse=True)
    files = set()
    for n, f in road:
        src = re.sub(r".*/(src|bench)/", r"\1/", file_of.get(f) or "?")
        files.add(src)
        print(f"{n / messages:6.2f}  {src:45s} {re.sub(r'[(].*', '', f)[:110]}")
    print(f"{len(road)} functions in {len(files)} files")


if __name__ == "__main__":
    main()
