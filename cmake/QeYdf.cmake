# qe_add_ydf_schemas(<target> <schema.proto>...)
# Generates, at build time, the data description records and static
# descriptors of each schema (tools/ydfgen over protoc's descriptor set) and
# adds the generated .cpp files to <target>. The generated header of
# "x_ydf.proto" is "x_ydf.h" in one shared folder that <target> exports.
# The target must link `ydf`. Every schema folder passed here joins the import
# path of later calls, so a schema may import any schema added before it (or
# in the same call) by its file name. Generate each schema in one target only;
# others link that target. Registration happens in static initialisers, so an
# executable links schema libraries whole ($<LINK_LIBRARY:WHOLE_ARCHIVE,lib>)
# to have every type in the registry.
find_program(QE_PROTOC protoc REQUIRED)
# Debian's interpreter: it sees Debian's python3-protobuf.
find_program(QE_YDF_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND ${QE_YDF_PYTHON} -c "import google.protobuf"
                RESULT_VARIABLE qe_ydf_python_result OUTPUT_QUIET ERROR_QUIET)
if(NOT qe_ydf_python_result EQUAL 0)
  message(FATAL_ERROR "${QE_YDF_PYTHON} cannot import google.protobuf: install python3-protobuf")
endif()

set(QE_YDFGEN ${CMAKE_SOURCE_DIR}/tools/ydfgen/ydfgen.py)
set(QE_YDF_GEN_DIR ${CMAKE_BINARY_DIR}/ydf_gen)

function(qe_add_ydf_schemas target)
  set(protos)
  foreach(proto ${ARGN})
    get_filename_component(path ${proto} ABSOLUTE)
    get_filename_component(dir ${path} DIRECTORY)
    set_property(GLOBAL APPEND PROPERTY QE_YDF_PROTO_DIRS ${dir})
    set_property(GLOBAL APPEND PROPERTY QE_YDF_PROTO_FILES ${path})
    list(APPEND protos ${path})
  endforeach()
  get_property(dirs GLOBAL PROPERTY QE_YDF_PROTO_DIRS)
  get_property(known GLOBAL PROPERTY QE_YDF_PROTO_FILES)
  list(REMOVE_DUPLICATES dirs)
  list(REMOVE_DUPLICATES known)
  set(include_args)
  foreach(dir ${dirs})
    list(APPEND include_args -I${dir})
  endforeach()

  file(MAKE_DIRECTORY ${QE_YDF_GEN_DIR})
  foreach(path ${protos})
    get_filename_component(name ${path} NAME)
    get_filename_component(base ${path} NAME_WE)
    set(set_file ${QE_YDF_GEN_DIR}/${base}.descriptors)
    add_custom_command(
      OUTPUT ${QE_YDF_GEN_DIR}/${base}.h ${QE_YDF_GEN_DIR}/${base}.cpp
      COMMAND ${QE_PROTOC} ${include_args} --include_imports --descriptor_set_out=${set_file} ${path}
      COMMAND ${QE_YDF_PYTHON} ${QE_YDFGEN} --descriptor-set ${set_file} --out-dir ${QE_YDF_GEN_DIR} ${name}
      DEPENDS ${known} ${QE_YDFGEN} ${CMAKE_SOURCE_DIR}/tools/qehash.py
      COMMENT "Generating data description code for ${name}"
      VERBATIM)
    target_sources(${target} PRIVATE ${QE_YDF_GEN_DIR}/${base}.cpp)
  endforeach()
  target_include_directories(${target} PUBLIC ${QE_YDF_GEN_DIR})
endfunction()

# The import path of every schema added so far, as protoc's --proto_path takes it.
function(qe_ydf_proto_path out)
  get_property(dirs GLOBAL PROPERTY QE_YDF_PROTO_DIRS)
  list(REMOVE_DUPLICATES dirs)
  list(JOIN dirs ":" joined)
  set(${out} ${joined} PARENT_SCOPE)
endfunction()
