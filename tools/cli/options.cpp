// zelto-cli's command-line parsing (endpoints as IP:PORT or [IPv6]:PORT), version and
// help texts.
#include "options.h"

#include "commands.h"
#include "zeltosdk/zeltosdk_version.h"

namespace zelto_cli {

namespace {

bool parse_endpoint(const std::string& text, Endpoint* e) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  unsigned long port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + static_cast<unsigned long>(text[i] - '0');
    if (port > 65535) return false;
  }
  if (port == 0) return false;
  e->host = host;
  e->port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--adapter") {
      o.adapter = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a == "--script" || a == "--log") {
      if (i + 1 >= args.size()) {
        o.error = a + " needs a file name";
        return o;
      }
      (a == "--script" ? o.script : o.log) = args[++i];
    } else if (a == "--link" || a == "--account" || a == "--report") {
      Endpoint* e = a == "--link" ? &o.link : a == "--account" ? &o.account : &o.report;
      if (i + 1 >= args.size() || !parse_endpoint(args[++i], e)) {
        o.error = a + " needs HOST:PORT";
        return o;
      }
    } else if (a == "--tls") {
      o.tls = true;
    } else if (a == "--ca" || a == "--tls-name") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        o.error = a + (a == "--ca" ? " needs a file name" : " needs a name");
        return o;
      }
      (a == "--ca" ? o.ca : o.tls_name) = args[++i];
    } else {
      o.error = "unknown option " + a;
      return o;
    }
  }
  if ((!o.ca.empty() || !o.tls_name.empty()) && !o.tls)
    o.error = "--ca and --tls-name need --tls";
  else if (o.adapter && o.own_client())
    o.error = "--adapter drives the built-in instance; it takes no endpoint or TLS option";
  return o;
}

// Both numbers come from the same macro, so they cannot differ. The text ends with its own
// newline, unlike session_help_text.
std::string version_text() {
  return std::string("zelto-cli ") + ZELTOSDK_VERSION_STRING + " (zeltosdk " +
         ZELTOSDK_VERSION_STRING + ")\n";
}

// Lists API and local commands alike. The last line has no newline because Runner passes the text
// to LineWriter::line, which adds one.
std::string session_help_text() {
  std::string t = "commands (zelto-cli --help says more):\n";
  // The blank is added only when there is a usage text, so ping and quit get no trailing space.
  for (const auto& s : command_table())
    t += "  " + std::string(s.name) + (s.usage[0] ? " " : "") + s.usage + "\n";
  // The quoted empty token counts as the third of login's five arguments; without it the count
  // check would refuse the example.
  t += "example: login demo alice \"\" 0 dev   then   wait onLoginSuccess|onLoginFailed";
  return t;
}

