# qe_add_content(<target> SOURCE_DIR <dir> OUTPUT_DIR <dir>
#                [ARCHIVE] [COMPRESS] [NO_BUILTINS] [BYTECODE]
#                [PREFIX </path/>] [EMBED <file.cpp>]
#                [EXTRA_SOURCE_DIR <dir> EXTRA_SOURCES <files...>])
# Compiles a folder of text sources into engine resources at build time with
# tools/qecontent.py (the command of the package tools/qecontent/): a
# folder of compiled files in OUTPUT_DIR, or with ARCHIVE the archive
# game.arci/.arcd/.qeanifest there (COMPRESS: LZ4 entries), the compiled
# project file beside it either way. The built-in resources of
# builtins/content are compiled in under "/builtins/" unless NO_BUILTINS is
# given. EMBED (with ARCHIVE) also writes the archive as a C++
# source returning it from qeEngine::GetBuiltins; it is an output of the
# command, so a library may list it among its sources. EXTRA_SOURCE_DIR adds
# a folder of sources that a build step writes (generated art, a copied
# font) under the same resource paths; EXTRA_SOURCES names those files, the
# outputs of that step.
#
# <target> is a custom target, built by default, that depends on the output.
# The schemas are those registered with qe_add_ydf_schemas before the call,
# so call this after the engine's folders have been added.
set(QE_CONTENT_TOOL ${CMAKE_SOURCE_DIR}/tools/qecontent.py)
# The modules of the tool, so that a change to any of them compiles the content again.
file(GLOB QE_CONTENT_PACKAGE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/qecontent/*.py)
set(QE_CONTENT_TYPES ${CMAKE_SOURCE_DIR}/tools/qecontent_types.txt)
set(QE_CONTENT_BUILTINS ${CMAKE_SOURCE_DIR}/builtins/content)
find_program(QE_LUAJIT luajit)
if(NOT QE_LUAJIT)
  set(QE_LUAJIT "")
endif()

function(qe_add_content target)
  cmake_parse_arguments(ARG "ARCHIVE;COMPRESS;NO_BUILTINS;BYTECODE" "SOURCE_DIR;OUTPUT_DIR;PREFIX;EMBED;EXTRA_SOURCE_DIR" "EXTRA_SOURCES" ${ARGN})
  if(NOT ARG_SOURCE_DIR OR NOT ARG_OUTPUT_DIR)
    message(FATAL_ERROR "qe_add_content(${target}): SOURCE_DIR and OUTPUT_DIR are required")
  endif()
  if(ARG_EMBED AND NOT ARG_ARCHIVE)
    message(FATAL_ERROR "qe_add_content(${target}): EMBED needs ARCHIVE")
  endif()
  get_filename_component(source_dir ${ARG_SOURCE_DIR} ABSOLUTE)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${source_dir}/*)
  set(options)
  if(ARG_NO_BUILTINS)
    list(APPEND options --no-builtins)
  else()
    file(GLOB_RECURSE builtins CONFIGURE_DEPENDS ${QE_CONTENT_BUILTINS}/*)
    list(APPEND sources ${builtins})
    list(APPEND options --builtins ${QE_CONTENT_BUILTINS})
  endif()
  if(ARG_ARCHIVE)
    list(APPEND options --archive)
  endif()
  if(ARG_COMPRESS)
    list(APPEND options --compress)
  endif()
  if(ARG_EXTRA_SOURCE_DIR)
    # Files a build step writes (EXTRA_SOURCES lists them, so that the content
    # is compiled again when they change).
    list(APPEND options --extra-source ${ARG_EXTRA_SOURCE_DIR})
    list(APPEND sources ${ARG_EXTRA_SOURCES})
  endif()
  if(ARG_BYTECODE)
    list(APPEND options --bytecode)
  endif()
  if(ARG_PREFIX)
    list(APPEND options --prefix ${ARG_PREFIX})
  endif()
  set(outputs ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  if(ARG_EMBED)
    list(APPEND options --embed ${ARG_EMBED})
    list(APPEND outputs ${ARG_EMBED})
  endif()
  # Without LuaJIT the Lua syntax check is left to the engine.
  list(APPEND options --luajit=${QE_LUAJIT})

  qe_ydf_proto_path(proto_path)
  get_property(schemas GLOBAL PROPERTY QE_YDF_PROTO_FILES)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${QE_YDF_PYTHON} ${QE_CONTENT_TOOL} ${source_dir} ${ARG_OUTPUT_DIR}
            --types ${QE_CONTENT_TYPES} --proto-path ${proto_path} --protoc ${QE_PROTOC} ${options}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp
    DEPENDS ${sources} ${schemas} ${QE_CONTENT_TOOL} ${QE_CONTENT_PACKAGE} ${QE_CONTENT_TYPES}
            ${CMAKE_SOURCE_DIR}/tools/mkarchive.py ${CMAKE_SOURCE_DIR}/tools/qehash.py
            ${CMAKE_SOURCE_DIR}/tools/xtea.py
    COMMENT "Compiling the content ${target} from ${source_dir}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
