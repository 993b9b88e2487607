"""The cost of a clean build, read from its ninja log.

Prints the total of the jobs' CPU seconds, the wall time, the
share of compiling src/, tests/, bench/ and desktop/ and of linking, the ten slowest units and
the lines of code per CPU-minute, and whether the total and the slowest unit are within their
limits; with --check it fails when they are not.

A job's CPU time is its user and system time from build_cost_cpu.log, which a build configured
with -DORVIK_BUILD_COST=ON writes (bench/build_cost/measure.sh); without that log it is the job's
time in the ninja log, which is its CPU time only while the machine has a core free for every job
(each compile or link is one single-threaded process).

The log holds every ninja run in the build folder one after the other; the figures are those of
the latest run that built (nearly) everything, so later small rebuilds do not count. A build
served by ccache records cache times, not compile times: measure with CCACHE_DISABLE=1.

With --measured the folder must hold one complete clean build made by measure.sh and nothing
since: its record (build_cost_run.txt) says the build ended well, the ninja log holds that one
run, and every job was timed once. With --commit the record must also name that commit of a tree
without changes. Otherwise the figures are not judged, and --check fails.
"""

import argparse
import os
import subprocess
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".c", ".cpp.in")
SOURCE_FOLDERS = ("src", "tests", "desktop", "bench")


def read_runs(path):
    """The log's runs: lists of jobs (start s, end s, outputs). Ninja writes a line per output
    when a job ends, so the end times rise within one run and fall back to zero when the next
    run starts; the outputs of one job (a link and its test list, say) share start, end and
    command hash. A log that ninja has recompacted holds only the latest job of each output, in
    no order: it is read as one run."""
    entries = []
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 5:
                entries.append((int(fields[0]), int(fields[1]), fields[4], fields[3]))
    drops = sum(1 for a, b in zip(entries, entries[1:]) if b[1] < a[1])
    recompacted = drops > len(entries) // 10
    runs, current, last_end = [], {}, -1
    for start, end, command, output in entries:
        if end < last_end and current and not recompacted:
            runs.append(list(current.values()))
            current = {}
        last_end = end
        job = current.setdefault((start, end, command), (start / 1000.0, end / 1000.0, []))
        job[2].append(output)
    if current:
        runs.append(list(current.values()))
    return runs


def read_cpu(path):
    """output -> CPU seconds of its latest job, from the measured build's log."""
    cpu = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as log:
            for line in log:
                fields = line.split(None, 2)
                if len(fields) == 3:
                    try:
                        cpu[fields[2].strip()] = float(fields[0]) + float(fields[1])
                    except ValueError:
                        pass
    return cpu


def read_record(path):
    """The measured build's record (build_cost_run.txt): name -> value."""
    record = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                name, _, value = line.rstrip("\n").partition(" ")
                record[name] = value
    return record


def timed_outputs(path):
    """The outputs of the measured build's CPU log in order, one per timed job."""
    outputs = []
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as log:
            for line in log:
                fields = line.split(None, 2)
                if len(fields) == 3:
                    outputs.append(fields[2].strip())
    return outputs


def measured_faults(build_dir, runs, commit):
    """Why the folder's figures are not those of one complete clean build measured by
    measure.sh (of `commit`, when given): an empty list when they are."""
    record = read_record(os.path.join(build_dir, "build_cost_run.txt"))
    if not record:
        return ["no record of a measured build (build_cost_run.txt): run "
                "bench/build_cost/measure.sh"]
    faults = []
    if record.get("ninja_status") != "0":
        faults.append(f"the build did not end well (ninja status {record.get('ninja_status')})")
    if record.get("ninja_options"):
        faults.append(f"only part of the build was asked for (ninja {record['ninja_options']})")
    if len(runs) != 1:
        faults.append(f"the ninja log holds {len(runs)} runs, not one clean build")
    timed = timed_outputs(os.path.join(build_dir, "build_cost_cpu.log"))
    if str(len(timed)) != record.get("timed_jobs"):
        faults.append(f"{len(timed)} jobs timed against {record.get('timed_jobs')} when measured: "
                      "the folder was built again since")
    elif len(set(timed)) != len(timed):
        faults.append("some outputs were built more than once")
    if commit:
        if record.get("commit") != commit:
            faults.append(f"measured at commit {record.get('commit', '?')[:12]}, the tree is at "
                          f"{commit[:12]}")
        elif record.get("changed_files") != "0":
            faults.append(f"the tree had {record.get('changed_files')} changed files when measured")
    return faults


def clean_run(runs):
    """The latest run with at least 90% of the jobs of the largest one, together with the jobs
    of later runs whose outputs it did not build (a clean build resumed after a failed unit)."""
    largest = max(len(r) for r in runs)
    first = max(i for i, r in enumerate(runs) if len(r) >= 0.9 * largest)
    run = list(runs[first])
    built = {o for _, _, outputs in run for o in outputs}
    wall = span(run)
    for later in runs[first + 1:]:
        added = [job for job in later if not built.intersection(job[2])]
        for job in added:
            built.update(job[2])
        run += added
        if added:
            wall += span(later)
    return run, wall


def span(run):
    """Wall seconds from the first job's start to the last one's end (times of one run)."""
    return max(e for _, e, _ in run) - min(s for s, _, _ in run)


