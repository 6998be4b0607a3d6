"""The report of a run: what was seen, then one function per check, each
giving its title, whether it passed and what it found."""
import collections
import json
import statistics

from . import DOCUMENTED, DOCUMENTED_FOR, HOSTILE_PREFIX, REQUEST_TIMEOUT, SHUTDOWN_DEADLINE
from .stack import tail

Check = collections.namedtuple("Check", "title ok detail notes", defaults=((),))


class Seen:
    """What the checks look at, gathered once from the clients and the daemon's log."""

    def __init__(self, soak):
        self.soak = soak
        traffic, hostile = soak.traffic, soak.hostile
        self.audits, self.south = [], collections.Counter()
        with open(soak.stack.out_log) as f:
            for line in f:
                if '"msg":"oss"' in line:
                    self.audits.append(json.loads(line))
                elif '"msg":"south call failed"' in line:
                    self.south[south_kind(json.loads(line).get("err", ""))] += 1
        self.recs = [r for r in traffic.records if r.t0 >= soak.t_start]
        self.answered = [r for r in self.recs if r.status is not None and r.error is None]
        self.by_status = collections.Counter(r.status for r in self.answered) + traffic.bulk
        self.hostile = hostile.entries
        self.hostile_answers = collections.Counter(h["status"] for h in self.hostile if h["status"])
        # The audit lines of each hostile request, by its own path.
        self.hostile_audits = collections.defaultdict(list)
        for a in self.audits:
            if a["path"].startswith(HOSTILE_PREFIX):
                self.hostile_audits[a["path"]].append(a["status"])

    def summary(self):
        """Lines that describe the run before the checks judge it."""
        soak, traffic = self.soak, self.soak.traffic
        kinds = collections.Counter(r.kind for r in self.recs)
        lines = [f"traffic: {len(self.recs)} mixed requests ({', '.join(f'{k} {v}' for k, v in kinds.most_common())}), "
                 f"{sum(traffic.bulk.values())} bulk (h2load), {len(self.hostile)} hostile clients",
                 f"answers by status: {dict(sorted(self.by_status.items()))}",
                 f"failed core calls as the daemon logged them: {dict(self.south.most_common())}"]
        partial = collections.Counter(
            f"{r.proto} {r.error or 'no answer'}{' after status ' + str(r.status) if r.status else ''}"
            f"{' (sent after SIGTERM)' if r.t0 >= soak.sigterm_at else ''}"
            for r in self.recs if r.sent and (r.error is not None or r.status is None))
        if partial:
            lines.append(f"sent without a whole answer: {dict(partial.most_common(8))}")
        samples = soak.sampler.samples
        if samples:
            thr = [s[3] for s in samples]
            con = [s[4] for s in samples]
            lines.append(f"threads {min(thr)}-{max(thr)}, connections {min(con)}-{max(con)}, {len(samples)} samples")
        return lines


def daemon_alive(seen):
    soak = seen.soak
    died_at = soak.sampler.died_at
    return Check("daemon alive until SIGTERM", died_at is None,
                 "yes" if died_at is None else f"gone {died_at - soak.t_start:.1f} s into the run "
                                               f"(status {soak.stack.daemon.returncode}); "
                                               f"stderr: {tail(soak.stack.err_log)}")


def statuses_documented(seen):
    bad = collections.Counter({s: n for s, n in (seen.by_status + seen.hostile_answers).items() if s not in DOCUMENTED})
    bad.update(f"{r.kind} {r.status}" for r in seen.answered
               if r.status in DOCUMENTED and r.status not in DOCUMENTED_FOR.get(r.kind, DOCUMENTED))
    total = sum(seen.by_status.values())
    return Check("every status documented", not bad,
                 f"undocumented {dict(bad)}" if bad else f"{total + sum(seen.hostile_answers.values())} answers")


def admitted_not_cut(seen):
    """Resets of admitted requests before SIGTERM."""
    bulk_failed = seen.soak.traffic.bulk_failed
    cut = [r for r in seen.recs if r.error and r.sent and r.t0 < seen.soak.sigterm_at]
    why = collections.Counter(f"{r.proto} {r.kind} {r.error}" for r in cut)
    return Check("no reset or dropped stream on an admitted request", not cut and not bulk_failed,
                 f"{len(cut)} mixed {dict(why.most_common(6))}; bulk {bulk_failed[:3]}" if cut or bulk_failed
                 else "none")


