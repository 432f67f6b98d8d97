// Carries out a checked API command on the core API object or on the
// adapter API object. Calls only through the public interfaces.
#pragma once

#include "commands.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_win.h"

namespace zelto_cli {

class Driver {
 public:
  virtual ~Driver() = default;
  // cmd.def->kind must be CommandKind::Api.
  virtual void call(const Command& cmd) = 0;
};

// api: not owned; lives for the process.
class CoreDriver final : public Driver {
 public:
  explicit CoreDriver(zelto_sdk::IZeltoAPI* api) : api_(api) {}
  void call(const Command& cmd) override;

 private:
  zelto_sdk::IZeltoAPI* api_;
};

// Passes every string as (pointer, length), so embedded zero bytes survive.
class AdapterDriver final : public Driver {
 public:
  explicit AdapterDriver(zelto_sdk_win::IZeltoAPI* api) : api_(api) {}
  void call(const Command& cmd) override;

 private:
  zelto_sdk_win::IZeltoAPI* api_;
};

}  // namespace zelto_cli
