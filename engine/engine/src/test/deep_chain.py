#!/usr/bin/python3
"""Writes the deep chain test game's chain into a folder of sources.

    deep_chain.py OUT LINKS

OUT/chain/p<i>.go holds the factory OUT/chain/f<i>.factory of p<i+1>, for i
from 0 to LINKS - 1; the last prototype holds nothing."""
import os
import sys


def main():
    out, links = sys.argv[1], int(sys.argv[2])
    folder = os.path.join(out, "chain")
    os.makedirs(folder, exist_ok=True)
    for i in range(links):
        with open(os.path.join(folder, "p%d.go" % i), "w") as f:
            if i + 1 < links:
                f.write('components {\n  id: "next"\n  component: "/chain/f%d.factory"\n}\n' % i)
        if i + 1 < links:
            with open(os.path.join(folder, "f%d.factory" % i), "w") as f:
                f.write('prototype: "/chain/p%d.go"\n' % (i + 1))


if __name__ == "__main__":
    main()
