"""python3 -m qecontent SOURCE_DIR OUTPUT [options], from tools/: the same as tools/qecontent.py."""
import sys

from .cli import main

sys.argv[0] = "python3 -m qecontent"   # how --help and the usage errors name the command
sys.exit(main(sys.argv[1:]))
