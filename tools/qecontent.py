#!/usr/bin/python3
"""Compiles a game folder of text sources into the engine's resources.

    qecontent.py SOURCE_DIR OUTPUT [--archive] [options]

The command of the content tool, which is the package qecontent/ beside this
file (one module for each step; qecontent/cli.py holds the options and the
full description, which --help prints).
Run with Debian's interpreter (/usr/bin/python3: python3-protobuf, python3-lz4).
"""
import sys

from qecontent.cli import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
