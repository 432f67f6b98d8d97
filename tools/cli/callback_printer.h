// The callback objects zelto-cli registers: every callback but onLog becomes
// one JSON line on the board ({"cb":NAME, parameters by name}); onLog lines go
// to the log writer. Called on the library's threads.
#pragma once

#include <string>

#include "login_trace.h"
#include "output.h"
#include "sdk2/zeltosdk/callback_list.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_win.h"

namespace zelto_cli {

// For the core API. board, log and err must outlive it. onLog lines go to
// log with the wall-clock time in front; a failure's explanation goes to err.
class CallbackPrinter final : public zelto_sdk::ICallBack {
 public:
  // onLog lines also go to trace (when given), which names a failed login's stage.
  CallbackPrinter(Board& board, LineWriter& log, LineWriter* err = nullptr,
                  LoginTrace* trace = nullptr)
      : board_(board), log_(log), err_(err), trace_(trace) {}

  ZELTO_CALLBACKS(ZELTO_CB_DECLARE_CORE)

 private:
  // An ecode argument is explained on err before the line is printed.
  void explain(const char* cb, const char* param, uint32_t value);
  void failure(const char* cb, uint32_t ecode);
  Board& board_;
  LineWriter& log_;
  LineWriter* err_;
  LoginTrace* trace_;
};

// For the adapter API: turns each (pointer, length) back into bytes and
// prints exactly what the core form would.
class AdapterCallbackPrinter final : public zelto_sdk_win::ICallBack {
 public:
  AdapterCallbackPrinter(Board& board, LineWriter& log, LineWriter* err = nullptr,
                         LoginTrace* trace = nullptr)
      : p_(board, log, err, trace) {}

  ZELTO_CALLBACKS(ZELTO_CB_DECLARE_WIN)

 private:
  CallbackPrinter p_;
};

}  // namespace zelto_cli
