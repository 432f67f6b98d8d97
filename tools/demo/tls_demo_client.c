/* zelto-tls-demo: two clients of the C interface, alice and bob, log in over
 * TLS (link and account lookup), meet in a channel, exchange a channel and an
 * instant message, and log out. Prints what happens; exit status 0 only when
 * every expected callback arrived in time.
 *
 * usage: zelto-tls-demo LINK_PORT ACCOUNT_PORT REPORT_PORT CA_FILE
 * (every service on 127.0.0.1; the certificates must name 127.0.0.1 for the
 * link and localhost for the account service) */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zeltosdk/zeltosdk_c.h"

/* One client's event log. The library's callbacks append to it and main searches it, both under
   mu. Entries are not removed, so an event that came before its wait is still found. */
typedef struct {
  const char* name;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  char events[16][160];
  int n;
  uint32_t uid;
} who;

/* Records the event, prints it and wakes the waiter. An event after the sixteenth is printed but
   not stored, and a stored text is cut to 159 characters plus the terminator. */
static void add(who* w, const char* text) {
  pthread_mutex_lock(&w->mu);
  if (w->n < 16) snprintf(w->events[w->n++], sizeof(w->events[0]), "%s", text);
  printf("%-6s < %s\n", w->name, text);
  fflush(stdout);
  pthread_cond_broadcast(&w->cv);
  pthread_mutex_unlock(&w->mu);
}

/* Waits up to 10 s for an event starting with prefix. */
static int wait_for(who* w, const char* prefix) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  /* The deadline is absolute and set once, so wakeups for other events do not extend the ten
     seconds. The realtime clock is the one a default condition variable measures against. */
  until.tv_sec += 10;
  int found = 0;
  pthread_mutex_lock(&w->mu);
  /* Rescans the whole log after each wakeup, which also covers spurious ones. The mutex is
     released only inside the timed wait, so no event can slip in unnoticed between the scan and
     the sleep. */
  while (!found) {
    for (int i = 0; i < w->n && !found; ++i)
      found = strncmp(w->events[i], prefix, strlen(prefix)) == 0;
    if (!found && pthread_cond_timedwait(&w->cv, &w->mu, &until) != 0) break;
  }
  pthread_mutex_unlock(&w->mu);
  if (!found) fprintf(stderr, "zelto-tls-demo: %s never got \"%s\"\n", w->name, prefix);
  return found;
}

static void on_login_success(void* u, uint32_t uid, uint32_t fd) {
  (void)fd;
  who* w = (who*)u;
  char t[64];
  /* Stored before add() takes and releases the mutex, so main sees the uid once wait_for() has
     found the login event. */
  w->uid = uid;
  snprintf(t, sizeof(t), "logged in over TLS as uid %u", uid);
  add(w, t);
}
static void on_login_failed(void* u, uint32_t ecode) {
  char t[160];
  snprintf(t, sizeof(t), "login failed %u: %s", ecode, zeltosdk_strerror(ecode));
  add((who*)u, t);
}
static void on_logout(void* u, uint32_t ecode) {
  char t[64];
  snprintf(t, sizeof(t), "logged out %u", ecode);
  add((who*)u, t);
}
static void on_joined(void* u, const char* ch, size_t len) {
  char t[160];
  /* Strings arrive as pointer and length, and the precision keeps the print within that length. */
  snprintf(t, sizeof(t), "joined %.*s", (int)len, ch);
  add((who*)u, t);
}
static void on_channel(void* u, const char* ch, size_t ch_len, const char* acc, size_t acc_len,
                       uint32_t uid, const char* msg, size_t msg_len) {
  (void)uid;
  char t[160];
  /* main compares against this exact wording: room tls-room, sender alice and text Hello over TLS
     give "channel tls-room from alice: Hello over TLS". */
  snprintf(t, sizeof(t), "channel %.*s from %.*s: %.*s", (int)ch_len, ch, (int)acc_len, acc,
           (int)msg_len, msg);
  add((who*)u, t);
}
static void on_instant(void* u, const char* acc, size_t acc_len, uint32_t uid, const char* msg,
                       size_t msg_len) {
  (void)uid;
  char t[160];
  snprintf(t, sizeof(t), "instant from %.*s: %.*s", (int)acc_len, acc, (int)msg_len, msg);
  add((who*)u, t);
}

/* Makes a client whose callbacks get w back as their user pointer, so w must last as long as the
   client. */
