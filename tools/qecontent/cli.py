"""Compiles a game folder of text sources into the engine's resources.

    qecontent.py SOURCE_DIR OUTPUT [--archive] [options]

Every file below SOURCE_DIR is a resource whose path is its path below the
folder ("main/player.script" is "/main/player.script"). What happens to it
depends on its extension:

  * an extension listed in the type table (tools/qecontent_types.txt: source
    extension, compiled extension, schema file, message) is compiled into a
    data description message with the compiled extension. The source is the
    message in protobuf text form, except for the types whose message is
    game_object.lua_module (.script, .lua, .render_script, ...): those sources
    are Lua, wrapped into the message with their text, file name, the modules
    they require and the properties they declare with go.property;
  * "project" (the INI settings file game.project) is checked and written as
    "projectc" (game.projectc);
  * ".vp", ".fp" and ".cp" are GLSL stages; they are not resources of their
    own but make shader programs ("spc"): a message with the fields
    vertex_program and fragment_program (a material) gets the program of that
    pair in its field "program" ("/m/sprite.vp" + "/m/sprite.fp" make
    "/m/sprite.spc"; differing names make "/m/<vp>_<fp>.spc"), and a
    reference to a ".cp" file names the program "<name>.spc" of that stage;
  * ".png" becomes "texturec" (one RGBA alternative, no mipmaps, colours
    premultiplied by alpha unless --straight-alpha matches its path, rows
    stored bottom row first: v 0 is the picture's bottom edge) when the type
    table lists texturec; a picture that tile sources are cut from only
    where a compiled message or the project file names it;
  * a texture set (".textureset") gets its size from its picture and, as a
    tile source without tex_coords, one frame per tile of the picture in a
    picture of its own, "<file>_generated_tiles.texturec", where a margin of
    its edge pixels rings each tile (a tile source holds at most the 65535
    tiles a tile map can number). That picture keeps the picture's columns
    within 16384 pixels a side, else takes columns that fit; where none
    fits, the set draws from the picture as it is (warned), and is refused
    when the picture is larger too;
    tex_coords and tex_dims may be written as lists of numbers; frame and
    page indices default to one per frame, and animations are checked
    against the frames; the animation a sprite, GUI node, particle emitter
    or model names must be in its set when the build makes the set;
  * a type listed with "-" for its proto and message is copied as it is under
    its compiled extension (".wav" becomes ".wavc");
  * anything else is copied as it is (files the game reads itself);
    dot files, CMakeLists.txt and *.md files are skipped.

Inside every compiled message, strings that name a source path
("/main/player.script") are rewritten to the compiled path
("/main/player.scriptc"); so are such values in the project file. Every other
path a message names, whatever its extension, must be made by the build (or be
a source it read), else a warning names it.

Components written inside a prototype (embedded_components: id, type = a source
extension, data = the source text) and game objects written inside a
collection (embedded_instances: data = the prototype's text) are compiled as
resources of their own, "<file>_generated_<id>.<type>" beside the file, and
referred to in their place.

--extra-source DIR adds the files of another folder under the same resource
paths as SOURCE_DIR (art or fonts that a build step writes); a path that both
folders give is an error.

Built-in resources (the repository's builtins/content, or --builtins DIR) are
compiled with the game under "/builtins/" unless --no-builtins is given.

OUTPUT is a folder of compiled files, or with --archive a folder holding
game.arci, game.arcd and game.qeanifest (tools/mkarchive.py) and the compiled
project file(s) beside them. A folder written by this tool is emptied before
it is written again; the tool refuses to write into any other non-empty folder.

The tool's own refusals (bad sources, options that do not go together,
--werror with warnings) print "qecontent: error: ..." (naming the source file
where there is one), write nothing and exit with status 1. A command line the
option parser cannot read (an unknown option, an option without its value, a
missing SOURCE_DIR or OUTPUT) prints the usage and "qecontent.py: error: ..."
and exits with status 2.
Run with Debian's interpreter (/usr/bin/python3: python3-protobuf, python3-lz4).
"""
import argparse
import os
import sys
import tempfile

from .build import Build
from .common import REPO_DIR, TOOLS_DIR, ContentError
from .output import prepare_output, write_embedded, write_tree

# The modules beyond the standard library, each with its Debian package and whether only --archive needs it.
NEEDED_MODULES = (("google.protobuf", "python3-protobuf", False), ("lz4.block", "python3-lz4", True))


def missing_module(archive):
    """The error that names the first module the run needs and this interpreter lacks, or None."""
    for module, package, archive_only in NEEDED_MODULES:
        if archive_only and not archive:
            continue
        try:
            __import__(module)
        except ImportError:
            return ("this Python (%s) has no module %s, which Debian's package %s installs for /usr/bin/python3"
                    % (sys.executable, module, package))
    return None


