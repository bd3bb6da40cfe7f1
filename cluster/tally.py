#!/usr/bin/env python3
"""Checks and sums up what the simulated machines' clients recorded.

    tally.py --report FILE... [--log MACHINE=LSERVER_LOG]...
             [--event MACHINE:START_US:RECOVER_US]...
             [--blocal-within S] [--bnet-within S] [--go-us T] [--steady-until-us T]
             [--keeps-sessions] [--max-lost-share F] [--status MACHINE=STATUS_JSON]...

Every notification sent must reach every other client of its machine once,
and every client of every other machine once, in its sender's order, unless
the sender's or the receiver's link was disturbed (an --event: from the
node's death or the cut until the machine's clients were BNET again). A
disturbed machine's clients must go BLOCAL within --blocal-within seconds
of the event's start and BNET again within --bnet-within seconds of its
recovery (the node back, or the link healed); the others never leave BNET
once sending has begun (--go-us). Latency is given for every broadcast
between calm machines, and for those sent before --steady-until-us (before
any event) apart.
With --keeps-sessions (the broker keeps each LServer's session across a
loss) a disturbed machine must get everything the others sent in BNET
meanwhile too; without it, what it did not receive of what was published
meanwhile must match what its LServer logged as missed from the sequence
numbers. A notification that had to arrive and did not is lost: none may be,
unless --max-lost-share F allows a broker that drops some at most that share
of the broadcasts that had to arrive, each one counted missed by its
receiving LServer (but those after the sender's last one that arrived, which
show no gap): nothing may go missing unnoticed, twice or out of order.
What `tarn status --json` said each LServer missed (--status, taken after
the last notification arrived) must be what its log counted.
Prints the figures; exit status 1 when a check fails.
"""
import argparse
import collections
import json
import re
import sys


