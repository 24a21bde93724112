# Turns help.txt, the one text of ymalloc-stat's help and manual, into the help as a C++ string
# (HEADER) and the manual page ymalloc-stat(1) (MAN). Run at build time:
#   cmake -DSOURCE=help.txt -DHEADER=help.h -DMAN=ymalloc-stat.1 -DVERSION=1.0.0 -P help.cmake
# For another command, -DCOMMAND=ymalloc-run -DNAMESPACE=ymalloc_run name its page and the
# header's namespace (ymalloc-stat and ymalloc_stat by default).
#
# help.txt: "@name NAME - WHAT" and "@see-also ..." lines for the manual; then the help, which is
# also the manual's body; after an "@man-only" line, sections of the manual alone. In the body:
#   - the first lines up to a blank line are the synopsis ("usage: " and its continuations);
#   - a line at column 0 ending in ':' is a section heading;
#   - "  -x, --opt ARG   text" is an option, its text continued at column 18;
#   - other lines at column 2 (or 0) are paragraphs; after a blank line, lines at column 4 are
#     shown as they are (examples).
# Lines are taken one by one with string(FIND), never as a CMake list: the text holds ';', '['
# and ']', which lists would split on or keep together.

cmake_minimum_required(VERSION 3.25)

foreach(v SOURCE HEADER MAN VERSION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "help.cmake needs -D${v}=...")
  endif()
endforeach()

if(NOT DEFINED COMMAND)
  set(COMMAND ymalloc-stat)
endif()
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE ymalloc_stat)
endif()
string(TOUPPER "${COMMAND}" title)
string(REPLACE "-" "\\-" title "${title}")
string(TOUPPER "${NAMESPACE}_HELP_H" guard)

file(READ "${SOURCE}" text)

# Roff text: backslashes shown as such, '-' as the minus an option is written with, and a line
# that would start with a control character made plain.
function(roff_escape out s)
  string(REPLACE "\\" "\\e" s "${s}")
  string(REPLACE "-" "\\-" s "${s}")
  if(s MATCHES "^[.']")
    set(s "\\&${s}")
  endif()
  set(${out} "${s}" PARENT_SCOPE)
endfunction()

set(help "")
set(man "")
set(name "")
set(see_also "")
set(man_only OFF)
set(part synopsis)  # synopsis, then body
set(state none)     # none, paragraph, option, literal
set(synopsis "")

macro(end_block)
  if(state STREQUAL "literal")
    string(APPEND man ".fi\n.RE\n")
  endif()
  set(state none)
endmacro()

string(LENGTH "${text}" size)
set(at 0)
while(at LESS size)
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "\n" nl)
  if(nl LESS 0)
    set(line "${rest}")
    string(LENGTH "${rest}" nl)
  else()
    string(SUBSTRING "${rest}" 0 ${nl} line)
  endif()
  math(EXPR at "${at} + ${nl} + 1")

  if(line MATCHES "^@name (.*)$")
    set(name "${CMAKE_MATCH_1}")
    continue()
  elseif(line MATCHES "^@see-also (.*)$")
    set(see_also "${CMAKE_MATCH_1}")
    continue()
  elseif(line STREQUAL "@man-only")
    set(man_only ON)
    continue()
  elseif(line MATCHES "^@")
    message(FATAL_ERROR "help.txt: unknown directive: ${line}")
  endif()

  if(NOT man_only)
    string(REPLACE "\\" "\\\\" c "${line}")
    string(REPLACE "\"" "\\\"" c "${c}")
    string(APPEND help "    \"${c}\\n\"\n")
  endif()

  if(part STREQUAL "synopsis")
    if(line STREQUAL "")
      roff_escape(s "${synopsis}")
      string(APPEND man ".SH SYNOPSIS\n.nf\n${s}.fi\n.SH DESCRIPTION\n")
      set(part body)
    else()
      string(REGEX REPLACE "^(usage: |       )" "" l "${line}")
      string(APPEND synopsis "${l}\n")
    endif()
    continue()
  endif()

  if(line STREQUAL "")
    end_block()
  elseif(state STREQUAL "literal" AND line MATCHES "^    (.*)$")
    roff_escape(s "${CMAKE_MATCH_1}")
    string(APPEND man "${s}\n")
  elseif(state STREQUAL "none" AND line MATCHES "^    (.*)$")
    roff_escape(s "${CMAKE_MATCH_1}")
    string(APPEND man ".PP\n.RS 4\n.nf\n${s}\n")
    set(state literal)
  elseif(state STREQUAL "option" AND line MATCHES "^                  (.*)$")
    roff_escape(s "${CMAKE_MATCH_1}")
    string(APPEND man "${s}\n")
  elseif(line MATCHES "^([A-Za-z][^:]*):$")
    end_block()
    string(TOUPPER "${CMAKE_MATCH_1}" heading)
    string(APPEND man ".SH ${heading}\n")
  elseif(line MATCHES "^  (-[^ ]*( [^ ]+)*)(  +(.*))?$")
    end_block()
    set(option "${CMAKE_MATCH_1}")
    set(what "${CMAKE_MATCH_4}")
    roff_escape(o "${option}")
    string(APPEND man ".TP\n\\fB${o}\\fR\n")
    if(NOT what STREQUAL "")
      roff_escape(s "${what}")
      string(APPEND man "${s}\n")
    endif()
    set(state option)
  elseif(line MATCHES "^ ? ?([^ ].*)$")
    roff_escape(s "${CMAKE_MATCH_1}")
    if(NOT state STREQUAL "paragraph")
      end_block()
      string(APPEND man ".PP\n")
      set(state paragraph)
    endif()
    string(APPEND man "${s}\n")
  else()
    message(FATAL_ERROR "help.txt: a line of no known shape: '${line}'")
  endif()
endwhile()
end_block()

if(name STREQUAL "" OR see_also STREQUAL "")
  message(FATAL_ERROR "help.txt needs @name and @see-also")
endif()
roff_escape(name_roff "${name}")
string(REGEX REPLACE "([a-z.-]+)\\(([0-9])\\)" "\\\\fB\\1\\\\fR(\\2)" see_roff "${see_also}")
string(REPLACE "-" "\\-" see_roff "${see_roff}")
set(man ".TH ${title} 1 \"\" \"ymalloc ${VERSION}\" \"User Commands\"\n.SH NAME\n${name_roff}\n${man}.SH SEE ALSO\n${see_roff}\n")

set(header "// Generated from help.txt by help.cmake: edit help.txt.\n#ifndef ${guard}\n#define ${guard}\n\nnamespace ${NAMESPACE} {\n\ninline constexpr char kHelp[] =\n${help}    \"\";\n\n}  // namespace ${NAMESPACE}\n\n#endif\n")

# Rewritten only when changed, so that an unchanged text rebuilds nothing.
foreach(pair "HEADER;header" "MAN;man")
  list(GET pair 0 file_var)
  list(GET pair 1 content_var)
  set(old "")
  if(EXISTS "${${file_var}}")
    file(READ "${${file_var}}" old)
  endif()
  if(NOT old STREQUAL "${${content_var}}")
    file(WRITE "${${file_var}}" "${${content_var}}")
  endif()
endforeach()
