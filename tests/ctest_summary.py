#!/usr/bin/env python3
"""ctest_summary.py SHOW_JSON JUNIT_XML: one line per test program (counts and
time), then every failed test's output in full, then "N passed, N failed"."""
import json
import os
import sys
import xml.etree.ElementTree as ET


def suite_of(test):
    cmd = test.get("command") or []
    if cmd:
        prog = os.path.basename(cmd[0])
        if prog not in ("sh", "bash", "cmake"):
            return prog
    return test["name"]


def main():
    show, junit = sys.argv[1], sys.argv[2]
    suites = {t["name"]: suite_of(t) for t in json.load(open(show)).get("tests", [])}
    order, rows, failures = [], {}, []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        suite = suites.get(name, name)
        if suite not in rows:
            order.append(suite)
            rows[suite] = {"passed": 0, "failed": 0, "skipped": 0, "time": 0.0}
        row = rows[suite]
        row["time"] += float(case.get("time") or 0)
        status = case.get("status", "")
        if case.find("failure") is not None or status == "fail":
            row["failed"] += 1
            out = case.findtext("system-out") or ""
            failures.append((name, out))
        elif case.find("skipped") is not None or status in ("disabled", "notrun"):
            row["skipped"] += 1
        else:
            row["passed"] += 1
    total = {"passed": 0, "failed": 0, "skipped": 0}
    for suite in order:
        r = rows[suite]
        for k in total:
            total[k] += r[k]
        extra = f", {r['skipped']} skipped" if r["skipped"] else ""
        mark = "FAILED" if r["failed"] else "ok"
        print(f"  {mark:6} {suite}: {r['passed']} passed, {r['failed']} failed{extra} "
              f"({r['time']:.1f} s)")
    for name, out in failures:
        print(f"---- FAILED: {name}")
        print(out.rstrip())
    extra = f", {total['skipped']} skipped" if total["skipped"] else ""
    print(f"{total['passed']} passed, {total['failed']} failed{extra}")
    return 1 if total["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
