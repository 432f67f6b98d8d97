// zelto-cli on a client of the C interface (zeltosdk_client_new): what it
// uses when the options choose endpoints or TLS, which the process-wide
// instance cannot take. Its callbacks print through the core printer, so the
// output is that of the core interface. Links the library (zelto-cli only).
#pragma once

#include <cstdint>
#include <string>

#include "api_driver.h"
#include "callback_printer.h"
#include "options.h"
#include "zeltosdk/zeltosdk_c.h"

namespace zelto_cli {

// The client of opt's endpoints and TLS settings, its callbacks forwarded to
// printer (which must live as long as the client); null when the library
// refused the options (the reason is in its log).
zeltosdk_client* new_c_client(const Options& opt, CallbackPrinter* printer);

// Carries out the API commands on a client of the C interface.
class CDriver final : public Driver {
 public:
  explicit CDriver(zeltosdk_client* c) : c_(c) {}
  void call(const Command& cmd) override;

 private:
  zeltosdk_client* c_;
};

}  // namespace zelto_cli
