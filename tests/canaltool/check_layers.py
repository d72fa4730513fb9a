#!/usr/bin/env python3
"""canaltool's folders stand in layers: a file includes only from its own folder and from
folders below it, and the tool's directory holds nothing but its folders, CMakeLists.txt and
at most main.cpp. Prints every violation and exits 1 when there is one."""

import os
import re
import sys

# Top to bottom; folders on one line are peers and include none of each other.
LAYERS = [
    ["cli"],
    ["dump", "replay", "server", "bridge", "traffic", "extcap", "top"],
    ["driver"],
    ["formats"],
    ["common"],
]
ALLOWED_FILES = {"CMakeLists.txt", "main.cpp"}
# Headers from outside the tool: the library's public ones.
OUTSIDE = {"canalusb"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def rank_of(folder):
    for rank, folders in enumerate(LAYERS):
        if folder in folders:
            return rank
    return None


def violations(root):
    found = []
    for entry in sorted(os.listdir(root)):
        path = os.path.join(root, entry)
        if os.path.isdir(path):
            if rank_of(entry) is None:
                found.append(f"{entry}/: a folder outside the layer order")
        elif entry not in ALLOWED_FILES:
            found.append(f"{entry}: only folders, CMakeLists.txt and main.cpp belong here")
    for folder in sorted(os.listdir(root)):
        own = rank_of(folder)
        if own is None:
            continue
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                shown = os.path.relpath(path, root)
                with open(path, encoding="utf-8") as source:
                    text = source.read()
                for included in INCLUDE.findall(text):
                    top = included.split("/")[0] if "/" in included else None
                    if top in OUTSIDE:
                        continue
                    if top is None:
                        found.append(f'{shown}: "{included}" does not name its folder')
                        continue
                    rank = rank_of(top)
                    if rank is None:
                        found.append(f'{shown}: "{included}" is in no layer')
                    elif top != folder and rank <= own:
                        found.append(f'{shown}: "{included}" is not below {folder}/')
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "canaltool")
    found = violations(root)
    for line in found:
        print(line)
    if found:
        return 1
    print("canaltool's layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
