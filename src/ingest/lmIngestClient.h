// The connection through which files go into a server: the packet protocol spoken as a recording station.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lmMediaProbe.h"
#include "qnThreadSafety.h"
#include "qnXMLClientServer.h"

struct TIngestOptions;

// What a clip is registered with besides its media.
struct TClipDescription {
  std::string Name;         // stored file name and primary subclip name
  std::string Ext;          // without the dot
  std::string OrgFileName;  // the file's own name
  std::string RecallID;     // empty: none
  std::string Project;      // empty: no project
  int64_t FileSize = 0;
  int64_t ThumbFrame = 0;
  TMediaInfo Info;
  std::string Thumbnail;  // PNG bytes
  std::string FlipBook;   // stream form
};

// Called while a stream goes out with the bytes sent so far.
using TSendProgress = std::function<void(int64_t BytesSent)>;

// One logged-in connection. Not thread-safe: one upload at a time, driven by one thread (the connection's
// own threads only deliver packets into the inbox, guarded by FInbox->Lock).
class TIngestClient {
 public:
  TIngestClient();
  ~TIngestClient();
  TIngestClient(const TIngestClient&) = delete;
  TIngestClient& operator=(const TIngestClient&) = delete;

  // Connects and logs in: as an "incoder" without Login, else as "api" with the account's stored password
  // digest. False with LastError; LoginRefused() tells a refusal by the server (its text in LastError) from a
  // connection that failed.
  bool Connect(const std::string& Host, uint16_t Port, const std::string& Login,
               const std::string& PasswordDigest);
  // The same with the server, account and TLS choice of Options; a certificate the options refuse fails the
  // connect with the reason and the certificate's fingerprint.
  bool Connect(const TIngestOptions& Options);
  bool LoginRefused() const { return FLoginRefused; }
  bool Connected() const;

  // "rxprepare" then "rxclip" with the file as streaming stream 0, read once: MD5 receives the digest made
  // while the bytes went out. Returns once the server has registered the clip (a lookup after it finds it).
  bool UploadClip(const std::string& GUID, const std::string& FileName, const TClipDescription& Clip,
                  const TSendProgress& Progress, std::string& MD5);
  // "rxproxy" with the WebM file; returns once the server reports the proxy.
  bool UploadProxy(const std::string& GUID, const std::string& ProxyFile, const std::string& Name);
  // "newclip": a GUID and the place the server wants the media at. RootFolder is the server's storage root.
  bool NewClip(const std::string& Name, const std::string& Ext, std::string& GUID, std::string& StoredName,
               std::string& RootFolder);
  // "regclip" for a media file that already lies at RootFolder/Clips/c/StoredName; returns once the record
  // is there.
  bool RegisterClip(const std::string& GUID, const std::string& RootFolder, const TClipDescription& Clip);
  // Whether the last RegisterClip failed because the server answered that it cannot open the file (rather
  // than by a lost connection or a record that did not appear).
  bool RegisterRefused() const { return FRegisterRefused; }
  // Whether a subclip of that exact name is in the catalogue ("searchclips" with an exact quick find on the
  // name). False with LastError when the server did not answer.
  bool NameTaken(const std::string& Name, bool& Taken);
  // "getclipbyguid": the record's elements by name, attributes as "@" + name. False when there is no record.
  bool FetchRecord(const std::string& GUID, std::map<std::string, std::string>& Record,
                   int TimeoutMs = 60000);

  const std::string& LastError() const { return FLastError; }
  void Close();

 private:
  struct TInbox {
    TMutex Lock;  // a leaf lock: taken by the waiting thread or the connection's processing thread
    std::condition_variable Wake;
    std::deque<std::unique_ptr<TXMLPacket>> Packets GUARDED_BY(Lock);
  };
  bool Fail(const std::string& Text);
  bool ConnectWith(const std::string& Host, uint16_t Port, const std::string& Login,
                   const std::string& PasswordDigest, std::shared_ptr<TTLSContext> TLS);
  std::unique_ptr<TXMLPacket> Request(std::unique_ptr<TXMLPacket> Packet, const std::string& ReplyType,
                                      int TimeoutMs);
  std::unique_ptr<TXMLPacket> WaitForInbox(int TimeoutMs);
  void WriteMetadata(TXMLUnicode& Xml, const TClipDescription& Clip) const;

  std::shared_ptr<TXMLClient> FClient;
  std::shared_ptr<TInbox> FInbox;
  std::string FLastError;
  bool FLoginRefused = false;
  bool FRegisterRefused = false;
};
