# Every outside host the program reaches, and the code-hosting accounts and repositories its
# download allow-list and the page name, are one build-time setting: src/base/outside_hosts.json.
# The native side reads it through the header generated here (base/outside_hosts.h:
# kestrine::outside_hosts::<name>, <name>_account and <name>_repository), which feeds the download allow-list, the page's HTTP
# scope and its security policy; the page imports the same file (ui/src/lib/outsideHosts.ts). To
# add a host, add one line under "hosts" and use it on both sides.
set(KESTRINE_OUTSIDE_HOSTS_FILE ${CMAKE_CURRENT_LIST_DIR}/outside_hosts.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTRINE_OUTSIDE_HOSTS_FILE})

function(kestrine_outside_hosts_header output)
  file(READ ${KESTRINE_OUTSIDE_HOSTS_FILE} document)
  set(lines "")
  foreach(group hosts accounts repositories)
    string(JSON count LENGTH "${document}" ${group})
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON name MEMBER "${document}" ${group} ${i})
      string(JSON value GET "${document}" ${group} ${name})
      if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
        message(FATAL_ERROR "outside_hosts.json: \"${name}\" is not a lower-case identifier")
      endif()
      if(group STREQUAL hosts)
        set(constant ${name})
        set(pattern "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$")
      elseif(group STREQUAL accounts)
        set(constant ${name}_account)
        set(pattern "^[A-Za-z0-9][A-Za-z0-9-]*$")
      else()
        set(constant ${name}_repository)
        set(pattern "^[A-Za-z0-9][A-Za-z0-9._-]*$")
      endif()
      if(NOT value MATCHES "${pattern}")
        message(FATAL_ERROR "outside_hosts.json: ${group}.${name} \"${value}\" is not a valid value")
      endif()
      string(APPEND lines "inline constexpr std::string_view ${constant} = \"${value}\";\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "// Generated from src/base/outside_hosts.json; edit that file.
#pragma once

#include <string_view>

namespace kestrine::outside_hosts {

@lines@
}  // namespace kestrine::outside_hosts
" @ONLY)
endfunction()
