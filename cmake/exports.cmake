# Writes the linker version script of the shared library: every function
# and variable that the public header declares is global, everything else
# local.  Run as
#   cmake -DHEADER=libvexa.h -DOUT=libvexa.map -DCC=<C compiler> -P exports.cmake
#
# The header is read as the C compiler sees it (comments and the C++ guards
# gone).  Record and enum bodies are cut out, the rest is split into
# declarations at each ';', and of those every one that is not a typedef or
# a static definition names one public symbol: the first vx_ name directly
# before a '(' (a function), or else the last name of an extern declaration
# (a variable).

foreach(var HEADER OUT CC)
  if(NOT ${var})
    message(FATAL_ERROR "exports.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${CC} -E -P -x c ${HEADER}
                OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exports.cmake: cannot preprocess ${HEADER}")
endif()

# Brackets would hold list items together in CMake, and semicolons separate
# them: both are turned into plain text first.
string(REGEX REPLACE "[][]" " " text "${text}")
string(REPLACE "\n" " " text "${text}")
while(text MATCHES "{[^{}]*}")
  string(REGEX REPLACE "{[^{}]*}" " ; " text "${text}")
endwhile()
string(REPLACE ";" "\n" text "${text}")
string(REGEX MATCHALL "[^\n]+" decls "${text}")

set(names "")
foreach(decl IN LISTS decls)
  string(STRIP "${decl}" decl)
  if(decl MATCHES "^(typedef|static)[ \t]" OR NOT decl MATCHES "vx_")
    continue()
  endif()
  if(decl MATCHES "(vx_[A-Za-z0-9_]+)[ \t]*\\(")
    list(APPEND names ${CMAKE_MATCH_1})
  elseif(decl MATCHES "^extern[ \t].*[^A-Za-z0-9_](vx_[A-Za-z0-9_]+)$")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "exports.cmake: no public names found in ${HEADER}")
endif()

set(map "/* The names of libvexa.h, generated from it; nothing else is exported. */\n{\n  global:\n")
foreach(name IN LISTS names)
  string(APPEND map "    ${name};\n")
endforeach()
string(APPEND map "  local:\n    *;\n};\n")
file(WRITE ${OUT} "${map}")
