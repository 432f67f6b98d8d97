#include "runner.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "commands.h"
#include "json_writer.h"
#include "tokenizer.h"

namespace zelto_cli {

void Runner::error(const std::string& reason) {
  JsonObject o;
  o.add("cli", "error");
  // Line numbers past 2^32 are not a realistic script.
  o.add("line", static_cast<uint32_t>(line_no_));
  o.add("reason", reason);
  out_.line(o.str());
}

int Runner::line(const std::string& text) {
  ++line_no_;
  if (is_blank_or_comment(text)) return kContinue;
  TokenizeResult tok = tokenize(text);
  if (!tok.ok) {
    error(tok.error);
    return kContinue;
  }
  ParseResult parsed = parse_command(tok.tokens);
  if (!parsed.ok) {
    error(parsed.error);
    return kContinue;
  }
  const Command& cmd = parsed.command;
  if (cmd.spec->kind == CommandKind::Api) {
    driver_.call(cmd);
    return kContinue;
  }
  const char* name = cmd.spec->name;
  if (std::strcmp(name, "sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(cmd.nums[0]));
    return kContinue;
  }
  if (std::strcmp(name, "wait") == 0) {
    if (board_.wait(cmd.strs[0], cmd.nums[0])) return kContinue;
    out_.line(JsonObject().add("cli", "timeout").add("wait", cmd.strs[0]).str());
    return kExitTimeout;
  }
  return kExitOk;  // quit
}

int Runner::run(std::istream& in) {
  std::string text;
  while (std::getline(in, text)) {
    int status = line(text);
    if (status != kContinue) return status;
  }
  return kExitOk;
}

}  // namespace zelto_cli
