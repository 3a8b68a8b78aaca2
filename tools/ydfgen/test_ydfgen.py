#!/usr/bin/python3
"""Checks of the schema generator on small schemas written here.

Usage: test_ydfgen.py PROTOC

Every bad schema must end the generator with exit code 1 and one line
"ydfgen: error: ..." on standard error (never a Python traceback), naming the
fault; a good schema must generate its header and source.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
YDFGEN = os.path.join(HERE, "ydfgen.py")

HEAD = 'syntax = "proto2";\npackage t;\n'

# (name, {file: text}, file to generate, text the error line must hold)
BAD = [
    ("no package",
     {"a_ydf.proto": 'syntax = "proto2";\nmessage m { optional uint32 x = 1; }\n'},
     "a_ydf.proto", "a_ydf.proto: a schema needs a package"),
    ("imported schema without a package",
     {"base_ydf.proto": 'syntax = "proto2";\nmessage inner { optional uint32 x = 1; }\n',
      "user_ydf.proto": HEAD + 'import "base_ydf.proto";\nmessage outer { optional inner i = 1; }\n'},
     "user_ydf.proto", "base_ydf.proto: a schema needs a package"),
    ("fields that make one member",
     {"a_ydf.proto": HEAD + "message m { optional uint32 foo_bar = 1; optional uint32 fooBar = 2; }\n"},
     "a_ydf.proto", 'a_ydf.proto: m: fields "foo_bar" and "fooBar" both become m_FooBar'),
    ("doubled underscore",
     {"a_ydf.proto": HEAD + "message m { optional string a_b = 1; optional string a__b = 2; }\n"},
     "a_ydf.proto", 'fields "a_b" and "a__b" both become m_AB'),
    ("a oneof named like a field",
     {"a_ydf.proto": HEAD + "message m { optional uint32 pick = 1; oneof pick_ { uint32 x = 2; float y = 3; } }\n"},
     "a_ydf.proto", 'fields or oneofs "pick" and "pick_" both become m_Pick'),
    ("a oneof member named like the selector",
     {"a_ydf.proto": HEAD + "message m { oneof pick { uint32 selected = 1; float y = 2; } }\n"},
     "a_ydf.proto", "m_Selected"),
    ("a field named like the descriptor member",
     {"a_ydf.proto": HEAD + "message m { optional uint32 YDFDescriptor = 1; }\n"},
     "a_ydf.proto", "m_YDFDescriptor"),
    ("messages that make one record",
     {"a_ydf.proto": HEAD + "message foo_bar { optional uint32 x = 1; }\nmessage FooBar { optional uint32 y = 1; }\n"},
     "a_ydf.proto", 'types or enumerators "foo_bar" and "FooBar" both become FooBar'),
    ("a message and an enum that make one name",
     {"a_ydf.proto": HEAD + "enum stage { S_A = 0; }\nmessage Stage { optional stage s = 1; }\n"},
     "a_ydf.proto", "both become Stage"),
    ("types of two files of one package",
     {"one_ydf.proto": HEAD + "message foo_bar { optional uint32 x = 1; }\n",
      "two_ydf.proto": HEAD + 'import "one_ydf.proto";\nmessage fooBar { optional foo_bar f = 1; }\n'},
     "two_ydf.proto", "both become FooBar"),
    ("a name with no C++ form",
     {"a_ydf.proto": HEAD + "message _1st { optional uint32 x = 1; }\n"},
     "a_ydf.proto", '"_1st" makes no C++ name'),
    ("a nested type used from another file",
     {"one_ydf.proto": HEAD + "message holder { message inner { optional uint32 x = 1; } }\n",
      "two_ydf.proto": HEAD + 'import "one_ydf.proto";\nmessage user { optional holder.inner i = 1; }\n'},
     "two_ydf.proto", "message type t.holder.inner is not supported"),
    ("nested types",
     {"a_ydf.proto": HEAD + "message m { message n { optional uint32 x = 1; } optional n v = 1; }\n"},
     "a_ydf.proto", "nested types are not supported"),
]

GOOD = {"a_ydf.proto": HEAD + "enum stage { S_A = 0; S_B = 1; }\n"
        "message m { optional uint32 foo_bar = 1; optional stage s = 2 [default = S_B];\n"
        "  oneof pick { uint32 x = 3; string y = 4; } optional m next = 5; }\n"}


def write_files(folder, files):
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as fh:
            fh.write(text)


def run_generator(protoc, folder, files, target):
    """(exit code, standard error) of the generator over a descriptor set of `files`."""
    write_files(folder, files)
    descriptors = os.path.join(folder, "set.descriptors")
    subprocess.run([protoc, "-I" + folder, "--include_imports", "--descriptor_set_out=" + descriptors,
                    os.path.join(folder, target)], check=True, capture_output=True)
    return run_ydfgen(descriptors, os.path.join(folder, "out"), target)


def run_ydfgen(descriptors, out_dir, target):
    done = subprocess.run([sys.executable, YDFGEN, "--descriptor-set", descriptors, "--out-dir", out_dir, target],
                          capture_output=True, text=True)
    return done.returncode, done.stderr


def check_error(code, stderr, expected):
    """Empty when the run failed as a schema error holding `expected`; else what went wrong."""
    lines = stderr.splitlines()
    if code != 1:
        return "exit code %d, not 1; stderr:\n%s" % (code, stderr)
    if len(lines) != 1 or not lines[0].startswith("ydfgen: error: "):
        return "stderr is not one error line:\n%s" % stderr
    if expected not in lines[0]:
        return "error line lacks %r:\n%s" % (expected, lines[0])
    return ""


def main(argv):
    if len(argv) != 1:
        sys.stderr.write(__doc__)
        return 2
    protoc = argv[0]
    passed = failed = 0

    def report(name, problem):
        nonlocal passed, failed
        if problem:
            failed += 1
            print("FAIL %s: %s" % (name, problem))
        else:
            passed += 1
            print("ok   %s" % name)

    for name, files, target, expected in BAD:
        with tempfile.TemporaryDirectory() as folder:
            code, stderr = run_generator(protoc, folder, files, target)
            report(name, check_error(code, stderr, expected))

    with tempfile.TemporaryDirectory() as folder:
        code, stderr = run_ydfgen(os.path.join(folder, "missing.descriptors"), folder, "a_ydf.proto")
        report("a missing descriptor set", check_error(code, stderr, "missing.descriptors"))
        with open(os.path.join(folder, "junk.descriptors"), "wb") as fh:
            fh.write(b"\xff\xff\xff")
        code, stderr = run_ydfgen(os.path.join(folder, "junk.descriptors"), folder, "a_ydf.proto")
        report("a corrupt descriptor set", check_error(code, stderr, "junk.descriptors"))

    with tempfile.TemporaryDirectory() as folder:
        code, stderr = run_generator(protoc, folder, GOOD, "a_ydf.proto")
        header = os.path.join(folder, "out", "a_ydf.h")
        problem = ""
        if code != 0 or stderr:
            problem = "exit code %d; stderr:\n%s" % (code, stderr)
        elif not os.path.exists(header) or not os.path.exists(os.path.join(folder, "out", "a_ydf.cpp")):
            problem = "no generated files"
        else:
            with open(header, encoding="utf-8") as fh:
                text = fh.read()
            for member in ("uint32_t m_FooBar;", "uint8_t m_Selected;", "qeTYDF::M* m_Next;"):
                if member not in text:
                    problem = "header lacks %r" % member
        report("a good schema", problem)

    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
