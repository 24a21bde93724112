#!/usr/bin/env python3
"""The demo's last words: its report, then a line saying that it released the blocks that report
showed live (as many as the report's total live_blocks) and that every module came back to zero.

    demo_end_test.py EMULATOR... DEMO"""

import subprocess
import sys

p = subprocess.run(sys.argv[1:] + ["--seconds", "0.5", "--threads", "3"], capture_output=True, text=True,
                   timeout=120)
lines = p.stdout.splitlines()
header = next((line.split() for line in lines if line.startswith("id ")), None)
total = next((line.split() for line in lines if line.startswith("total ")), None)
if p.returncode != 0 or header is None or total is None:
    sys.exit("demo: exit %d, no report:\n%s%s" % (p.returncode, p.stdout[-3000:], p.stderr[-2000:]))
# the total row has no id, component or name: its figures line up with the header's last columns
live = int(total[1:][header.index("live_blocks") - len(header)])
want = "after the report the demo released its %d live blocks: " % live
last = lines[-1]
if not (last.startswith(want) and last.endswith("every one balanced (allocations equal releases, no live bytes)")):
    sys.exit("the last line %r does not say %r... every one balanced" % (last, want))
print("passed:", last)
