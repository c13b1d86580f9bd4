// A C++ face for the automation client's C interface, header-only so that C++ hosts need nothing beyond the
// shared library. It owns one handle; like the handle it may be used from any thread.
#pragma once

#include <lmvidarc/client.h>

#include <new>
#include <string>

namespace lmvidarc {

class Client {
 public:
  // Throws std::bad_alloc when no handle can be made; nothing else here throws.
  Client() : FHandle(lmv_client_new()) {
    if (FHandle == nullptr) throw std::bad_alloc();
  }
  ~Client() { lmv_client_free(FHandle); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connect(const std::string& Host, int Port, const std::string& User, const std::string& Password) {
    return lmv_client_connect(FHandle, Host.c_str(), Port, User.c_str(), Password.c_str()) != 0;
  }
  // Over TLS; an empty CAFile means the system's CA store, a non-empty Fingerprint pins the certificate.
  bool ConnectTLS(const std::string& Host, int Port, const std::string& User, const std::string& Password,
                  const std::string& CAFile = {}, const std::string& Fingerprint = {}) {
    return lmv_client_connect_tls(FHandle, Host.c_str(), Port, User.c_str(), Password.c_str(), CAFile.c_str(),
                                  Fingerprint.c_str()) != 0;
  }
  // A copy, so that it stays valid whatever other threads do with this client.
  std::string LastError() const {
    std::string Text(lmv_client_copy_last_error(FHandle, nullptr, 0), '\0');
    if (!Text.empty()) {
      const size_t Length = lmv_client_copy_last_error(FHandle, Text.data(), Text.size() + 1);
      Text.resize(Length < Text.size() ? Length : Text.size());
    }
    return Text;
  }
  // Exists is set only when the call succeeds.
  bool GetRecallIDExists(const std::string& RecallID, bool& Exists) {
    int Flag = 0;
    if (lmv_client_get_recall_id_exists(FHandle, RecallID.c_str(), &Flag) == 0) return false;
    Exists = Flag != 0;
    return true;
  }
  bool DeleteClipByRecallID(const std::string& RecallID) {
    return lmv_client_delete_clip_by_recall_id(FHandle, RecallID.c_str()) != 0;
  }
  void SetEventSink(void* Sink) { lmv_client_set_event_sink(FHandle, Sink); }

  lmv_client* Handle() const { return FHandle; }

 private:
  lmv_client* FHandle;
};

}  // namespace lmvidarc
