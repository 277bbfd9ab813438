# cmake -DTOOL=path/to/quorix -DOUTPUT=quorix.1.gz -DVERSION=x.y.z -P QuorixManPage.cmake
#
# Writes the manual page of the command-line tool from its own help texts, so
# that the page and `quorix --help` never disagree: the synopsis from the
# usage lines of `quorix --help`, the description from the rest of it, and one
# subsection per command from `quorix COMMAND --help`, each kept as the tool
# lays it out (no-fill), then gzip -9n as Debian installs manual pages.

function(run_help output_variable)
  execute_process(COMMAND ${TOOL} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "quorix ${ARGN} --help failed (${status})")
  endif()
  set(${output_variable} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff reads it in no-fill mode: a backslash is written \e, a minus
# \- (a hyphen would be a dash), and a line that begins with . or ' is not a
# request.
function(roff output_variable text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${output_variable} "${text}" PARENT_SCOPE)
endfunction()

run_help(overview)
# The usage block is the lines up to the first empty one; "usage: " and the
# blanks that line up the others with it go.
string(FIND "${overview}" "\n\n" usage_end)
string(SUBSTRING "${overview}" 0 ${usage_end} usage)
math(EXPR rest_start "${usage_end} + 2")
string(SUBSTRING "${overview}" ${rest_start} -1 description)
string(REGEX REPLACE "(^|\n)(usage: |       )" "\\1" usage "${usage}")

# The commands are the first words of the lines that the list indents.
string(REGEX MATCHALL "\n  [a-z]+ " command_lines "${overview}")
set(commands)
foreach(line ${command_lines})
  string(STRIP "${line}" command)
  list(APPEND commands ${command})
endforeach()
list(REMOVE_DUPLICATES commands)
if(NOT commands)
  message(FATAL_ERROR "quorix --help lists no commands")
endif()

roff(usage "${usage}")
roff(description "${description}")
set(page ".TH QUORIX 1 \"\" \"quorix ${VERSION}\" \"User Commands\"
.SH NAME
quorix \\- evaluate formulas compiled to machine code
.SH SYNOPSIS
.nf
${usage}
.fi
.SH DESCRIPTION
.nf
${description}
.fi
.SH COMMANDS
")
foreach(command ${commands})
  run_help(help ${command})
  roff(help "${help}")
  string(APPEND page ".SS ${command}\n.nf\n${help}\n.fi\n")
endforeach()

get_filename_component(output_name ${OUTPUT} NAME_WLE)
set(plain ${OUTPUT}.tmp/${output_name})
file(WRITE ${plain} "${page}")
execute_process(COMMAND gzip -9n -c ${plain} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed (${status})")
endif()
file(REMOVE_RECURSE ${OUTPUT}.tmp)