def one_audit_line_per_answer(seen):
    """One audit line per answer with the same status, hostile clients apart."""
    by_status = collections.Counter(seen.by_status)
    audit_status = collections.Counter(a["status"] for a in seen.audits if not a["path"].startswith(HOSTILE_PREFIX))
    # Hostile requests that got an answer: one audit line on their own path.
    for h in seen.hostile:
        audited = seen.hostile_audits[h["path"]]
        if h["status"]:
            by_status[("hostile", h["status"])] += 1
            for st in audited[:1]:
                audit_status[("hostile", st)] += 1
            if len(audited) > 1:
                audit_status[("hostile", "extra")] += 1
        elif h["kind"] == "broken_chunked" and audited and h["outcome"] != "at shutdown":
            # the client waited to the end, yet the answer the audit line reports never came
            audit_status[("audited, never sent", audited[0])] += 1
    # answers cut at the deadline may be audited without reaching us; no other slack
    diff = {s: (by_status.get(s, 0), audit_status.get(s, 0)) for s in set(by_status) | set(audit_status)
            if by_status.get(s, 0) != audit_status.get(s, 0)}
    return Check("one audit line per answer, same status", not diff,
                 f"(answers, audit lines) by status {diff}" if diff else f"{sum(audit_status.values())} lines")


def leavers_audited(seen):
    """Clients that left mid-request: one audit line each."""
    left = [h for h in seen.hostile if h["kind"].startswith("leave_mid_request") and h["outcome"] == "left"]
    per_path = collections.Counter(a["path"] for a in seen.audits if a["path"].startswith(HOSTILE_PREFIX))
    missing = [h for h in left if per_path[h["path"]] == 0]
    doubled = [h for h in left if per_path[h["path"]] > 1]
    left_status = collections.Counter(a["status"] for a in seen.audits if a["path"] in {h["path"] for h in left})
    return Check("clients that leave mid-request leave one audit line", not missing and not doubled,
                 f"{len(left)} left, no audit line for {len(missing)}, more than one for {len(doubled)}; "
                 f"audited statuses {dict(left_status)}")


def hostile_let_go(seen):
    """Hostile clients let go within the daemon's time-outs."""
    limit = {"slow_headers": 5 + 5, "h2_stream_left_open": REQUEST_TIMEOUT + 5 + 5,
             "broken_chunked": REQUEST_TIMEOUT + 5 + 5}
    held = collections.Counter()
    count = collections.Counter()
    for h in seen.hostile:
        if h["kind"] in limit and h["held"] is not None:
            count[h["kind"]] += 1
            if h["outcome"] == "held" or h["held"] > limit[h["kind"]]:
                held[h["kind"]] += 1
    outcomes = collections.Counter(f"{h['kind']}:{h['outcome']}" for h in seen.hostile if h["kind"] in limit)
    longest = {k: max(h["held"] for h in seen.hostile if h["kind"] == k and h["held"] is not None)
               for k in count}
    notes = []
    chunked = [h for h in seen.hostile if h["kind"] == "broken_chunked" and "sent" in h]
    if chunked:
        audited = collections.Counter(st for h in chunked for st in seen.hostile_audits[h["path"]])
        notes.append(f"broken chunked bodies: {len(chunked)}, up to {max(h['sent'] for h in chunked) >> 10} KiB sent "
                     f"before the daemon stopped reading, answers "
                     f"{dict(collections.Counter(h['status'] for h in chunked))}, audit lines {dict(audited)}")
    return Check("hostile clients let go within the time-outs", not held,
                 f"held past the time-out {dict(held)} of {dict(count)}; outcomes {dict(outcomes)}; "
                 f"longest hold (s) { {k: round(v, 1) for k, v in longest.items()} }", notes)


