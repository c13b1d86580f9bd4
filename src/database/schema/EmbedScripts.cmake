# Turns the named schema scripts into C arrays for liblmVidarcSchema.so.
#
#   cmake -DSOURCE_DIR=<folder of the .sql files> -DNAMES=<NAME,NAME,...> -DOUTPUT=<file.inc> -P EmbedScripts.cmake
#
# The database manager splits the scripts line by line and relies on plain ASCII with CR LF line ends, so a
# script that lost its CR LF (an editor or a git setting) or gained other bytes stops the build here instead
# of failing at a customer's first start.

if(NOT SOURCE_DIR OR NOT NAMES OR NOT OUTPUT)
  message(FATAL_ERROR "EmbedScripts.cmake needs SOURCE_DIR, NAMES and OUTPUT")
endif()

string(REPLACE "," ";" _names "${NAMES}")
set(_body "// Generated from the schema scripts by EmbedScripts.cmake; do not edit.\n\n")
set(_table "")
foreach(_name IN LISTS _names)
  set(_file ${SOURCE_DIR}/${_name}.sql)
  if(NOT EXISTS ${_file})
    message(FATAL_ERROR "Schema script ${_file} is missing")
  endif()
  file(READ ${_file} _hex HEX)
  string(LENGTH "${_hex}" _hexLength)
  if(_hexLength EQUAL 0)
    message(FATAL_ERROR "Schema script ${_file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")

  if(_bytes MATCHES "0x[89a-f][0-9a-f],|0x00,")
    message(FATAL_ERROR "Schema script ${_file} holds bytes other than plain ASCII text")
  endif()
  string(REPLACE "0x0d,0x0a," "" _withoutLineEnds "${_bytes}")
  if(_withoutLineEnds MATCHES "0x0d,|0x0a,")
    message(FATAL_ERROR "Schema script ${_file} has line ends other than CR LF")
  endif()

  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 _row)   # CMake's regular expressions have no {n}
  string(REGEX REPLACE "(${_row})" "\\1\n  " _bytes "${_bytes}")
  # The trailing NUL is not part of the resource; it only makes the text safe to hand to C string functions.
  string(APPEND _body "static const unsigned char k${_name}[] = {\n  ${_bytes}0x00};\n\n")
  string(APPEND _table "  {\"${_name}\", k${_name}, sizeof(k${_name}) - 1},\n")
endforeach()

string(APPEND _body "static const TSchemaResource kSchemaResources[] = {\n${_table}};\n")

# Rewrite only on change so that an unchanged script set does not relink the library.
set(_old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
endif()
if(NOT _old STREQUAL _body)
  file(WRITE ${OUTPUT} "${_body}")
endif()