def option_refusal(args):
    """Why the options the parser read do not go together, or None."""
    if not args.prefix.startswith("/") or not args.prefix.endswith("/"):
        return "--prefix must start and end with '/', not '%s'" % args.prefix
    for option, given in (("--compress", args.compress), ("--embed", args.embed)):
        if given and not args.archive:
            return "%s needs --archive" % option
    return None


def main(argv):
    parser = argparse.ArgumentParser(prog="qecontent.py", description=__doc__.splitlines()[0], epilog="\n".join(__doc__.splitlines()[2:]),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source_dir", help="the game folder of text sources")
    parser.add_argument("output", help="folder that receives the compiled files (or the archive with --archive)")
    parser.add_argument("--archive", action="store_true", help="write game.arci, game.arcd and game.qeanifest")
    parser.add_argument("--compress", action="store_true", help="with --archive: LZ4-compress the archive entries")
    parser.add_argument("--embed", metavar="FILE.cpp", help="with --archive: also write the archive as C++ arrays "
                        "returned by qeEngine::GetBuiltins")
    parser.add_argument("--extra-source", action="append", metavar="DIR",
                        help="another folder of sources under the same prefix (files a build step made); "
                             "a path given by two folders is an error")
    parser.add_argument("--prefix", default="/", help="resource path of the source folder (default: /)")
    parser.add_argument("--builtins", default=os.path.join(REPO_DIR, "builtins", "content"),
                        help="folder of built-in sources, compiled under /builtins/ (default: the repository's "
                        "builtins/content)")
    parser.add_argument("--no-builtins", dest="builtins", action="store_const", const=None, help="leave the built-ins out")
    parser.add_argument("--types", default=os.path.join(TOOLS_DIR, "qecontent_types.txt"), help="the type table")
    parser.add_argument("--proto-path", help="schema folders separated by ':' (default: engine/*/proto of the repository)")
    parser.add_argument("--protoc", default="protoc", help="the protobuf compiler (default: protoc)")
    parser.add_argument("--luajit", default="luajit", help="LuaJIT, which checks Lua syntax (default: luajit; "
                        "'' skips the check)")
    parser.add_argument("--bytecode", action="store_true", help="store LuaJIT bytecode beside the Lua source text")
    parser.add_argument("--straight-alpha", action="append", metavar="PATTERN",
                        help="keep the colours of the pictures whose resource paths match PATTERN (shell-style: "
                             "'/masks/*', '*' for all) as they are; every other PNG is stored premultiplied by its "
                             "alpha, as the built-in materials blend")
    parser.add_argument("--werror", action="store_true", help="treat warnings as errors")
    parser.add_argument("-v", "--verbose", action="store_true", help="print one line per written resource")
    args = parser.parse_args(argv)
    refusal = option_refusal(args)
    if refusal:
        print("qecontent: error: %s" % refusal, file=sys.stderr)
        return 1
    if args.builtins and not os.path.isdir(args.builtins):
        args.builtins = None
    missing = missing_module(args.archive)
    if missing:
        print("qecontent: error: %s" % missing, file=sys.stderr)
        return 1

    try:
        build = Build(args)
        build.run()
        if args.werror and build.warnings:
            raise ContentError(args.source_dir, "%d warning(s) treated as errors" % build.warnings)
        prepare_output(args.output)
        if args.archive:
            import mkarchive
            with tempfile.TemporaryDirectory() as scratch:
                tree = os.path.join(scratch, "tree")
                os.makedirs(tree)
                write_tree(tree, build.outputs)
                archive_args = [args.output, "--root", tree]
                if args.compress:
                    archive_args.append("--compress")
                try:
                    written = mkarchive.main(archive_args) == 0
                except SystemExit:   # its argument errors
                    written = False
                if not written:
                    raise ContentError(args.output, "the archive could not be written")
            write_tree(args.output, build.projects)
            if args.embed:
                parts = []
                for extension in (".arci", ".arcd", ".qeanifest"):
                    with open(os.path.join(args.output, "game" + extension), "rb") as fh:
                        parts.append(fh.read())
                write_embedded(args.embed, *parts)
        else:
            write_tree(args.output, build.outputs)
            write_tree(args.output, build.projects)
        if args.verbose:
            for path in sorted(list(build.outputs) + list(build.projects)):
                data = build.outputs.get(path, build.projects.get(path))
                print("%-50s %8d bytes" % (path, len(data)))
    except ContentError as error:
        print("qecontent: error: %s" % error, file=sys.stderr)
        return 1
    return 0
