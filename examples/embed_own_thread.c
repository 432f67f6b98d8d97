/* A zeltosdk client on a thread of its own, through the C interface: logs in,
 * sends one application message from its login callback, and stops.
 *
 *   embed_own_thread [--check] [ACCOUNT]
 *
 * ZELTO_LINK, ZELTO_ACCOUNT and ZELTO_REPORT (HOST:PORT) move the servers from
 * their built-in addresses. --check prints the version and a code's text and
 * exits 0 without any network. */
#define _POSIX_C_SOURCE 200809L

#include <zeltosdk/zeltosdk_c.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* What the callbacks (on the client's thread) tell main. */
struct app {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int done;   /* 1 sent, -1 login failed */
};

static void finish(struct app* a, int done) {
  pthread_mutex_lock(&a->mu);
  a->done = done;
  pthread_cond_signal(&a->cv);
  pthread_mutex_unlock(&a->mu);
}

static zeltosdk_client* client; /* set before login: the callbacks use it */

static void on_login_success(void* user, uint32_t uid, uint32_t fd) {
  (void)user, (void)fd;
  printf("logged in, uid %u\n", uid);
  /* Operations may be called from callbacks: they only queue their work. */
  const char msg[] = "hello from embed_own_thread";
  zeltosdk_message_app_send(client, msg, strlen(msg), "c-1", 3);
}

static void on_login_failed(void* user, uint32_t ecode) {
  printf("login failed: %s (code %u)\n", zeltosdk_strerror(ecode), ecode);
  finish(user, -1);
}

static void on_message_sent(void* user, const char* id, size_t id_len) {
  printf("message %.*s sent\n", (int)id_len, id);
  finish(user, 1);
}

/* The library's log: this example keeps quiet about it. */
static void on_log(void* user, const char* line, size_t len) { (void)user, (void)line, (void)len; }

/* Reads HOST:PORT from the environment variable name, if set. The host is kept
 * in buf, which must outlive zeltosdk_client_new. */
static void endpoint(const char* name, char* buf, size_t size, const char** host, uint16_t* port) {
  const char* v = getenv(name);
  const char* colon = v ? strrchr(v, ':') : NULL;
  if (!colon || (size_t)(colon - v) >= size) return;
  memcpy(buf, v, (size_t)(colon - v));
  buf[colon - v] = '\0';
  *host = buf;
  *port = (uint16_t)strtoul(colon + 1, NULL, 10);
}

int main(int argc, char** argv) {
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "--check") == 0) {
    printf("zeltosdk %s loaded: ok; code %d: %s\n", zeltosdk_version(), ZELTOSDK_ERR_NO_CLIENT,
           zeltosdk_strerror(ZELTOSDK_ERR_NO_CLIENT));
    return 0;
  }
  const char* account = arg < argc ? argv[arg] : "example-c";

  zeltosdk_options o;
  zeltosdk_options_init(&o, sizeof o);
  char link[256], acct[256], report[256];
  endpoint("ZELTO_LINK", link, sizeof link, &o.link_host, &o.link_port);
  o.link_alt_ports[0] = o.link_alt_ports[1] = o.link_port;
  endpoint("ZELTO_ACCOUNT", acct, sizeof acct, &o.account_host, &o.account_port);
  endpoint("ZELTO_REPORT", report, sizeof report, &o.report_host, &o.report_port);

  zeltosdk_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.size = sizeof cb;
  cb.on_login_success = on_login_success;
  cb.on_login_failed = on_login_failed;
  cb.on_message_sent = on_message_sent;
  cb.on_log = on_log;

  static struct app app = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
  client = zeltosdk_client_new(&o, &cb, &app);
  if (!client) return 1;
  zeltosdk_login(client, "demo", 4, account, strlen(account), "", 0, 0, "example-device", 14);

  /* Wait at most 30 s for the message or the failure. */
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&app.mu);
  while (app.done == 0 && pthread_cond_timedwait(&app.cv, &app.mu, &deadline) == 0) {
  }
  const int done = app.done;
  pthread_mutex_unlock(&app.mu);

  /* Stop logs out, sends what is queued, and ends the client's thread. */
  int status = zeltosdk_client_stop(client, 2000);
  printf("stopped: %s (%d)\n", zeltosdk_strerror((uint32_t)status), status);
  zeltosdk_client_free(client);
  return done == 1 && status == ZELTOSDK_OK ? 0 : 1;
}
