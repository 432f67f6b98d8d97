// The command language of zelto-cli: which commands exist, what arguments they
// take, and turning a tokenized line into a checked command. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelto_cli {

enum class CommandKind { Api, Local };

struct CommandDef {
  const char* name;
  CommandKind kind;
  // One letter per argument, in order: S a string, N an unsigned 32-bit decimal.
  const char* signature;
  const char* usage;  // argument names, for messages and --help
};

// Every command, API commands in the API's slot order, then the local ones.
const std::vector<CommandDef>& command_table();
const CommandDef* find_command(const std::string& name);

// The callback names that zelto-cli prints (every slot but onLog).
const std::vector<std::string>& printed_callbacks();
bool is_printed_callback(const std::string& name);

struct Command {
  const CommandDef* def = nullptr;
  // The arguments by kind, each list in the order they appear on the line.
  std::vector<std::string> strs;
  std::vector<uint32_t> nums;
  // wait and exitOn: the callback names of the first argument, split at '|'.
  std::vector<std::string> callbacks;
};

struct ParseResult {
  bool ok = false;
  Command command;
  std::string error;
};

// tokens[0] is the command name. Checks the argument count and numbers;
// wait takes CALLBACK[|CALLBACK...] [TIMEOUT_MS], exitOn CALLBACK[|...] STATUS
// (0 to 255), and every callback name must be a printed one. An unknown
// command's error names the nearest known one.
ParseResult parse_command(const std::vector<std::string>& tokens);

// "a|b||c" -> {a, b, c}.
std::vector<std::string> split_alternatives(const std::string& text);

// The known command at most two edits away (case does not count), or "".
std::string nearest_command(const std::string& name);

// Decimal 0..4294967295, digits only.
bool parse_u32(const std::string& text, uint32_t* out);

constexpr uint32_t kDefaultWaitMs = 10000;

}  // namespace zelto_cli
