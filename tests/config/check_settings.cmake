# cmake [-DIPS=a,b,c,d] [-DLOG_LEVEL=name] -DSETTINGS_SCRIPT=... -P check_settings.cmake
# Runs the deployment-settings check with the given built-in addresses and log
# level (by default four loopback addresses and info) and prints the generated
# header when the check lets them through.
if(NOT DEFINED IPS)
  set(IPS "127.0.0.1,127.0.0.1,127.0.0.1,127.0.0.1")
endif()
if(NOT DEFINED LOG_LEVEL)
  set(LOG_LEVEL "info")
endif()
string(REPLACE "," ";" ZELTO_LINKD_BUILTIN_IPS "${IPS}")
set(ZELTO_LOG_LEVEL "${LOG_LEVEL}")
set(ZELTO_LINKD_HOST "localhost")
set(ZELTO_ACCOUNT_HOST "127.0.0.2")
set(ZELTO_REPORT_HOST "localhost")
include(${SETTINGS_SCRIPT})
file(READ ${CMAKE_BINARY_DIR}/generated/zelto_build_config.h _header)
message(STATUS "${_header}")
