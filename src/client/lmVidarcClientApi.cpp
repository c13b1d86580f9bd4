// The exported C functions. Each one catches everything: a C caller (or a script through ctypes) has no way
// to handle a C++ exception, so a failure becomes a false result and a last error text.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "lmVidarcClientImpl.h"
#include "lmvidarc/client.h"

// Thread safety: Client is thread-safe on its own; ErrorText, the buffer lmv_client_last_error hands out, is
// guarded by ErrorLock (the pointer's validity until the next call is the caller's side of the contract).
struct lmv_client {
  TVidarcClient Client;
  TMutex ErrorLock;
  std::string ErrorText GUARDED_BY(ErrorLock);
};

namespace {

std::string Text(const char* Value) { return Value != nullptr ? std::string(Value) : std::string(); }

// Runs Call, turning any exception into a false result and a remembered text.
template <typename TCall>
int Guarded(lmv_client* Handle, TCall&& Call) {
  if (Handle == nullptr) return 0;
  std::string Why;
  try {
    return Call() ? 1 : 0;
  } catch (const std::exception& E) {
    Why = E.what();
  } catch (...) {
    Why = "Unknown error";
  }
  try {
    Handle->Client.SetLastError(Why);
  } catch (...) {
  }
  return 0;
}

}  // namespace

extern "C" {

lmv_client* lmv_client_new(void) {
  try {
    return new lmv_client();
  } catch (...) {
    return nullptr;
  }
}

void lmv_client_free(lmv_client* client) {
  try {
    delete client;
  } catch (...) {
  }
}

int lmv_client_connect(lmv_client* client, const char* host, int port, const char* user,
                       const char* password) {
  return Guarded(client,
                 [&] { return client->Client.Connect(Text(host), port, Text(user), Text(password)); });
}

int lmv_client_connect_tls(lmv_client* client, const char* host, int port, const char* user,
                           const char* password, const char* ca_file, const char* pinned_sha256) {
  return Guarded(client, [&] {
    return client->Client.ConnectTLS(Text(host), port, Text(user), Text(password), Text(ca_file),
                                     Text(pinned_sha256));
  });
}

const char* lmv_client_last_error(lmv_client* client) {
  if (client == nullptr) return "";
  try {
    std::string Error = client->Client.LastError();
    TLockGuard Guard(client->ErrorLock);
    client->ErrorText = std::move(Error);
    return client->ErrorText.c_str();
  } catch (...) {
    return "";
  }
}

size_t lmv_client_copy_last_error(lmv_client* client, char* buffer, size_t size) {
  std::string Error;
  try {
    if (client != nullptr) Error = client->Client.LastError();
  } catch (...) {
  }
  if (buffer != nullptr && size > 0) {
    const size_t Count = Error.size() < size ? Error.size() : size - 1;
    std::memcpy(buffer, Error.data(), Count);
    buffer[Count] = '\0';
  }
  return Error.size();
}

int lmv_client_get_recall_id_exists(lmv_client* client, const char* recall_id, int* exists) {
  return Guarded(client, [&] {
    bool Exists = false;
    if (!client->Client.GetRecallIDExists(Text(recall_id), Exists)) return false;
    if (exists != nullptr) *exists = Exists ? 1 : 0;
    return true;
  });
}

int lmv_client_delete_clip_by_recall_id(lmv_client* client, const char* recall_id) {
  return Guarded(client, [&] { return client->Client.DeleteClipByRecallID(Text(recall_id)); });
}

void lmv_client_set_event_sink(lmv_client* client, void* sink) {
  Guarded(client, [&] {
    client->Client.SetEventSink(sink);
    return true;
  });
}

}  // extern "C"
