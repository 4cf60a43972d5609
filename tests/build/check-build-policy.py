#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
# Every C++ compile in the given compilation databases (the host tree's and
# the image's) carries the build policy's flags and takes none of them back:
# no -w, no -Wno-error, no -Wno-<flag> for a flag of the policy.
#
#   check-build-policy.py compile_commands.json... -- FLAG...
import json
import shlex
import sys

split = sys.argv.index("--")
databases, flags = sys.argv[1:split], sys.argv[split + 1:]
undoing = {"-w"} | {"-Wno-" + flag[2:] for flag in flags if flag.startswith("-W")}
faults = []
for database in databases:
    with open(database) as file:
        entries = json.load(file)
    if not entries:
        faults.append(f"{database}: no compile commands")
    for entry in entries:
        words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        missing = [flag for flag in flags if flag not in words]
        undone = [word for word in words if word in undoing or word.startswith("-Wno-error")]
        if missing or undone:
            faults.append(f"{entry['file']}: missing {' '.join(missing) or 'nothing'}, "
                          f"undone by {' '.join(undone) or 'nothing'}")
    print(f"{database}: {len(entries)} compile commands")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
