#!/usr/bin/env python3
"""The whole-image backup of image_backup_bench.cpp by restic and borg, on the same seeded images.

Runs the agent benchmark (BM_ImageBackup with the machine's SHA-256, AES-256-CTR and memcpy rates)
with PALISOR_IMAGE_BENCH_DIR set, so that it leaves its two images behind, then backs up the first
image and then the second one (5% of the blocks changed) under the same file name with each tool
that is installed, and prints the same figures: wall time, MB/s of source, CPU seconds and peak RSS,
bytes stored (growth of the tool's repository), new chunks. Like the agent's cases, each tool runs
once quiet and once beside `stress-ng --cpu` on three quarters of the cores, with the host's busy
cores and steal share over the run. The agent and the tools take turns for a number of rounds, so that a
host that gets busier during the run slows all of them alike; a table of the agent's speed over each tool's
per round and case ends the output. Each tool's repository is removed once measured. Neither tool is
installed by this script.

  image_backup_others.py <build>/perenna-agent/perenna-agent-bench [--mib N] [--rounds N]

--mib sets the image size in MiB (default 4096; PALISOR_IMAGE_BENCH_MIB for the benchmark); --rounds the
rounds (default 3). Run as root.
"""

import argparse
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

PASSWORD = "image-bench-password"


def run(argv, env):
    """Runs a command to its end: (wall seconds, CPU seconds and peak RSS in KiB of it and its
    descendants, standard output)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        pid = os.posix_spawnp(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                                                (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.monotonic() - start
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            sys.exit(f"{argv[0]} failed: {err.read().decode(errors='replace')[-2000:]}")
        out.seek(0)
        return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, out.read().decode(errors="replace")


def host_ticks():
    """(busy, idle, steal) ticks of the whole machine, from /proc/stat."""
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:9]]
    user, nice, system, idle, iowait, irq, softirq, steal = fields
    return user + nice + system + irq + softirq, idle + iowait, steal


def host_figures(before):
    """Busy cores and steal share of the machine since `before`."""
    after = host_ticks()
    busy, idle, steal = (a - b for a, b in zip(after, before))
    total = busy + idle + steal
    return (busy / total * os.cpu_count(), steal / total) if total else (0.0, 0.0)


@contextlib.contextmanager
def fixed_load(loaded):
    """stress-ng --cpu on three quarters of the cores while the block runs, when `loaded`."""
    if not loaded:
        yield
        return
    stress = subprocess.Popen(["/usr/bin/stress-ng", "--cpu", str(max(1, os.cpu_count() * 3 // 4)), "--quiet"])
    try:
        yield
    finally:
        stress.terminate()
        stress.wait()


def tree_bytes(path):
    total = 0
    for folder, _, names in os.walk(path):
        for name in names:
            full = os.path.join(folder, name)
            if not os.path.islink(full):
                total += os.path.getsize(full)
    return total


class Restic:
    name = "restic"

    def __init__(self, repo, env):
        self.repo, self.env = repo, dict(env, RESTIC_PASSWORD=PASSWORD, RESTIC_REPOSITORY=repo)
        run(["restic", "init"], self.env)

    def backup(self, source):
        wall, cpu, rss, out = run(["restic", "backup", "--json", source], self.env)
        summary = [json.loads(line) for line in out.splitlines() if '"summary"' in line][-1]
        return wall, cpu, rss, summary.get("data_blobs", 0)


class Borg:
    name = "borg"

    def __init__(self, repo, env):
        self.repo, self.env = repo, dict(env, BORG_PASSPHRASE=PASSWORD)
        self.count = 0
        run(["borg", "init", "--encryption=repokey-blake2", repo], self.env)

    def unique_chunks(self):
        out = run(["borg", "info", "--json", self.repo], self.env)[3]
        return json.loads(out)["cache"]["stats"]["total_unique_chunks"]

    def backup(self, source):
        before = self.unique_chunks()
        self.count += 1
        wall, cpu, rss, _ = run(["borg", "create", f"{self.repo}::v{self.count}", source], self.env)
        return wall, cpu, rss, self.unique_chunks() - before


def agent_rows(bench, env, out_json, round_number):
    """Runs the agent benchmark once (it prints its own table) and returns its rows as the tools' are."""
    subprocess.run([bench, "--benchmark_filter=BM_ImageBackup|BM_Limit_(Sha256|Aes256Ctr|Memcpy)_4KiB",
                    "--benchmark_counters_tabular=true", f"--benchmark_out={out_json}", "--benchmark_out_format=json"],
                   env=env, check=True, stderr=subprocess.DEVNULL)
    with open(out_json) as figures:
        benchmarks = json.load(figures)["benchmarks"]
    rows = []
    for case in benchmarks:
        if not case["name"].startswith("BM_ImageBackup/"):
            continue
        if case.get("error_occurred"):
            sys.exit(f"{case['name']} failed: {case.get('error_message', '')}")
        label, load = case["name"].split("/")[2:4]
        rows.append((round_number, "agent", f"{label}/{load}", case["wall_s"], case["MB/s"],
                     case["client_cpu_s"] + case["worker_cpu_s"], case["worker_peak_rss_MiB"], case["stored_MB"],
                     int(case["new_chunks"]), case["host_busy_cores"], case["host_steal_share"]))
    return rows


