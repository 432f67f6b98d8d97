// Log lines handed to the application's onLog.
#include "sdk2/zeltosdk/log_to_callback.h"

#include <string>

#include "log/zelto_log.h"
#include "zeltosdk/zeltosdk.h"

namespace zelto_sdk {

namespace {
void to_on_log(void* context, const char* line) {
  static_cast<ICallBack*>(context)->onLog(std::string(line));
}
}  // namespace

void set_log_callback(ICallBack* cb) { zelto_log::set_sink(cb ? to_on_log : nullptr, cb); }

ICallBack* log_callback() {
  const zelto_log::Sink s = zelto_log::sink();
  return s.fn == to_on_log ? static_cast<ICallBack*>(s.context) : nullptr;
}

}  // namespace zelto_sdk
