# The Debian package's changelog and copyright file, made at configure time
# from CHANGELOG.md and LICENSE so that each text lives in one place.

# Writes text to path only when it differs, so that a reconfigure rebuilds nothing.
function(kestrel_write_if_changed path text)
  file(WRITE "${path}.new" "${text}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()

# Splits text at its line ends into the variables line and rest of the caller.
# Lists are no use here: a ';' or an unmatched '[' in the text would break them.
macro(kestrel_next_line text_var)
  string(FIND "${${text_var}}" "\n" kestrel_end)
  if(kestrel_end EQUAL -1)
    set(line "${${text_var}}")
    set(${text_var} "")
  else()
    string(SUBSTRING "${${text_var}}" 0 ${kestrel_end} line)
    math(EXPR kestrel_end "${kestrel_end} + 1")
    string(SUBSTRING "${${text_var}}" ${kestrel_end} -1 ${text_var})
  endif()
endmacro()

# "Tue, 22 Dec 2026 00:03:00 +0000" for 2026 12 22 and minute 3, as a
# changelog trailer wants it (the form of date -R).
function(kestrel_rfc2822_date year month day minute out_var)
  # Sakamoto's rule for the day of the week, 0 for Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  if(minute LESS 10)
    set(minute "0${minute}")
  endif()
  set(${out_var} "${weekday_name}, ${day} ${month_name} ${year} 00:${minute}:00 +0000" PARENT_SCOPE)
endfunction()

# Debian's changelog form of CHANGELOG.md: each "## VERSION (DATE)" heading
# opens an entry, each "- " item becomes a "  * " item, and an indented line
# continues the item above it. The newest entry must be the project's version.
function(kestrel_debian_changelog markdown output package maintainer version)
  file(READ "${markdown}" text)
  # Debian wants each entry dated after the one below it: entries of one day
  # are told apart by their minute, the oldest at 00:00, each newer a minute on.
  string(REGEX MATCHALL "\n## [^ \n]+ \\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\\)" headings "\n${text}")
  foreach(heading IN LISTS headings)
    string(REGEX MATCH "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" day "${heading}")
    string(REPLACE "-" "_" day "${day}")
    if(NOT DEFINED same_day_${day})
      set(same_day_${day} -1)
    endif()
    math(EXPR same_day_${day} "${same_day_${day}} + 1")
  endforeach()
  set(result "")
  set(entry_trailer "")
  set(newest "")
  set(number 0)
  while(NOT text STREQUAL "")
    kestrel_next_line(text)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
      if(newest STREQUAL "")
        set(newest "${CMAKE_MATCH_1}")
      endif()
      set(day "${CMAKE_MATCH_2}_${CMAKE_MATCH_3}_${CMAKE_MATCH_4}")
      kestrel_rfc2822_date(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} ${same_day_${day}} date)
      math(EXPR same_day_${day} "${same_day_${day}} - 1")
      string(APPEND result "${entry_trailer}${package} (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
      set(entry_trailer "\n -- ${maintainer}  ${date}\n\n")
    elseif(entry_trailer STREQUAL "" OR line STREQUAL "")
      # The title and the notes above the first entry, and blank lines.
    elseif(line MATCHES "^- (.*)$")
      string(APPEND result "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.*)$")
      string(APPEND result "    ${CMAKE_MATCH_1}\n")
    else()
      message(FATAL_ERROR "${markdown}:${number}: expected a \"- \" item or an indented line")
    endif()
  endwhile()
  if(NOT newest STREQUAL version)
    message(FATAL_ERROR "${markdown}: the newest entry is \"${newest}\", not the project's version ${version}")
  endif()
  string(REGEX REPLACE "\n\n$" "\n" trailer "${entry_trailer}")
  kestrel_write_if_changed("${output}" "${result}${trailer}")
endfunction()

# The machine-readable copyright file, holding the licence text of LICENSE:
# its copyright line, then the paragraphs from "Permission" on.
function(kestrel_debian_copyright license output package)
  file(READ "${license}" text)
  if(NOT text MATCHES "Copyright \\(c\\) ([^\n]+)\n")
    message(FATAL_ERROR "${license} has no \"Copyright (c)\" line")
  endif()
  set(holder "${CMAKE_MATCH_1}")
  string(FIND "${text}" "Permission is hereby granted" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${license} is not the MIT licence text")
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(STRIP "${text}" text)
  set(body "")
  while(NOT text STREQUAL "")
    kestrel_next_line(text)
    if(line STREQUAL "")
      string(APPEND body " .\n")
    else()
      string(APPEND body " ${line}\n")
    endif()
  endwhile()
  kestrel_write_if_changed("${output}"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${package}

Files: *
Copyright: ${holder}
License: Expat
${body}")
endfunction()
