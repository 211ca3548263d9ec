#!/usr/bin/env python3
"""Where each thread of a pipeline run spends its time: running, idle (waiting for work) or blocked.

A stage whose threads are never idle limits the run. Record the context switches with their call
stacks, then read them here:

    perf record -e sched:sched_switch --call-graph dwarf,8192 -o sw.data -- \\
        build/perenna-agent/perenna-agent-bench --benchmark_filter='BM_Pipeline/standin/.../streams:4/MiB:1024'
    perf script -i sw.data -F comm,tid,time,event,trace,ip,sym | perenna-agent/bench/off_cpu_by_thread.py

The window runs from the first to the last dedup query of the run, so set-up and teardown stay out.
"""
import collections
import re
import sys

SWITCH = re.compile(
    r'^\S.*?\s+\d+\s+([\d.]+): sched:sched_switch: prev_comm=(.*?) prev_pid=(\d+) prev_prio=\d+ '
    r'prev_state=(\S+) ==> next_comm=(.*?) next_pid=(\d+)')
LIBRARY_THREADS = ('event_engine', 'timer_manager', 'resolver-execut', 'default-executo', 'grpc_global_tim')


def read_switches(lines):
    switches, current, frames = [], None, []
    for line in lines:
        match = SWITCH.match(line)
        if match:
            if current:
                switches.append((*current, frames))
            time, prev_comm, prev_pid, prev_state, _, next_pid = match.groups()
            current, frames = (float(time), prev_comm, int(prev_pid), prev_state, int(next_pid)), []
            continue
        text = line.strip()
        if text and not text.startswith('ffffffff'):  # user frames only
            parts = text.split(None, 1)
            if len(parts) == 2:
                frames.append(parts[1])
    if current:
        switches.append((*current, frames))
    return switches


def why_off(frames, state):
    if state.startswith('R'):
        return 'preempted'
    stack = ' | '.join(frames[:30])
    if 'scheduler::do_run_one' in stack:
        return 'idle'
    if 'WriterInterface' in stack and 'Write' in stack:
        return 'gRPC stream write'
    if 'UploadAnswerReader' in stack:
        return 'upload answers'
    if 'BlockingUnaryCall' in stack:
        return 'unary call'
    for frame in frames:
        if frame.startswith(('DedupAgent', 'orvik', 'DedupEngine', 'agent_test')):
            return frame[:80]
    return 'other'


def main():
    switches = read_switches(sys.stdin)
    queries = [s[0] for s in switches if s[1].startswith('DEDUP') and why_off(s[5], s[3]) == 'unary call']
    if not queries:
        sys.exit('no dedup query in the recording')
    start, end = min(queries), max(queries)
    span = end - start
    state, since, name = {}, {}, {}
    spent = collections.defaultdict(lambda: collections.defaultdict(float))
    for time, prev_comm, prev_pid, prev_state, next_pid, frames in switches:
        at = min(max(time, start), end)
        name[prev_pid] = prev_comm
        for tid, now in ((prev_pid, why_off(frames, prev_state)), (next_pid, 'running')):
            if tid in state and at > since[tid]:
                spent[tid][state[tid]] += at - since[tid]
            state[tid], since[tid] = now, at
    for tid in state:
        spent[tid][state[tid]] += max(0.0, end - since[tid])
    print(f'window {span:.3f} s')
    rows = []
    for tid, times in spent.items():
        thread = name.get(tid)
        if thread is None or thread.startswith(LIBRARY_THREADS):
            continue
        busy = (times['running'] + times['preempted']) / span
        idle = times['idle'] / span
        if busy < 0.05 and idle == 0:
            continue
        blocked = sorted(((v, k) for k, v in times.items() if k not in ('running', 'preempted', 'idle')), reverse=True)
        rows.append((busy, thread, tid, idle, blocked[:2]))
    for busy, thread, tid, idle, blocked in sorted(rows, reverse=True):
        print(f'{thread:16s} {tid:7d}  running {busy:6.1%}  idle {idle:6.1%}  ' +
              '; '.join(f'{why} {v / span:.0%}' for v, why in blocked))


if __name__ == '__main__':
    main()
