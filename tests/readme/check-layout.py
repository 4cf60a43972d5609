#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
# The README's layout table against the tree: the folders it marks as the
# image's are exactly those of the driver's sources and headers in
# cmake/DriverSources.cmake, every folder it names exists, and every folder
# of the tree has its row (a row for a subfolder, tools/quarn-fv/, counts for
# its parent).
#
#   check-layout.py SOURCE_DIR
import os
import re
import subprocess
import sys

source = sys.argv[1]
readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
cmake = open(os.path.join(source, "cmake", "DriverSources.cmake"), encoding="utf-8").read()
problems = []

section = re.search(r"^## Layout\n(.*?)^## ", readme, re.M | re.S)
if not section:
    sys.exit("README.md: no '## Layout' section")
rows = {}
for line in section.group(1).splitlines():
    cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
    if len(cells) >= 3 and cells[0].startswith("`"):
        rows[cells[0].strip("`").rstrip("/")] = cells[1]
if not rows:
    sys.exit("README.md: the layout table has no rows")


def cmake_list(name):
    found = re.search(r"set\(" + name + r"\s(.*?)\)", cmake, re.S)
    if not found:
        sys.exit("cmake/DriverSources.cmake: no " + name)
    return re.findall(r'"?([^\s"]+)"?', found.group(1))


image = set()
for entry in cmake_list("QUARN_DRIVER_SOURCES") + cmake_list("QUARN_DRIVER_INCLUDES"):
    relative = entry.replace("${PROJECT_SOURCE_DIR}", "").strip("/")
    if relative:
        image.add(relative.split("/")[0])
marked = {folder.split("/")[0] for folder, cell in rows.items() if cell == "yes"}
for folder in sorted(image - marked):
    problems.append(f"{folder}/ is in the image (cmake/DriverSources.cmake) but not marked so")
for folder in sorted(marked - image):
    problems.append(f"{folder}/ is marked as in the image but cmake/DriverSources.cmake has none of it")

for folder in sorted(rows):
    if not os.path.isdir(os.path.join(source, folder)):
        problems.append(f"{folder}/ has a row but is not in the tree")

try:
    files = subprocess.run(["git", "-C", source, "ls-files"], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    top = {path.split("/")[0] for path in files if "/" in path}
except (OSError, subprocess.CalledProcessError):
    top = {name for name in os.listdir(source) if os.path.isdir(os.path.join(source, name))}
top = {name for name in top if not name.startswith(".") and name != "build"}
named = {folder.split("/")[0] for folder in rows}
for folder in sorted(top - named):
    problems.append(f"{folder}/ is in the tree but has no row")

for problem in problems:
    print("README.md layout: " + problem)
if problems:
    sys.exit(1)
print(f"{len(rows)} rows; the image: " + ", ".join(f"{f}/" for f in sorted(image)))
