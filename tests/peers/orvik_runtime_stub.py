#!/usr/bin/python3
"""A stand-in for the command-line agent runtime, answering the modes the desktop starts it in.

ORVIK_STUB_SCENARIO picks how it behaves:
  serve:     "" (listen at once), "late-listen" (listen after a second), "never-listen",
             "early-exit" (ten log lines, then exit code 3), "with-helper" (a second process in
             its group, then listen)
  version:   "" (exit 0, a note on stderr), "version-fails" (exit 1 with a reason on stderr)
  preflight: "" (the real access of the folder), "preflight-log-line", "preflight-readable-text"
The analysis modes (--print-repo-map, --repo-graph-json) describe the working folder's files
under version control: the map lists them with a summary on standard error, the graph is one
JSON object {"files": [...], "count": n}.
In serve mode it writes what it was given to $ORVIK_HOME/serve-record.json, and before it listens
waits until the file named in $ORVIK_HOME/listen-after exists, when that file exists.
"""
import json
import os
import socket
import subprocess
import sys
import time

SCENARIO = os.environ.get("ORVIK_STUB_SCENARIO", "")


def arg_after(name):
    args = sys.argv[1:]
    return args[args.index(name) + 1] if name in args else None


def serve():
    port = int(arg_after("--port"))
    credentials = sys.stdin.read() if "--credentials-stdin" in sys.argv else ""
    record = {
        "argv": sys.argv[1:],
        "stdin": credentials,
        "cwd": os.getcwd(),
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "env": {k: v for k, v in os.environ.items() if k.startswith("ORVIK_")},
    }
    if SCENARIO == "with-helper":
        helper = subprocess.Popen(["sleep", "600"])
        record["helper"] = helper.pid
    home = os.environ["ORVIK_HOME"]
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "serve-record.json.tmp"), "w") as out:
        json.dump(record, out)
    os.replace(os.path.join(home, "serve-record.json.tmp"), os.path.join(home, "serve-record.json"))
    print("serve starting on", port, flush=True)

    if SCENARIO == "early-exit":
        for i in range(1, 11):
            print("line %d" % i, flush=True)
        sys.exit(3)
    if SCENARIO == "never-listen":
        while True:
            time.sleep(60)
    if SCENARIO == "late-listen":
        time.sleep(1)
    hold = os.path.join(home, "listen-after")  # a per-profile hold: the path of a file to await
    if os.path.exists(hold):
        with open(hold) as source:
            awaited = source.read()
        while not os.path.exists(awaited):
            time.sleep(0.01)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    print("listening", flush=True)
    while True:
        connection, _ = listener.accept()
        connection.close()


def preflight():
    folder = arg_after("--cwd")
    if SCENARIO == "preflight-log-line":
        print("checking", folder)
    readable = os.access(folder, os.R_OK | os.X_OK) and os.path.isdir(folder)
    writable = readable and os.access(folder, os.W_OK)
    if SCENARIO == "preflight-readable-text":
        print(json.dumps({"readable": "yes", "writable": True}))
    else:
        print(json.dumps({"readable": readable, "writable": writable, "note": "ok"}))
    sys.exit(1 if not writable else 0)


def tracked_files():
    """The analysis of the working folder: its files under version control, in order."""
    listed = subprocess.run(["git", "ls-files"], capture_output=True, text=True, check=True)
    return sorted(line for line in listed.stdout.splitlines() if line)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--version"]:
        if SCENARIO == "version-fails":
            print("  missing library  ", file=sys.stderr)
            sys.exit(1)
        print("stub note", file=sys.stderr)
        print("orvik 0.0.0-stub")
        return
    if args[:1] == ["serve"]:
        serve()
        return
    if "--filesystem-preflight" in args:
        preflight()
        return
    if "--print-repo-map" in args:
        files = tracked_files()
        print("\n".join(files))
        print("Repo map: %d files, 0 symbols" % len(files), file=sys.stderr)
        return
    if "--repo-graph-json" in args:
        files = tracked_files()
        print(json.dumps({"files": files, "count": len(files)}))
        return
    print("unknown mode: %s" % " ".join(args), file=sys.stderr)
    sys.exit(2)


if __name__ == "__main__":
    main()