def parse_report(path):
    rep = {"sent": [], "states": collections.defaultdict(list), "recv": collections.defaultdict(list), "final": {}}
    with open(path, encoding="latin-1") as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "machine":
                rep["machine"], rep["clients"] = w[1], int(w[2])
            elif w[0] == "sent":
                rep["sent"].append((int(w[1]), int(w[2]), int(w[3]), w[4]))
            elif w[0] == "state":
                rep["states"][int(w[1])].append((int(w[2]), w[3]))
            elif w[0] == "recv":
                # recv CLIENT AT SENDER_MACHINE SENDER_CLIENT ROUND SENT_AT
                rep["recv"][int(w[1])].append((int(w[2]), w[3], int(w[4]), int(w[5]), int(w[6])))
            elif w[0] == "final":
                rep["final"][int(w[1])] = w[2]
    return rep


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--report", nargs="+", required=True)
    ap.add_argument("--log", action="append", default=[])
    ap.add_argument("--event", action="append", default=[])
    ap.add_argument("--blocal-within", type=float, default=2.0)
    ap.add_argument("--bnet-within", type=float, default=15.0)
    ap.add_argument("--go-us", type=int, default=0)
    ap.add_argument("--steady-until-us", type=int, default=0)
    ap.add_argument("--keeps-sessions", action="store_true")
    ap.add_argument("--status", action="append", default=[])
    ap.add_argument("--max-lost-share", type=float, default=0.0)
    args = ap.parse_args()

    reps = {}
    for path in args.report:
        r = parse_report(path)
        if "machine" not in r:
            print("FAIL: %s is not a complete report" % path)
            return 1
        reps[r["machine"]] = r
    events = {}
    for e in args.event:
        m, start, recover = e.split(":")
        events[m] = (int(start), int(recover))
    missed_logged = collections.Counter()
    for entry in args.log:
        m, path = entry.split("=", 1)
        with open(path, encoding="latin-1") as f:
            for line in f:
                g = re.search(r": missed (\d+) notification", line)
                if g:
                    missed_logged[m] += int(g.group(1))

    failures = []

    def fail(text):
        if len(failures) < 30:
            print("FAIL: " + text)
        failures.append(text)

    # States: when each disturbed machine went BLOCAL and came back.
    disturbed = {}  # machine -> (from_us, to_us): nothing certain in between
    to_blocal, to_bnet = [], []
    per_machine = collections.defaultdict(list)
    for m, r in reps.items():
        for c in range(r["clients"]):
            trace = r["states"].get(c, [])
            # The client stores BNET itself when it asks, before the LServer's
            # answer: judge only what it was told from the start of sending.
            before = [s for t, s in trace if t <= args.go_us]
            if before and before[-1] != "BNET":
                fail("%s client %d was %s when sending began" % (m, c, before[-1]))
            first_net = next((t for t, s in trace if s == "BNET" and t >= args.go_us), args.go_us)
            if r["final"].get(c) != "BNET":
                fail("%s client %d ended %s" % (m, c, r["final"].get(c)))
            if m not in events:
                left = [(t, s) for t, s in trace if t > first_net and s != "BNET"]
                if left:
                    fail("%s client %d left BNET undisturbed: %s" % (m, c, left[:3]))
                continue
            start, recover = events[m]
            down = next((t for t, s in trace if t >= start and s == "BLOCAL"), None)
            if down is None:
                fail("%s client %d never told BLOCAL after the event" % (m, c))
                continue
            up = next((t for t, s in trace if t > down and s == "BNET"), None)
            if up is None:
                fail("%s client %d never BNET again" % (m, c))
                continue
            to_blocal.append((down - start) / 1e6)
            to_bnet.append((up - recover) / 1e6)
            per_machine[m].append(((down - start) / 1e6, (up - recover) / 1e6))
            if down - start > args.blocal_within * 1e6:
                fail("%s client %d told BLOCAL %.2f s after the event" % (m, c, (down - start) / 1e6))
            if up - recover > args.bnet_within * 1e6:
                fail("%s client %d BNET %.2f s after the recovery" % (m, c, (up - recover) / 1e6))
            # A second either side: what was on its way when the link went.
            lo, hi = disturbed.get(m, (start - 1000000, up + 1000000))
            disturbed[m] = (min(lo, start - 1000000), max(hi, up + 1000000))

    def calm(m, t):
        return m not in disturbed or not (disturbed[m][0] <= t <= disturbed[m][1])

    sent = {}  # (machine, client, round) -> (at, state)
    for m, r in reps.items():
        for c, rnd, at, state in r["sent"]:
            sent[(m, c, rnd)] = (at, state)

    may_lose = args.max_lost_share > 0
    crossing, local, steady = [], [], []
    lost = collections.Counter()  # machine -> broadcasts its clients should have had and did not
    due = 0  # broadcasts that had to arrive
    counted = 0
    for m, r in reps.items():
        for c in range(r["clients"]):
            got = collections.Counter()
            last_round = {}
            last_from = {}  # sender's machine -> when the latest one received from it was sent
            for at, sm, sc, rnd, sat in r["recv"].get(c, []):
                key = (sm, sc, rnd)
                if key not in sent:
                    fail("%s client %d got a notification never sent: %s" % (m, c, key))
                    continue
                if (sm, sc) == (m, c):
                    fail("%s client %d got its own notification back" % (m, c))
                got[key] += 1
                if got[key] == 2:
                    fail("%s client %d got %s twice" % (m, c, key))
                if last_round.get((sm, sc), -1) >= rnd:
                    fail("%s client %d got %s out of its sender's order" % (m, c, key))
                last_round[(sm, sc)] = max(rnd, last_round.get((sm, sc), -1))
                last_from[sm] = max(sat, last_from.get(sm, -1))
                counted += 1
                if sm == m:
                    local.append((at - sat) / 1000.0)
                elif calm(sm, sat) and calm(m, sat):
                    crossing.append((at - sat) / 1000.0)
                    if sat < args.steady_until_us:
                        steady.append((at - sat) / 1000.0)
            # What had to arrive, and what a disturbed receiver may miss.
            missing_certain = missing_possible = 0
            for key, (sat, state) in sent.items():
                sm, sc, _ = key
                if (sm, sc) == (m, c):
                    continue
                must = sm != m and calm(sm, sat) and state == "BNET" and (calm(m, sat) or args.keeps_sessions)
                due += must
                if got[key]:
                    continue
                # A loss after the last notification that came from the sender's
                # machine shows no gap to the receiving LServer (the numbers run
                # per machine), which therefore cannot count it.
                tail = sat > last_from.get(sm, -1)
                if sm == m:
                    fail("%s client %d lacks the local %s" % (m, c, key))
                elif must:
                    lost[m] += 1
                    if not may_lose:
                        fail("%s client %d lacks %s" % (m, c, key))
                    elif tail:
                        missing_possible += 1
                    else:
                        missing_certain += 1
                        missing_possible += 1
                elif calm(sm, sat) and state == "BNET":
                    missing_certain += 1  # the receiver's own link was down: counted missed
                    missing_possible += 1
                else:
                    missing_possible += 1
            if m in events or may_lose:
                n = missed_logged[m]
                # Published while the receiver was away: the LServer's count lies
                # between what surely was published and what may have been.
                if not (missing_certain <= n <= missing_possible):
                    fail("%s client %d misses %d (up to %d with uncertain ones), its LServer logged %d"
                         % (m, c, missing_certain, missing_possible, n))
                elif m in events:
                    print("%s client %d: %d missed while disturbed, %d logged by its LServer"
                          % (m, c, missing_certain, n))

    for entry in args.status:
        m, path = entry.split("=", 1)
        with open(path, encoding="utf-8") as f:
            st = json.load(f)
        shown = sum(b["missed"] for b in st["brokers"])
        by = sum(x["missed"] for b in st["brokers"] for x in b["missed_by"])
        if shown != missed_logged[m] or by != shown:
            fail("%s: tarn status shows %d missed (%d by origin), its log %d" % (m, shown, by, missed_logged[m]))

    machines = len(reps)
    clients = sum(r["clients"] for r in reps.values())
    print("machines %d, clients %d, notifications sent %d, broadcasts counted %d" %
          (machines, clients, len(sent), counted))
    total_lost = sum(lost.values())
    print("lost: %d of %d broadcasts that had to arrive (%s); allowed: %d" %
          (total_lost, due, ", ".join("%s %d" % kv for kv in sorted(lost.items())) or "none",
           int(args.max_lost_share * due)))
    if total_lost > args.max_lost_share * due:
        fail("%d broadcasts lost, more than %.2f %% of %d" % (total_lost, 100 * args.max_lost_share, due))
    print("crossing latency ms: p50 %.2f p99 %.2f max %.2f (%d broadcasts between calm machines)" %
          (pct(crossing, 50), pct(crossing, 99), max(crossing or [float("nan")]), len(crossing)))
    if steady:
        print("crossing latency ms before any event: p50 %.2f p99 %.2f max %.2f (%d broadcasts)" %
              (pct(steady, 50), pct(steady, 99), max(steady), len(steady)))
    print("local latency ms: p50 %.2f p99 %.2f (%d broadcasts)" % (pct(local, 50), pct(local, 99), len(local)))
    for m in sorted(per_machine):
        v = per_machine[m]
        print("%s: event to BLOCAL s: max %.3f; recovery to BNET s: max %.3f (%d clients)" %
              (m, max(a for a, _ in v), max(b for _, b in v), len(v)))
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
