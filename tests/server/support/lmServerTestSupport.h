// An in-process server on a temporary data folder and packet clients that talk to it, for end-to-end tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lmVidarcServer.h"
#include "lmvTestSupport.h"
#include "qnXMLClientServer.h"

// A server with its own data folder, settings file and log folder, listening on a free port.
class TTestServer {
 public:
  // Setup runs before the server starts: the place to register handlers.
  explicit TTestServer(const std::function<void(TVidarcServer&)>& Setup = {});
  ~TTestServer();

  TVidarcServer& Server() { return *FServer; }
  uint16_t Port() const { return FPort; }
  const std::string& DataFolder() const { return FDataFolder; }
  bool Started() const { return FStarted; }

 private:
  TTempDir FDir;
  std::string FDataFolder;
  std::unique_ptr<TVidarcServer> FServer;
  uint16_t FPort = 0;
  bool FStarted = false;
};

// A client connection that collects every packet the server sends on its own.
class TTestClient {
 public:
  TTestClient();
  ~TTestClient();

  // Connects and waits for "serverinfo"; false when it does not come (UID() is then empty).
  bool Connect(uint16_t Port, int TimeoutMs = 5000);
  // Connects without waiting for anything.
  bool ConnectOnly(uint16_t Port);
  // The next unsolicited packet (of Type, skipping others, when Type is given); null after TimeoutMs.
  std::unique_ptr<TXMLPacket> Next(const std::string& Type = {}, int TimeoutMs = 5000);
  // The next unsolicited packet whose type is not in Skip; packets of those types stay for later calls.
  std::unique_ptr<TXMLPacket> NextExcept(const std::vector<std::string>& Skip, int TimeoutMs = 5000);
  // Sends Request and waits for the reply of ReplyType (any type when empty); null when none came.
  std::unique_ptr<TXMLPacket> Request(std::unique_ptr<TXMLPacket> Request, const std::string& ReplyType = {},
                                      int TimeoutMs = 5000);
  bool Send(std::unique_ptr<TXMLPacket> Packet);

  // Logs in as Type; for manager, sync and api the login and the password digest salted with the UID are
  // sent. Roles < 0 leaves the "roles" element out.
  std::unique_ptr<TXMLPacket> Login(const std::string& Type, const std::string& Login = {},
                                    const std::string& Password = {}, int Roles = -1, int TimeoutMs = 5000);
  // Waits until the server has closed the connection.
  bool WaitClosed(int TimeoutMs = 5000);

  const std::string& UID() const { return FUID; }
  TXMLPacket* ServerInfo() { return FServerInfo.get(); }
  TXMLClient& Connection() { return *FConnection; }

 private:
  std::shared_ptr<TXMLClient> FConnection;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::unique_ptr<TXMLPacket>> FReceived;  // guarded by FLock
  bool FClosed = false;                               // guarded by FLock
  std::unique_ptr<TXMLPacket> FServerInfo;
  std::string FUID;
};

// Text of a child element of the packet's root ("" when missing).
std::string ElementText(TXMLPacket& Packet, const std::string& Name);
