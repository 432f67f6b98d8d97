// The settings' build-time defaults (Settings::defaults).
#include "config/zelto_settings.h"

#include "zelto_build_config.h"

namespace zelto {

Settings Settings::defaults() {
  Settings s;
  s.linkd_host = ZELTO_BUILD_LINKD_HOST;
  s.linkd_builtin_ips = {{ZELTO_BUILD_LINKD_IP_CM, ZELTO_BUILD_LINKD_IP_CU,
                          ZELTO_BUILD_LINKD_IP_CT, ZELTO_BUILD_LINKD_IP_HK}};
  s.account_host = ZELTO_BUILD_ACCOUNT_HOST;
  s.report_host = ZELTO_BUILD_REPORT_HOST;
  s.log_level = LogLevel::ZELTO_BUILD_LOG_LEVEL;
  return s;
}

}  // namespace zelto
