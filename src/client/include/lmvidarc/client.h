/* lmVidarc automation client: a plain C interface for scripts and hosts that talk to an lmVidarc server
 * without knowing its packet protocol.
 *
 * Conventions:
 * - Every text is UTF-8 and NUL-terminated; a null text argument counts as "".
 * - Functions that can fail return non-zero on success and 0 on failure; the reason is then read with
 *   lmv_client_last_error. The last error is the text of the most recent failure and is never cleared by a
 *   later success.
 * - No function raises or lets a C++ exception escape; a null handle makes a function fail (or do nothing).
 * - A handle may be used from any thread; calls on one handle are serialised, so a call waits while another
 *   thread's call on the same handle runs (each call blocks for at most 5 s, a connect for at most about 15 s
 *   plus the time the system needs to open the TCP connection, and up to 10 s more for a TLS handshake).
 */
#ifndef LMVIDARC_CLIENT_H
#define LMVIDARC_CLIENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LMV_CLIENT_API __attribute__((visibility("default")))
#else
#define LMV_CLIENT_API
#endif

typedef struct lmv_client lmv_client;

/* A new, unconnected client; null only when memory runs out. Free it with lmv_client_free. */
LMV_CLIENT_API lmv_client* lmv_client_new(void);
/* Closes the client's connection and frees it; null is ignored. The handle must not be in use by another
 * thread and must not be used afterwards. */
LMV_CLIENT_API void lmv_client_free(lmv_client* client);

/* Opens a connection to host:port and logs in as an automation client asking for the administration right.
 * Any earlier connection of this handle is closed first. Returns 0 when the connection, the handshake or the
 * login fails, and also when the login succeeded but the account lacks the administration right (the
 * connection then stays open and the other calls work on it). The password is kept only as its digest. */
LMV_CLIENT_API int lmv_client_connect(lmv_client* client, const char* host, int port, const char* user,
                                      const char* password);

/* lmv_client_connect over TLS, to a server's TLS port. The server's certificate must verify against the CA
 * certificates of ca_file (PEM; null or "": the system's CA store) and name host, or, when pinned_sha256 is
 * given (64 hex digits, colons optional, any case), be the certificate with that SHA-256 fingerprint,
 * whatever signed it. A refused certificate fails the call; the last error then names the reason
 * ("certificate verify failed: ...", "fingerprint mismatch: ...") and the certificate's fingerprint. */
LMV_CLIENT_API int lmv_client_connect_tls(lmv_client* client, const char* host, int port, const char* user,
                                          const char* password, const char* ca_file,
                                          const char* pinned_sha256);

/* The last error text. The pointer stays valid until the next call on this handle (any function) and until
 * the handle is freed; a host that shares the handle between threads should use lmv_client_copy_last_error.
 * Never null: "" for a null handle or when nothing has failed yet. */
LMV_CLIENT_API const char* lmv_client_last_error(lmv_client* client);
/* Copies the last error text into buffer (size bytes, always NUL-terminated when size > 0, cut short when it
 * does not fit) and returns the length of the whole text in bytes, without the NUL. buffer may be null when
 * size is 0, to learn the length. */
LMV_CLIENT_API size_t lmv_client_copy_last_error(lmv_client* client, char* buffer, size_t size);

/* Asks whether any subclip carries recall_id. On success returns non-zero and sets *exists to 1 or 0; on
 * failure (not connected, the request could not be sent, no answer within 5 s) returns 0 and leaves *exists
 * unchanged. */
LMV_CLIENT_API int lmv_client_get_recall_id_exists(lmv_client* client, const char* recall_id, int* exists);

/* Marks every subclip that carries recall_id deleted. Returns non-zero only when the server reports that it
 * deleted something; 0 otherwise (no such recall ID, no delete right, not connected, no answer within 5 s). */
LMV_CLIENT_API int lmv_client_delete_clip_by_recall_id(lmv_client* client, const char* recall_id);

/* Registers an event sink for the client's events. The client defines no events yet: the pointer is kept
 * (one sink; a new call replaces it, null removes it) but never called or dereferenced. */
LMV_CLIENT_API void lmv_client_set_event_sink(lmv_client* client, void* sink);

#ifdef __cplusplus
}
#endif

#endif /* LMVIDARC_CLIENT_H */
