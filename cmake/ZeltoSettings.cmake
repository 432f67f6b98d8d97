# Validates the deployment settings and writes them into a generated header.
list(LENGTH ZELTO_LINKD_BUILTIN_IPS _zelto_ip_count)
if(NOT _zelto_ip_count EQUAL 4)
  message(FATAL_ERROR
    "ZELTO_LINKD_BUILTIN_IPS must hold exactly 4 IPv4 addresses or IPv6 literals (CM;CU;CT;HK), "
    "got ${_zelto_ip_count}: '${ZELTO_LINKD_BUILTIN_IPS}'")
endif()
set(_zelto_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
set(_zelto_i 0)
foreach(_ip IN LISTS ZELTO_LINKD_BUILTIN_IPS)
  # An IPv6 literal ("::1" or "[::1]") is checked for its characters only;
  # the library refuses a malformed one when it dials it.
  if(NOT _ip MATCHES "^${_zelto_octet}\\.${_zelto_octet}\\.${_zelto_octet}\\.${_zelto_octet}$"
     AND NOT _ip MATCHES "^\\[?[0-9A-Fa-f.]*:[0-9A-Fa-f:.]*\\]?$")
    message(FATAL_ERROR
      "ZELTO_LINKD_BUILTIN_IPS entry ${_zelto_i} '${_ip}' is not a dotted IPv4 address nor an IPv6 literal")
  endif()
  set(ZELTO_LINKD_BUILTIN_IP_${_zelto_i} "${_ip}")
  math(EXPR _zelto_i "${_zelto_i} + 1")
endforeach()
foreach(_var ZELTO_LINKD_HOST ZELTO_ACCOUNT_HOST ZELTO_REPORT_HOST)
  if("${${_var}}" STREQUAL "" OR "${${_var}}" MATCHES "[\"\\\\ ]")
    message(FATAL_ERROR "${_var} must be a non-empty host name without quotes, backslashes or blanks")
  endif()
endforeach()
if(NOT ZELTO_LOG_LEVEL MATCHES "^(off|error|info|debug)$")
  message(FATAL_ERROR "ZELTO_LOG_LEVEL must be off, error, info or debug, got '${ZELTO_LOG_LEVEL}'")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelto_build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/zelto_build_config.h @ONLY)
