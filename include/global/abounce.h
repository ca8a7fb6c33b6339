// abounce.h - asking the notification service for a message's notice
// without waiting: the result comes back through a callback from the
// event loop (see bounce.h for the service).
#pragma once

// Called once with the status (0 done, non-zero failed) and the
// requester's context. It runs from the event loop, except when the
// request could not be sent: then before the request function returns.
typedef void (*ABOUNCE_FN)(int status, void *context);

// The asynchronous forms of bounce_flush(), bounce_flush_verp(),
// defer_flush() (and its VERP form), defer_warn() and trace_flush(). Each
// connects (waiting for the service as mail_connect_wait() does), sends
// the request and returns. A service that does not answer within 1000
// seconds fails the request. A failure is logged "id: status=deferred
// (what failed)" unless NOTIFY_FLAG_CLEAN is set.
void abounce_flush(int flags, const char *queue, const char *id, const char *encoding,
                   const char *sender, const char *dsn_envid, int dsn_ret, ABOUNCE_FN callback,
                   void *context);
void abounce_flush_verp(int flags, const char *queue, const char *id, const char *encoding,
                        const char *sender, const char *dsn_envid, int dsn_ret,
                        const char *verp_delims, ABOUNCE_FN callback, void *context);
void adefer_flush(int flags, const char *queue, const char *id, const char *encoding,
                  const char *sender, const char *dsn_envid, int dsn_ret, ABOUNCE_FN callback,
                  void *context);
void adefer_flush_verp(int flags, const char *queue, const char *id, const char *encoding,
                       const char *sender, const char *dsn_envid, int dsn_ret,
                       const char *verp_delims, ABOUNCE_FN callback, void *context);
void adefer_warn(int flags, const char *queue, const char *id, const char *encoding,
                 const char *sender, const char *dsn_envid, int dsn_ret, ABOUNCE_FN callback,
                 void *context);
void atrace_flush(int flags, const char *queue, const char *id, const char *encoding,
                  const char *sender, const char *dsn_envid, int dsn_ret, ABOUNCE_FN callback,
                  void *context);