def tool_rows(tool_class, images, work, round_number):
    """A full and an incremental backup by one tool, quiet and then loaded, each load on a repository of its
    own that is removed once measured."""
    rows = []
    size = os.path.getsize(images[0])
    for load, loaded in (("quiet", False), ("loaded", True)):
        repo = os.path.join(work, f"{tool_class.name}-repo")
        tool = tool_class(repo, dict(os.environ))
        # The same file name for both versions, as a disk image is backed up again.
        source_dir = os.path.join(work, "source")
        os.makedirs(source_dir, exist_ok=True)
        source = os.path.join(source_dir, "image.img")
        for label, image in (("full", images[0]), ("incremental_5pct", images[1])):
            if os.path.exists(source):
                os.unlink(source)
            os.link(image, source)
            stored_before = tree_bytes(repo)
            with fixed_load(loaded):
                before = host_ticks()
                wall, cpu, rss, chunks = tool.backup(source)
                cores, steal = host_figures(before)
            rows.append((round_number, tool.name, f"{label}/{load}", wall, size / 1e6 / wall, cpu, rss / 1024,
                         (tree_bytes(repo) - stored_before) / 1e6, chunks, cores, steal))
        os.unlink(source)
        shutil.rmtree(repo)
    return rows


def print_rows(rows):
    print(f"{'round':>5} {'tool':8} {'backup':25} {'wall_s':>8} {'MB/s':>8} {'cpu_s':>8} {'peak_rss_MiB':>13} "
          f"{'stored_MB':>10} {'new_chunks':>11} {'host_cores':>10} {'steal':>6}")
    for row in rows:
        print("{:5d} {:8} {:25} {:8.2f} {:8.1f} {:8.2f} {:13.1f} {:10.1f} {:11d} {:10.1f} {:6.1%}".format(*row))


def print_ratios(rows, tools):
    """The agent's speed over each tool's, per round and case."""
    speed = {(row[0], row[1], row[2]): row[4] for row in rows}
    print(f"{'round':>5} {'backup':25} {'agent_MB/s':>10}" + "".join(f" {t.name + '_MB/s':>11} {'x_' + t.name:>9}"
                                                                 for t in tools))
    for (round_number, name, case), agent in ((k, v) for k, v in speed.items() if k[1] == "agent"):
        line = f"{round_number:5d} {case:25} {agent:10.1f}"
        for tool in tools:
            other = speed.get((round_number, tool.name, case))
            line += f" {other:11.1f} {agent / other:9.2f}" if other else f" {'-':>11} {'-':>9}"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bench", help="the perenna-agent-bench program")
    parser.add_argument("--mib", type=int, default=4096, help="image size in MiB")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the agent and each tool, interleaved")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="image-bench-")
    try:
        env = dict(os.environ, PALISOR_IMAGE_BENCH_DIR=work, PALISOR_IMAGE_BENCH_MIB=str(args.mib))
        images = [os.path.join(work, "image-v1.img"), os.path.join(work, "image-v2.img")]
        tools = [tool for tool in (Restic, Borg) if shutil.which(tool.name)]
        for missing in {"restic", "borg"} - {tool.name for tool in tools}:
            print(f"== {missing}: not installed, skipped")
        rows = []
        for round_number in range(1, args.rounds + 1):
            print(f"== round {round_number}: the agent, through the stream API and PalisorProxy", flush=True)
            rows += agent_rows(args.bench, env, os.path.join(work, "agent.json"), round_number)
            for tool_class in tools:
                print(f"== round {round_number}: {tool_class.name}", flush=True)
                rows += tool_rows(tool_class, images, work, round_number)
        print_rows(rows)
        if tools:
            print_ratios(rows, tools)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
