# Joins the viewer page sources into one C++ source holding the page as a
# text constant. Run in script mode:
#   cmake -DPAGE_DIR=<tarn-cli/page> -DOUTPUT=<file.cc> -P join_page.cmake
#
# page.html names the files to inline with marker comments
# ("/*@include page.css*/", "//@include model.js"). The joined page must
# hold the profile placeholder exactly once, and no inlined file may contain
# text that would end its style or script element early.
#
# Every source must be ASCII (other characters written as escapes: \u00b5 in
# scripts, &micro; in markup). The browser keeps the text of a page whose
# characters all fit in one byte as one-byte text, the embedded document
# included; a single en dash in a comment of the page's last script made a
# 1M-sample page reach that script about 100 ms later. (Characters up to
# U+00FF would do no harm, but a byte check cannot tell them apart.)
#
# The page also holds the page-facts placeholder exactly once (the block of
# what the page says about itself); the comparison holds neither.
#
# The comparison with a baseline is joined the same way from another root
# into another function, and holds no placeholder:
#   -DPAGE_FILE=comparison.html -DFUNCTION=profile_comparison_template -DPLACEHOLDERS=0

if(NOT DEFINED PAGE_FILE)
  set(PAGE_FILE page.html)
endif()
if(NOT DEFINED FUNCTION)
  set(FUNCTION profile_page_template)
endif()
if(NOT DEFINED PLACEHOLDERS)
  set(PLACEHOLDERS 1)
endif()

# Stops on the first character outside ASCII in `text`, naming `name`.
function(require_ascii name text)
  string(REGEX MATCH "[^\t\n\r -~]" outside "${text}")
  if(NOT outside STREQUAL "")
    message(FATAL_ERROR "${name} contains a character outside ASCII: write it as an escape (\\u00b5 in scripts, &micro; in markup)")
  endif()
endfunction()

file(READ "${PAGE_DIR}/${PAGE_FILE}" page)
require_ascii("${PAGE_FILE}" "${page}")

foreach(marker_kind IN ITEMS css js)
  if(marker_kind STREQUAL "css")
    set(pattern "/\\*@include ([A-Za-z0-9_./-]+)\\*/")
    set(closing "</style")
  else()
    set(pattern "//@include ([A-Za-z0-9_./-]+)")
    set(closing "</script")
  endif()
  string(REGEX MATCHALL "${pattern}" markers "${page}")
  foreach(marker IN LISTS markers)
    string(REGEX REPLACE "${pattern}" "\\1" name "${marker}")
    file(READ "${PAGE_DIR}/${name}" body)
    require_ascii("${name}" "${body}")
    string(TOLOWER "${body}" lowered)
    foreach(forbidden IN ITEMS "${closing}" "<!--" "__profile_json__" "__page_facts__")
      string(FIND "${lowered}" "${forbidden}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "${name} contains \"${forbidden}\", which must not appear inside the page's ${marker_kind}")
      endif()
    endforeach()
    string(REPLACE "${marker}" "${body}" page "${page}")
  endforeach()
endforeach()

foreach(placeholder IN ITEMS PROFILE_JSON PAGE_FACTS)
  string(REGEX MATCHALL "__${placeholder}__" placeholders "${page}")
  list(LENGTH placeholders placeholder_count)
  if(NOT placeholder_count EQUAL PLACEHOLDERS)
    string(TOLOWER "${placeholder}" name)
    string(REPLACE "_" " " name "${name}")
    if(name STREQUAL "profile json")
      set(name "profile")
    endif()
    message(FATAL_ERROR "the joined page holds the ${name} placeholder ${placeholder_count} times, not ${PLACEHOLDERS}")
  endif()
endforeach()

set(delimiter "tarnpage")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page contains the raw string delimiter )${delimiter}\"")
endif()

# Some compilers warn about string literals beyond 65 536 bytes, so the page
# is written as pieces of at most 60 000 bytes, joined once on first use.
string(LENGTH "${page}" page_length)
set(pieces "")
set(piece_count 0)
set(offset 0)
while(offset LESS page_length)
  string(SUBSTRING "${page}" ${offset} 60000 piece)
  string(APPEND pieces "    R\"${delimiter}(${piece})${delimiter}\",\n")
  math(EXPR offset "${offset} + 60000")
  math(EXPR piece_count "${piece_count} + 1")
endwhile()

file(WRITE "${OUTPUT}.tmp" "// Generated from tarn-cli/page/ by join_page.cmake; edit the sources there.
#include <array>
#include <string>
#include <string_view>

#include \"profile_html.h\"

namespace tarn_stack {
namespace {

constexpr std::array<std::string_view, ${piece_count}> page_pieces = {
${pieces}};

}  // namespace

std::string_view ${FUNCTION}() {
  static const std::string page = [] {
    std::string text;
    for (std::string_view piece : page_pieces) text.append(piece);
    return text;
  }();
  return page;
}

}  // namespace tarn_stack
")
# Replace the output only when it changed, so an edit that leaves the page
# the same rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
