// Each library callback as one {"cb":...} line on the board, parameters by name;
// onLog lines to the log writer.
#include "callback_printer.h"

#include <cstring>
#include <vector>

#include "failure_text.h"
#include "json_writer.h"

namespace zelto_cli {

namespace {
JsonObject event(const char* cb) {
  JsonObject o;
  o.add("cb", cb);
  return o;
}
// A null array or entry becomes an empty string, so the list keeps n entries: n = 2 with "a" and
// null gives "a" and "".
std::vector<std::string> names_of(uint32_t n, char** accounts) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < n; ++i) names.emplace_back(accounts && accounts[i] ? accounts[i] : "");
  return names;
}
// Without an array it gives n zeros, which keeps the ids in step with the names.
std::vector<uint32_t> ids_of(uint32_t n, const uint32_t* uids) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < n; ++i) ids.push_back(uids ? uids[i] : 0);
  return ids;
}
}  // namespace

// Before the JSON line, so a script that exits on the callback still explains it.
void CallbackPrinter::failure(const char* cb, uint32_t ecode) {
  if (!err_) return;
  std::string line = failure_line(cb, ecode, trace_);
  if (!line.empty()) err_->line(line);
}

void CallbackPrinter::explain(const char* cb, const char* param, uint32_t value) {
  // Compares the parameter's name as spelled in the event list, so renaming ecode there would
  // silence the explanations.
  if (std::strcmp(param, "ecode") == 0) failure(cb, value);
}

// Every event: its ecode explained, then {"cb":NAME} and each parameter by name.
#define ZELTO_EXPLAIN(kind, ...) ZELTO_CB_CAT(ZELTO_EXPLAIN_, kind)(__VA_ARGS__)
// Strings and lists expand to nothing here; only numbers are candidates for an explanation.
#define ZELTO_EXPLAIN_S(x)
#define ZELTO_EXPLAIN_U(x) explain(cb, #x, x);
#define ZELTO_EXPLAIN_L(n, a, u)
#define ZELTO_ADD(kind, ...) ZELTO_CB_CAT(ZELTO_ADD_, kind)(__VA_ARGS__)
#define ZELTO_ADD_S(x) .add(#x, x)
#define ZELTO_ADD_U(x) .add(#x, x)
#define ZELTO_ADD_L(n, a, u) .add(#n, n).add(#a, names_of(n, a)).add(#u, ids_of(n, u))
// The ZELTO_ADD parts chain onto event(cb), so a lone number x becomes event(cb).add("x",
// x).str().
#define ZELTO_PRINT(name, ...)                                              \
  void CallbackPrinter::name(ZELTO_CB_CORE_PARAMS(__VA_ARGS__)) {           \
    const char* cb = #name;                                                 \
    ZELTO_CB_SEQ(ZELTO_EXPLAIN, __VA_ARGS__)                                \
    board_.print(cb, event(cb) ZELTO_CB_SEQ(ZELTO_ADD, __VA_ARGS__).str()); \
  }
ZELTO_CALLBACK_EVENTS(ZELTO_PRINT)
#undef ZELTO_PRINT
#undef ZELTO_ADD_L
#undef ZELTO_ADD_U
#undef ZELTO_ADD_S
#undef ZELTO_ADD
#undef ZELTO_EXPLAIN_L
#undef ZELTO_EXPLAIN_U
#undef ZELTO_EXPLAIN_S
#undef ZELTO_EXPLAIN

void CallbackPrinter::onLog(std::string text) {
  if (trace_) trace_->observe(text);
  log_.line(wall_clock_text() + "  " + text);
}

// ---- adapter form -------------------------------------------------------------

#define ZELTO_ADAPT(name, ...)                                          \
  void AdapterCallbackPrinter::name(ZELTO_CB_WIN_PARAMS(__VA_ARGS__)) { \
    p_.name(ZELTO_CB_CORE_ARGS(__VA_ARGS__));                           \
  }
ZELTO_CALLBACKS(ZELTO_ADAPT)
#undef ZELTO_ADAPT

}  // namespace zelto_cli