def unit_name(output):
    """src/agent/engine/CMakeFiles/orvik_agent_engine.dir/stream_client.cpp.o ->
    src/agent/engine/stream_client.cpp; links keep their output path."""
    if output.endswith(".o") and "/CMakeFiles/" in output:
        folder, rest = output.split("/CMakeFiles/", 1)
        source = rest.split("/", 1)[1] if "/" in rest else rest
        return f"{folder}/{source[:-2]}"
    return output


def kind_of(output):
    if output.endswith(".gch") or output.endswith(".pch"):
        return "precompiled headers"
    if output.endswith(".o"):
        top = output.split("/", 1)[0]
        return f"compile {top}/" if top in SOURCE_FOLDERS else "compile other"
    if output.endswith(".a") or "/" in output and os.path.basename(output).startswith(
            ("test_", "bench_", "orvik")):
        return "link and archive"
    return "other steps"


def count_lines(source_dir):
    total = 0
    for folder in SOURCE_FOLDERS:
        for root, _dirs, files in os.walk(os.path.join(source_dir, folder)):
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    with open(os.path.join(root, name), "rb") as f:
                        total += sum(1 for _ in f)
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--source-dir", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--top", type=int, default=10)
    parser.add_argument("--target", help="only the jobs this target needs (desktop/orvik: what "
                        "make run builds)")
    parser.add_argument("--check", action="store_true",
                        help="fail when the total or a unit is over its limit (without it the "
                        "verdict is only printed)")
    parser.add_argument("--measured", action="store_true",
                        help="judge the folder only as one complete clean build by measure.sh")
    parser.add_argument("--commit", help="with --measured: the commit the build must be of")
    parser.add_argument("--max-cpu-minutes", type=float, default=30.0)
    parser.add_argument("--max-unit-seconds", type=float, default=25.0)
    args = parser.parse_args()

    log_path = os.path.join(args.build_dir, ".ninja_log")
    if not os.path.exists(log_path):
        print(f"no ninja log in {args.build_dir}: build it first")
        return 1
    runs = read_runs(log_path)
    if not runs:
        print(f"{log_path} holds no jobs")
        return 1
    faults = measured_faults(args.build_dir, runs, args.commit) if args.measured else []
    if not args.measured and len(runs) > 1:
        print(f"the ninja log holds {len(runs)} runs: the figures are those of the latest that "
              "built (nearly) everything, with any jobs it left to later runs")
    run, wall = clean_run(runs)
    measured = read_cpu(os.path.join(args.build_dir, "build_cost_cpu.log"))
    if args.target:
        needed = set(subprocess.run(["ninja", "-C", args.build_dir, "-t", "inputs", args.target],
                                    check=True, capture_output=True, text=True).stdout.split())
        needed.add(args.target)
        run = [job for job in run if any(o in needed for o in job[2])]
    jobs = []
    for start, end, outputs in run:
        timed = [o for o in outputs if o in measured]
        cpu_s = sum(measured[o] for o in timed) if timed else end - start
        output = (timed or outputs)[0]
        jobs.append((cpu_s, unit_name(output), kind_of(output)))
    source = "CPU times of build_cost_cpu.log" if measured else "job times of the ninja log"
    cpu = sum(t for t, _, _ in jobs)
    lines = count_lines(args.source_dir)

    if faults and not args.target:
        print("the figures below are NOT those of one clean build of this tree:")
    if args.target:
        print(f"clean build of {args.target}: {len(jobs)} jobs, {cpu:.0f} CPU s "
              f"({cpu / 60:.1f} min) ({source})")
    else:
        print(f"clean build: {len(jobs)} jobs, {cpu:.0f} CPU s ({cpu / 60:.1f} min), "
              f"{wall:.0f} s wall ({source})")
    kinds = {}
    for t, _, kind in jobs:
        n, s = kinds.get(kind, (0, 0.0))
        kinds[kind] = (n + 1, s + t)
    for kind, (n, s) in sorted(kinds.items(), key=lambda kv: -kv[1][1]):
        print(f"  {kind:22} {n:4} jobs {s:8.0f} s  {100 * s / cpu:4.1f}%")
    print(f"slowest {args.top}:")
    for t, name, _ in sorted(jobs, reverse=True)[:args.top]:
        print(f"  {t:7.1f} s  {name}")
    if not args.target:
        per_minute = lines / (cpu / 60) if cpu > 0 else 0.0
        print(f"lines of code: {lines} ({', '.join(SOURCE_FOLDERS)}), "
              f"{per_minute:.0f} per CPU-minute")

    compiles = sorted(t for t, _, kind in jobs if kind.startswith("compile"))
    if compiles and compiles[len(compiles) // 2] < 0.5:
        print("most units took under half a second: a build served by ccache, not judged "
              "(measure with CCACHE_DISABLE=1)")
        return 1 if args.check else 0
    if args.target:
        return 0
    if faults:
        print("not judged, not one complete clean build of this tree: " + "; ".join(faults))
        return 1 if args.check else 0
    slowest = max(t for t, _, _ in jobs)
    ok = cpu <= args.max_cpu_minutes * 60 and slowest <= args.max_unit_seconds
    print(f"target: at most {args.max_cpu_minutes:.0f} CPU-minutes and "
          f"{args.max_unit_seconds:.0f} s per unit: {'ok' if ok else 'OVER TARGET'}")
    return 0 if ok or not args.check else 1


if __name__ == "__main__":
    sys.exit(main())