static zeltosdk_client* start(who* w, uint16_t link, uint16_t account, uint16_t report,
                              const char* ca) {
  zeltosdk_options o;
  zeltosdk_options_init(&o, sizeof(o));
  o.link_host = "127.0.0.1";
  /* All four link addresses and both alternate ports get the same local endpoint, so none of them
     keeps a default. */
  for (int i = 0; i < 4; ++i) o.link_addresses[i] = "127.0.0.1";
  o.link_port = link;
  o.link_alt_ports[0] = o.link_alt_ports[1] = link;
  o.account_host = "127.0.0.1";
  o.account_port = account;
  o.report_host = "127.0.0.1";
  o.report_port = report;
  o.log_level = ZELTOSDK_LOG_OFF;
  o.link_tls = 1;
  o.link_tls_ca_file = ca;
  o.account_tls = 1;
  o.account_tls_ca_file = ca;
  o.account_tls_server_name = "localhost";
  zeltosdk_callbacks cb;
  /* Zeroing leaves the callbacks not set below null. */
  memset(&cb, 0, sizeof(cb));
  cb.size = sizeof(cb);
  cb.on_login_success = on_login_success;
  cb.on_login_failed = on_login_failed;
  cb.on_logout = on_logout;
  cb.on_channel_joined = on_joined;
  cb.on_message_channel_receive = on_channel;
  cb.on_message_instant_receive = on_instant;
  return zeltosdk_client_new(&o, &cb, w);
}

static void say(const char* name, const char* what) {
  printf("%-6s > %s\n", name, what);
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: zelto-tls-demo LINK_PORT ACCOUNT_PORT REPORT_PORT CA_FILE\n");
    return 2;
  }
  const uint16_t link = (uint16_t)atoi(argv[1]);
  const uint16_t account = (uint16_t)atoi(argv[2]);
  const uint16_t report = (uint16_t)atoi(argv[3]);
  /* Static, so the logs and their locks exist for the whole process while library callbacks use
     them. */
  static who alice = {"alice", PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {{0}}, 0, 0};
  static who bob = {"bob", PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {{0}}, 0, 0};
  zeltosdk_client* a = start(&alice, link, account, report, argv[4]);
  zeltosdk_client* b = start(&bob, link, account, report, argv[4]);
  if (!a || !b) {
    fprintf(stderr, "zelto-tls-demo: a client could not be made\n");
    return 1;
  }
  int ok = 1;
  say("alice", "login demo alice (token \"alice-secret\")");
  zeltosdk_login(a, "demo", 4, "alice", 5, "alice-secret", 12, 0, "laptop", 6);
  /* A failed wait does not stop the run at once: bob's login is still sent, but his wait is
     skipped and so are the message steps. */
  ok = ok && wait_for(&alice, "logged in");
  say("bob", "login demo bob (token \"bob-secret\")");
  zeltosdk_login(b, "demo", 4, "bob", 3, "bob-secret", 10, 0, "phone", 5);
  ok = ok && wait_for(&bob, "logged in");
  if (ok) {
    say("alice", "channel_join tls-room");
    /* Each string is followed by its length without the terminator, so the two must change
       together: tls-room is 8. */
    zeltosdk_channel_join(a, "tls-room", 8);
    say("bob", "channel_join tls-room");
    zeltosdk_channel_join(b, "tls-room", 8);
    /* Both joins are confirmed before alice sends, so bob is already in the channel when her
       message goes out. */
    ok = wait_for(&alice, "joined tls-room") && wait_for(&bob, "joined tls-room");
  }
  if (ok) {
    say("alice", "message_channel_send tls-room \"Hello over TLS\"");
    zeltosdk_message_channel_send(a, "tls-room", 8, "Hello over TLS", 14, "m1", 2);
    ok = wait_for(&bob, "channel tls-room from alice: Hello over TLS");
  }
  if (ok) {
    say("bob", "message_instant_send alice \"encrypted, both ways\"");
    /* alice.uid was filled in by her login callback; this step is reached only after that event
       was seen. */
    zeltosdk_message_instant_send(b, "alice", 5, alice.uid, "encrypted, both ways", 20, "m2", 2);
    ok = wait_for(&alice, "instant from bob: encrypted, both ways");
  }
  say("alice", "logout");
  zeltosdk_logout(a);
  say("bob", "logout");
  zeltosdk_logout(b);
  /* ok comes last so that the logouts are awaited even after an earlier failure, while that
     failure still decides the exit status. */
  ok = wait_for(&alice, "logged out") && wait_for(&bob, "logged out") && ok;
  zeltosdk_client_free(a);
  zeltosdk_client_free(b);
  printf(ok ? "tls demo ok\n" : "tls demo FAILED\n");
  return ok ? 0 : 1;
}
