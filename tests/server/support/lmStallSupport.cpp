/*
 * Gives tests a browser client on a raw socket that logs in and then stops reading, plus helpers
 * that put a flip book into storage and build an "addsclip" request. Start runs the handshake with
 * the blocking Send and Receive; Flood then sends requests whose answers are never read, and Abort
 * drops the connection with a reset.
 */
#include "lmStallSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lmSecrets.h"
#include "lmServerTestSupport.h"
#include "lmStorage.h"
#include "qnStreams.h"

bool WriteFlipBook(const std::string& Storage, const std::string& GUID, size_t Size) {
  std::string Bytes(Size, '\0');
  // The bytes follow a fixed pattern derived from the index, so equal sizes give equal content.
  for (size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = static_cast<char>(I * 7919 >> 3);
  TMemoryStream Book;
  Book.Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
  return Book.SaveToFile(FlipBookFileName(Storage, GUID));
}

std::unique_ptr<TXMLPacket> AddSubclipRequest(const TTestClipIDs& Clip, const std::string& Name) {
  auto Packet = TXMLClient::CreatePacket("addsclip");
  TXMLUnicode& Xml = Packet->Data();
  Xml.SetRoot();
  // The clip is named by both its ID and its GUID, as attributes of the root.
  Xml.AddAttrib("cid", Clip.ID);
  Xml.AddAttrib("cguid", Clip.GUID);
  Xml.WriteElement("name", Name);
  return Packet;
}

bool TStalledBrowser::Start(uint16_t Port) {
  FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Five-second limits on both directions bound each answer Start waits for and each send.
  const timeval Limit{5, 0};
  ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
  ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof(Limit));
  if (FSocket < 0 || ::connect(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0)
    return false;
  auto Info = Receive();
  if (!Info || Info->PacketType() != "serverinfo") return false;
  // The handshake answer is derived from the uid the server sent in "serverinfo".
  auto Login = TXMLClient::CreatePacket("login", HandshakeAnswer(ElementText(*Info, "uid")));
  Login->Data().WriteElement("type", "browser");
  if (!Send(*Login)) return false;
  auto Reply = Receive();
  return Reply && ElementText(*Reply, "success") == "1";
}

void TStalledBrowser::Flood(const std::string& ClipGUID, int Requests) {
  // Send results are ignored: once the socket buffers are full a send may time out after 5 s, and
  // the loop simply goes on.
  for (int I = 0; I < Requests; ++I) Send(*TXMLClient::CreatePacket("getflipbook", ClipGUID));
}

void TStalledBrowser::Abort() {
  if (FSocket < 0) return;
  // Linger on with a zero timeout makes close discard unsent data and send a reset instead of an
  // orderly shutdown.
  const linger Reset{1, 0};
  ::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &Reset, sizeof(Reset));
  ::close(FSocket);
  FSocket = -1;
}

bool TStalledBrowser::Send(TXMLPacket& Packet) {
  std::string Data, Error;
  if (!Packet.SaveToString(Data, Error)) return false;
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a partial send counts as
  // failure.
  return ::send(FSocket, Data.data(), Data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Data.size());
}

std::unique_ptr<TXMLPacket> TStalledBrowser::Receive() {
  for (;;) {
    std::unique_ptr<TXMLPacket> Packet;
    std::string Error;
    // Packets already framed from an earlier read are returned before the socket is read again.
    const auto Result = FFramer.Next(Packet, Error);
    if (Result == TPacketFramer::frPacket) return Packet;
    if (Result == TPacketFramer::frError) return nullptr;
    // Up to 64 KiB are read into space reserved in the framer and only the received bytes are
    // committed; end of stream, an error or the 5 s timeout yields null.
    const ssize_t Count = ::recv(FSocket, FFramer.Reserve(65536), 65536, 0);
    if (Count <= 0) return nullptr;
    FFramer.Commit(static_cast<size_t>(Count));
  }
}
