// A browser on a plain socket that logs in and then never reads again, so that the server's sends to it fill
// the socket buffers and block: the peer that must not be able to stall a server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lmSearchSupport.h"
#include "qnXMLClientServer.h"

// Writes a flip book of Size bytes for the clip GUID into the storage folder Storage.
bool WriteFlipBook(const std::string& Storage, const std::string& GUID, size_t Size);
// An "addsclip" request that adds a subclip named Name to Clip.
std::unique_ptr<TXMLPacket> AddSubclipRequest(const TTestClipIDs& Clip, const std::string& Name);

class TStalledBrowser {
 public:
  TStalledBrowser() = default;
  ~TStalledBrowser() { Abort(); }
  TStalledBrowser(const TStalledBrowser&) = delete;
  TStalledBrowser& operator=(const TStalledBrowser&) = delete;

  // Connects, answers the handshake and logs in as a browser; false when any step fails (5 s per answer).
  bool Start(uint16_t Port);
  // Asks Requests times for the flip book of the clip ClipGUID and reads none of the answers.
  void Flood(const std::string& ClipGUID, int Requests);
  // Ends the connection the way a crashed program does: the unread data is thrown away with a reset.
  void Abort();

 private:
  bool Send(TXMLPacket& Packet);
  std::unique_ptr<TXMLPacket> Receive();

  int FSocket = -1;
  TPacketFramer FFramer;
};