std::string help_text() {
  std::string t =
      "usage: zelto-cli [--adapter] [--script FILE] [--strict] [-v] [--log FILE] [--version]\n"
      "                 [--help] [--link HOST:PORT] [--account HOST:PORT] [--report HOST:PORT]\n"
      "                 [--tls [--ca FILE] [--tls-name NAME]]\n"
      "\n"
      "A scriptable client of the zeltosdk library. It gets the API object\n"
      "(getZeltoSDKInstance, or getZeltoSDKInstanceWin with --adapter), registers\n"
      "its callback object, lends a background thread to start, then reads\n"
      "commands, one per line, from standard input or --script FILE. With the\n"
      "endpoint or TLS options it makes a client of the C interface instead.\n"
      "\n"
      "options:\n"
      "  --adapter      use the pointer+length adapter interface\n"
      "  --script FILE  read commands from FILE\n"
      "  --strict       stop at the first error in the script (exit status 2)\n"
      "  -v, --verbose  write the library's log lines to standard error\n"
      "  --log FILE     write the library's log lines to FILE\n"
      "                 (without -v or --log they are not shown; each line starts\n"
      "                 with the local time HH:MM:SS.mmm)\n"
      "  --version      print the version and exit\n"
      "  --help         show this text\n"
      "  --link HOST:PORT, --account HOST:PORT, --report HOST:PORT\n"
      "                 the link server, the account service and the report server\n"
      "                 to use instead of the built-in ones ([IPv6]:PORT for a literal)\n"
      "  --tls          log in over TLS: the link and the account lookup (HTTPS) both,\n"
      "                 never falling back to plain text (point --link and --account\n"
      "                 at TLS ports, e.g. zelto-devserver's --link-tls/--account-tls)\n"
      "  --ca FILE      trust the CA certificates of FILE (PEM) instead of the system's\n"
      "  --tls-name NAME\n"
      "                 the name the servers' certificates must carry (default: the\n"
      "                 host of --link and of --account)\n"
      "                 Any of these options makes the client one of the C interface\n"
      "                 (zeltosdk_client_new), whose callbacks print as the core's;\n"
      "                 it also confirms push, chat and DTMF sends with onMessageSent.\n"
      "                 Not with --adapter.\n"
      "\n"
      "input:\n"
      "  Tokens are separated by blanks. A token may be double-quoted; inside quotes\n"
      "  \\\" \\\\ \\n \\r \\t and \\xHH are understood (\"\" is an empty string, any byte\n"
      "  can be passed). Blank lines and lines starting with # are skipped.\n"
      "  Numbers are decimal, 0 to 4294967295.\n"
      "\n"
      "API commands (the operation's name and its arguments in the API's order):\n";
  for (const auto& s : command_table()) {
    if (s.kind != CommandKind::Api) continue;
    t += "  " + std::string(s.name) + (s.usage[0] ? " " : "") + s.usage + "\n";
  }
  t +=
      "  After a login, the next API command (but logout) waits for that login's\n"
      "  outcome, onLoginSuccess or onLoginFailed (at most 40 s; the onLogout of a\n"
      "  session the login replaces does not end the wait): the library drops\n"
      "  channel and message operations before the session is up.\n"
      "\n"
      "local commands:\n"
      "  sleep MS                 pause for MS milliseconds\n"
      "  wait CB[|CB...] [TIMEOUT]\n"
      "                           block until one of the callbacks has been printed\n"
      "                           that no earlier wait consumed (TIMEOUT in ms, default\n"
      "                           10000); on time-out print {\"cli\":\"timeout\",\"wait\":\"CB\"}\n"
      "                           and exit with status 3. A failure that rules the wait\n"
      "                           out (onLoginFailed for onLoginSuccess, onChannelJoinFailed\n"
      "                           for onChannelJoined, onInviteFailed for\n"
      "                           onInviteAcceptedByPeer), printed since the latest login,\n"
      "                           join or invitation command, prints\n"
      "                           {\"cli\":\"failed\",\"wait\":\"CB\",\"cb\":\"FAILURE\"} and exits\n"
      "                           with status 4\n"
      "  exitOn CB[|CB...] STATUS from now on, exit with STATUS (0 to 255) as soon as\n"
      "                           one of the callbacks is printed\n"
      "  stats                    print the library's statistics as one line,\n"
      "                           {\"cli\":\"stats\",\"state\":NAME,...}: the fields of\n"
      "                           zeltosdk_stats (zeltosdk_c.h) by name, the per-kind ones\n"
      "                           as objects keyed app, instant, channel, push, chat, dtmf;\n"
      "                           read at once, so wait for an operation's callback\n"
      "                           before expecting it counted\n"
      "  help                     list the commands on standard error\n"
      "  quit                     exit with status 0 at once\n"
      "  At the end of the input the client lets a login being opened reach its\n"
      "  outcome, logs an open session out and waits for onLogout (at most 5 s),\n"
      "  then exits.\n"
      "\n"
      "output (standard output, one JSON object per line, flushed at once):\n"
      "  Every callback but onLog prints {\"cb\":NAME, ...} with its parameters by name:\n"
      "    onReconnecting{nretry} onReconnected{fd} onLoginSuccess{uid,fd}\n"
      "    onLogout{ecode} onLoginFailed{ecode} onChannelJoined{channelID}\n"
      "    onChannelJoinFailed{channelID,ecode} onChannelLeaved{channelID,ecode}\n"
      "    onChannelUserJoined{account,uid} onChannelUserLeaved{account,uid}\n"
      "    onChannelUserList{n,accounts[],uids[]}\n"
      "    onChannelQueryUserNumResult{channelID,ecode,num}\n"
      "    onInviteReceived onInviteReceivedByPeer onInviteAcceptedByPeer\n"
      "    onInviteRefusedByPeer onInviteEndByPeer onInviteEnd {channelID,account,uid}\n"
      "    onInviteFailed{channelID,account,uid,ecode} onReserved{a,b}\n"
      "    onMessageSent{msgID} onMessageAppReceived{msg}\n"
      "    onMessageInstantReceive{account,uid,msg}\n"
      "    onMessageChannelReceive{channelID,account,uid,msg}\n"
      "  example: {\"cb\":\"onLoginSuccess\",\"uid\":1001,\"fd\":0}\n"
      "  Strings are JSON strings; a byte that is not part of valid UTF-8 is written\n"
      "  as \\u00XX of its value.\n"
      "  A line that cannot be carried out (an unknown command or callback name, a\n"
      "  bad number, a wrong argument count, an unterminated quote) prints\n"
      "  {\"cli\":\"error\",\"line\":N,\"reason\":\"...\"} here and\n"
      "  \"zelto-cli: line N: REASON\" on standard error. The client goes on (the exit\n"
      "  status will be 2), or with --strict exits 2 at once.\n"
      "  A failure callback (a failed login, an unexpected logout or leave, a refused\n"
      "  join, a failed invitation or count) also writes one line on standard error:\n"
      "  the callback, its code, what the code means and a hint.\n"
      "\n"
      "exit status: 0 after quit or the end of the input, 2 for bad options, an\n"
      "unreadable file or a script with an error (at quit or the end of the input,\n"
      "or at once with --strict), 3 when a wait timed out, 4 when a wait was ruled\n"
      "out by a failure or the input ended with a failed login, or the STATUS of\n"
      "exitOn.\n";
  return t;
}

}  // namespace zelto_cli
