// Hands the log facility's lines to an application callback's onLog. Any
// thread; the callback must outlive its installation.
#pragma once

namespace zelto_sdk {

class ICallBack;

// Installs a log sink that calls cb->onLog with each line; null sends lines to
// standard output again.
void set_log_callback(ICallBack* cb);

// The callback installed by set_log_callback; null when there is none or
// another sink is installed.
ICallBack* log_callback();

}  // namespace zelto_sdk
