"""CPU seconds of compiling single units, the best of a few rounds (other work on the machine
only ever adds time). Reads the commands from the build folder's compile_commands.json and
compiles into a temporary file, so the build itself is untouched.

  python3 bench/build_cost/unit_cost.py build/default tests/shell/dispatcher_test.cpp
  python3 bench/build_cost/unit_cost.py build/default dispatcher_test --flags=-ftime-report
  python3 bench/build_cost/unit_cost.py build/default dispatcher_test --replace=-g=-g1
"""

import argparse
import json
import os
import resource
import shlex
import subprocess
import sys
import tempfile
import time


def compile_once(argv, cwd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return done.returncode, cpu, wall, after.ru_maxrss, done.stdout.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("units", nargs="+", help="parts of the source paths to compile")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--flags", default="", help="flags added at the end of each command")
    parser.add_argument("--replace", action="append", default=[],
                        help="OLD=NEW: replace the flag OLD (NEW empty: drop it)")
    parser.add_argument("--show", action="store_true", help="print the compiler's output")
    args = parser.parse_args()

    commands = json.load(open(os.path.join(args.build_dir, "compile_commands.json")))
    status = 0
    for unit in args.units:
        entries = [e for e in commands if unit in e["file"]]
        if not entries:
            print(f"{unit}: not in compile_commands.json")
            status = 1
            continue
        for entry in entries:
            argv = shlex.split(entry["command"])
            if argv and argv[0].endswith("ccache"):
                argv = argv[1:]
            for rule in args.replace:
                old, new = rule.split("=", 1)
                argv = [new if a == old else a for a in argv if not (a == old and not new)]
            with tempfile.TemporaryDirectory() as tmp:
                out = argv.index("-o")
                argv[out + 1] = os.path.join(tmp, "unit.o")
                argv += shlex.split(args.flags)
                env_cpu, best_wall, rss, text = None, None, 0, ""
                for _ in range(args.rounds):
                    rc, cpu, wall, rss, text = compile_once(argv, entry["directory"])
                    if rc != 0:
                        print(text)
                        print(f"{entry['file']}: compile failed")
                        status = 1
                        break
                    env_cpu = cpu if env_cpu is None else min(env_cpu, cpu)
                    best_wall = wall if best_wall is None else min(best_wall, wall)
                if env_cpu is None:
                    continue
                if args.show:
                    print(text)
            name = os.path.relpath(entry["file"], os.path.join(os.path.dirname(__file__), "..", ".."))
            print(f"{env_cpu:7.2f} CPU s {best_wall:7.2f} s wall {rss / 1024:6.0f} MB  {name}")
    return status


if __name__ == "__main__":
    sys.exit(main())