def within_band(seen, idx, name, unit, band, drift, floor, fmt):
    """Sample column idx after warm-up: its spread within band, and no upward
    drift past drift of its start (at least floor)."""
    soak = seen.soak
    warm = soak.t_start + max(10, 0.2 * (soak.t_end - soak.t_start))
    vals = [s[idx] for s in soak.sampler.samples if warm <= s[0] <= soak.t_end]
    if len(vals) < 6:
        return Check(f"{name} within a band", False, f"only {len(vals)} samples after warm-up")
    third = len(vals) // 3
    first, last = statistics.median(vals[:third]), statistics.median(vals[-third:])
    middle = statistics.median(vals[third:-third])
    allowed = max(first * drift, floor)
    spread = max(vals) - min(vals)
    # A step that stops (an allocator taking a new region under a heavier
    # round) may reach twice the allowance if the last third is flat; steady
    # growth that passes this passes the plain rule too.
    stepped = last - first <= 2 * allowed and last - middle <= allowed / 4
    ok = spread <= band and (last - first <= allowed or stepped)
    return Check(f"{name} within a band", ok,
                 f"{fmt(min(vals))}-{fmt(max(vals))} {unit}, median first third {fmt(first)}, "
                 f"middle third {fmt(middle)}, last third {fmt(last)}")


def memory_in_band(seen):
    return within_band(seen, 1, "resident memory", "MiB", 96 * 1024, 0.10, 8 * 1024, lambda v: f"{v / 1024:.1f}")


def descriptors_in_band(seen):
    return within_band(seen, 2, "open descriptors", "", 400, 0.25, 24, lambda v: f"{v:.0f}")


def inflight_answered(seen):
    """After SIGTERM: every request in flight answered or cut at the deadline."""
    sigterm_at = seen.soak.sigterm_at
    inflight = [r for r in seen.soak.traffic.records
                if r.sent and r.t0 < sigterm_at and (r.t1 is None or r.t1 >= sigterm_at)]
    lost = [r for r in inflight if r.error is not None or r.status is None]
    early = [r for r in lost if r.t1 is None or r.t1 - sigterm_at < SHUTDOWN_DEADLINE - 0.5]
    # When and where each early cut was sent tells a request still on its way
    # at SIGTERM from one the daemon had.
    sent = "; ".join(f"{r.kind} sent {1000 * (sigterm_at - r.t0):.1f} ms before SIGTERM as the "
                     f"{'first' if r.fresh else 'next'} request of its connection" for r in early)
    return Check("in-flight requests answered or cut at the deadline after SIGTERM", not early,
                 f"{len(inflight)} in flight, {len(inflight) - len(lost)} answered, {len(lost) - len(early)} cut at "
                 f"the deadline, {len(early)} cut early "
                 f"{dict(collections.Counter(f'{r.proto} {r.error}' for r in early))}" + (f" ({sent})" if sent else ""))


def clean_exit(seen):
    soak = seen.soak
    return Check("exit status 0 after SIGTERM", soak.exit_status == 0,
                 f"status {soak.exit_status} after {soak.stopped_at - soak.sigterm_at:.1f} s"
                 + ("" if soak.exit_status == 0 else f"; stderr: {tail(soak.stack.err_log)}"))


CHECKS = (daemon_alive, statuses_documented, admitted_not_cut, one_audit_line_per_answer, leavers_audited,
          hostile_let_go, memory_in_band, descriptors_in_band, inflight_answered, clean_exit)


def report(soak):
    """Prints what was seen and each check's verdict; 1 when any failed."""
    seen = Seen(soak)
    for line in seen.summary():
        print(line)
    failed = 0
    for check in CHECKS:
        c = check(seen)
        for note in c.notes:
            print(note)
        print(f"{'ok  ' if c.ok else 'FAIL'}  {c.title}: {c.detail}")
        failed += not c.ok
    print(f"{len(CHECKS) - failed} passed, {failed} failed")
    return 1 if failed else 0


def south_kind(err):
    """The kind of core failure behind a "south call failed" line."""
    for key, kind in (("Failed to connect", "refused (core down)"), ("timed out", "timed out"),
                      ("reset", "reset"), ("Recv failure", "reset"), ("core 50", "500/503"),
                      ("core ", "other core status"), ("syntax", "not JSON"), ("parse", "not JSON"),
                      ("canceled", "cancelled (client gone)")):
        if key in err:
            return kind
    return "other"
