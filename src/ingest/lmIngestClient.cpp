/*
 * Client side of an upload connection to a server that speaks XML packets. It connects, optionally
 * over TLS, waits for the server's greeting, and logs in with a password digest combined with the
 * greeting's uid. It then offers requests to reserve, upload, register and look up clips. Greeting
 * packets arrive on the connection's processing thread and reach the caller through a shared inbox
 * guarded by a mutex and condition variable. Other replies come back synchronously through
 * SendPacket's Reply option. Uploads and registration confirm their result by fetching the clip's
 * record, and every failure stores its text through Fail and returns false.
 */
#include "lmIngestClient.h"

#include <chrono>
#include <thread>

#include "lmIngestJob.h"
#include "lmSecrets.h"
#include "qnHash.h"
#include "qnStreams.h"
#include "qnTools.h"

namespace {

// Time allowed between a successful connect and the arrival of the serverinfo greeting.
constexpr int GreetingTimeoutMs = 10000;
// A refused password answers after the server's 2 s pause.
constexpr int LoginTimeoutMs = 15000;
// Used for rxprepare, newclip, regclip and searchclips, whose replies need no long work on the
// server.
constexpr int ShortReplyTimeoutMs = 30000;

// Moves to the root before each lookup, so calls in any order read children of the root; an empty
// string is passed as the fallback.
std::string Element(TXMLPacket& Packet, const char* Name) {
  TXMLUnicode& Xml = Packet.Data();
  Xml.SetRoot();
  return Xml.TextByName(Name).AsWideString("");
}

// rxclip, rxprepare and rxproxy send the GUID in braces, while regclip and getclipbyguid send it
// as given.
std::string Braced(const std::string& GUID) { return "{" + GUID + "}"; }

// Reports the bytes of one streaming stream as they go out.
void WatchStream(TXMLPacket& Packet, const TStream& Watched, const TSendProgress& Progress) {
  if (!Progress) return;
  // The callback sees every stream of the packet, so it filters by address and reports a running
  // total; for example, chunks of 64 and 32 bytes report 64 and then 96. Watched is captured by
  // reference, so it must outlive the packet's sending.
  auto Sent = std::make_shared<int64_t>(0);
  Packet.OnStreamProgress = [&Watched, Progress, Sent](TStream& Stream, int64_t Count) {
    if (&Stream != &Watched) return;
    *Sent += Count;
    Progress(*Sent);
  };
}

}  // namespace

TIngestClient::TIngestClient() = default;

TIngestClient::~TIngestClient() { Close(); }

void TIngestClient::Close() {
  // Shut down rather than closed: the connection's threads end here, not whenever the last reference goes.
  if (FClient) FClient->Shutdown();
  // Reset after Shutdown, so Connected is false from here on.
  FClient.reset();
  // The OnPacket handler keeps its own reference, so a late delivery still has a valid inbox.
  FInbox.reset();
}

bool TIngestClient::Connected() const { return FClient && FClient->Connected(); }

// Always returns false, so callers can write return Fail(...).
bool TIngestClient::Fail(const std::string& Text) {
  FLastError = Text;
  return false;
}

std::unique_ptr<TXMLPacket> TIngestClient::WaitForInbox(int TimeoutMs) {
  // The deadline is fixed once, so wakes that find the queue still empty do not extend the total
  // wait. FInbox must be set, which ConnectWith does before calling this.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  TMutexLock Guard(FInbox->Lock);
  while (FInbox->Packets.empty())
    if (!Guard.WaitUntil(FInbox->Wake, Deadline) && FInbox->Packets.empty()) return nullptr;
  auto Packet = std::move(FInbox->Packets.front());
  FInbox->Packets.pop_front();
  return Packet;
}

std::unique_ptr<TXMLPacket> TIngestClient::Request(std::unique_ptr<TXMLPacket> Packet,
                                                   const std::string& ReplyType, int TimeoutMs) {
  std::unique_ptr<TXMLPacket> Reply;
  // Reply stays null without a client, and also when SendPacket stores no reply.
  if (!FClient) return Reply;
  FClient->SendPacket(std::move(Packet),
                      {.Reply = &Reply, .ReplyType = ReplyType, .ReplyTimeoutMs = TimeoutMs});
  return Reply;
}

bool TIngestClient::Connect(const std::string& Host, uint16_t Port, const std::string& Login,
                            const std::string& PasswordDigest) {
  return ConnectWith(Host, Port, Login, PasswordDigest, nullptr);
}

bool TIngestClient::Connect(const TIngestOptions& Options) {
  std::shared_ptr<TTLSContext> TLS;
  if (Options.TLS) {
    std::string Error;
    TLS = TTLSContext::NewClient({.CAFile = Options.CAFile, .PinnedSHA256 = Options.Fingerprint}, Error);
    if (!TLS) {
      // Drops any earlier connection and clears the refusal flag, so the state matches a
      // connection attempt that never reached the login.
      Close();
      FLoginRefused = false;
      return Fail("TLS: " + Error);
    }
  }
  return ConnectWith(Options.Host, Options.Port, Options.Login, Options.PasswordDigest, std::move(TLS));
}

bool TIngestClient::ConnectWith(const std::string& Host, uint16_t Port, const std::string& Login,
                                const std::string& PasswordDigest, std::shared_ptr<TTLSContext> TLS) {
  // A reconnect first ends the old connection; FLoginRefused then reflects only this attempt.
  Close();
  FLoginRefused = false;
  auto Inbox = std::make_shared<TInbox>();
  auto Client = std::make_shared<TXMLClient>();
  // Holds the inbox, not this object: the processing thread may still deliver a packet while the connection
  // is being closed. Only the greeting is of interest; change notifications never reach an incoder.
  Client->OnPacket = [Inbox](TXMLClient&, TXMLPacket& Packet, std::unique_ptr<TXMLPacket>&) {
    if (Packet.PacketType() != "serverinfo") return;
    auto Copy = std::make_unique<TXMLPacket>();
    Copy->Assign(Packet);
    {
      TLockGuard Guard(Inbox->Lock);
      Inbox->Packets.push_back(std::move(Copy));
    }
    Inbox->Wake.notify_all();
  };
  // Stored before ConnectTo, so a greeting that arrives while connecting is already queued.
  FInbox = Inbox;
  FClient = Client;
  FClient->SetTLS(TLS);
  const std::string Where = Host + ":" + std::to_string(Port);
  if (!FClient->ConnectTo(Host, Port)) {
    const std::string Why = FClient->TLSFailure();
    // An empty TLS failure means the plain connection failed.
    if (Why.empty()) return Fail("cannot connect to " + Where);
    const std::string Fingerprint = FClient->PeerFingerprint();
    // The certificate's fingerprint is appended only when it is known and the reason does not
    // already quote it.
    return Fail("cannot connect to " + Where + " over TLS: " + Why +
                (Fingerprint.empty() || Why.find(Fingerprint) != std::string::npos
                     ? std::string()
                     : " (the server's certificate is " + Fingerprint + ")"));
  }
  auto Greeting = WaitForInbox(GreetingTimeoutMs);
  if (!Greeting) return Fail("no greeting from " + Where);
  // The uid is used both for the handshake answer and to build the password digest, so the digest
  // sent depends on this greeting.
  const std::string UID = Element(*Greeting, "uid");

  auto Packet = TXMLClient::CreatePacket("login", HandshakeAnswer(UID));
  TXMLUnicode& Xml = Packet->Data();
  // With no login the client identifies as an incoder and sends no credentials; otherwise it logs
  // in as an api account.
  if (Login.empty()) {
    Xml.WriteElement("type", "incoder");
  } else {
    Xml.WriteElement("type", "api");
    Xml.WriteElement("login", Login);
    Xml.WriteElement("password", LoginPasswordDigest(PasswordDigest, UID));
    Xml.WriteElement("roles", 0);  // uploads need no right beyond a valid account
  }
  auto Reply = Request(std::move(Packet), "msg", LoginTimeoutMs);
  if (!Reply) return Fail("no answer to the login from " + Where);
  // Only the exact text "1" counts as success. Any other answer sets FLoginRefused, which tells a
  // refusal apart from a failure to connect or a missing answer.
  if (Element(*Reply, "success") == "1") return true;
  FLoginRefused = true;
  const std::string Message = Element(*Reply, "message");
  return Fail(Message.empty() ? "the server refused the login" : Message);
}

// Shared by rxclip and regclip, so both carry the same fields; the project is written only when
// set.
void TIngestClient::WriteMetadata(TXMLUnicode& Xml, const TClipDescription& Clip) const {
  const TMediaInfo& Info = Clip.Info;
  Xml.WriteElement("filename", Clip.Name);
  Xml.WriteElement("ext", Clip.Ext);
  Xml.WriteElement("orgfilename", Clip.OrgFileName);
  Xml.WriteElement("filesize", Clip.FileSize);
  Xml.WriteElement("duration", Info.Duration);
  Xml.WriteElement("width", Info.Width);
  Xml.WriteElement("height", Info.Height);
  Xml.WriteElement("framerate", Info.FrameRate);
  Xml.WriteElement("framediv", Info.FrameDiv);
  Xml.WriteElement("fieldmode", Info.FieldMode);
  Xml.WriteElement("audiochannels", Info.AudioChannels);
  Xml.WriteElement("thumbframe", Clip.ThumbFrame);
  Xml.WriteElement("bitdepth", Info.BitDepth);
  Xml.WriteElement("codec", Info.Codec);
  Xml.WriteElement("tc", Info.FirstFrameTC);
  if (!Clip.Project.empty()) Xml.WriteElement("project", Clip.Project);
}

bool TIngestClient::UploadClip(const std::string& GUID, const std::string& FileName,
                               const TClipDescription& Clip, const TSendProgress& Progress,
                               std::string& MD5) {
  if (!Connected()) return Fail("not connected");
  TFileStream File;
  if (!File.Open(FileName, fmOpenRead | fmShareDenyWrite)) return Fail("cannot open " + FileName);
  // Computes the MD5 of the bytes as they are read for sending, so the digest is read only after
  // SendPacket has sent the whole file.
  TMD5Stream Media(&File, false);

  auto Prepare = TXMLClient::CreatePacket("rxprepare");
  Prepare->Data().WriteElement("clipguid", Braced(GUID));
  Prepare->Data().WriteElement("filename", Clip.Name);
  Prepare->Data().WriteElement("ext", Clip.Ext);
  auto Prepared = Request(std::move(Prepare), "rxresult", ShortReplyTimeoutMs);
  if (!Prepared) return Fail("no answer to rxprepare");
  // The server must both accept the request and ask for the clip; either value other than "1"
  // stops the upload.
  if (Element(*Prepared, "result") != "1" || Element(*Prepared, "sendclip") != "1")
    return Fail("the server will not receive the clip");

  auto Packet = TXMLClient::CreatePacket("rxclip");
  TXMLUnicode& Xml = Packet->Data();
  Xml.WriteElement("clipguid", Braced(GUID));
  WriteMetadata(Xml, Clip);
  if (!Clip.RecallID.empty()) Xml.WriteElement("recallid", Clip.RecallID);
  // Streams go out in the order media, thumbnail, then flipbook; the thumbnail is always added,
  // even when empty, while the flipbook is added only when present.
  Packet->AddStreamingStream(Media);
  Packet->AddStream(std::make_unique<TMemoryStream>(Clip.Thumbnail));
  if (!Clip.FlipBook.empty()) Packet->AddStream(std::make_unique<TMemoryStream>(Clip.FlipBook));
  WatchStream(*Packet, Media, Progress);
  if (!FClient->SendPacket(std::move(Packet))) return Fail("the connection failed while the clip was sent");
  MD5 = Media.MD5Hash();

  // "rxclip" has no answer; packets are handled in arrival order, so a lookup sent after it finds the clip
  // once it is registered.
  std::map<std::string, std::string> Record;
  if (!FetchRecord(GUID, Record))
    return Fail("the server did not register the clip" + (FLastError.empty() ? "" : ": " + FLastError));
  // Both digests are upper-cased before the comparison, so a difference only in hex letter case
  // does not fail.
  if (UpperAscii(Record["hash"]) != UpperAscii(MD5))
    return Fail("the server's digest " + Record["hash"] + " differs from the file's " + MD5);
  return true;
}

bool TIngestClient::UploadProxy(const std::string& GUID, const std::string& ProxyFile,
                                const std::string& Name) {
  if (!Connected()) return Fail("not connected");
  TFileStream File;
  if (!File.Open(ProxyFile, fmOpenRead)) return Fail("cannot open the proxy " + ProxyFile);
  auto Packet = TXMLClient::CreatePacket("rxproxy");
  // Here the GUID is an attribute, while rxclip writes it as an element.
  Packet->Data().AddAttrib("clipguid", Braced(GUID));
  Packet->Data().WriteElement("filename", Name);
  Packet->AddStreamingStream(File);
  if (!FClient->SendPacket(std::move(Packet))) return Fail("the connection failed while the proxy was sent");
  std::map<std::string, std::string> Record;
  // The error text is whatever FetchRecord stored, which is empty when the reply held no clip.
  if (!FetchRecord(GUID, Record)) return false;
  if (Record["hasproxy"] != "1") return Fail("the server did not keep the proxy");
  return true;
}

bool TIngestClient::NewClip(const std::string& Name, const std::string& Ext, std::string& GUID,
                            std::string& StoredName, std::string& RootFolder) {
  if (!Connected()) return Fail("not connected");
  auto Packet = TXMLClient::CreatePacket("newclip");
  Packet->Data().WriteElement("filename", Name);
  Packet->Data().WriteElement("ext", Ext);
  auto Reply = Request(std::move(Packet), "newclipinfo", ShortReplyTimeoutMs);
  if (!Reply) return Fail("no answer to newclip");
  GUID = Element(*Reply, "guid");
  StoredName = Element(*Reply, "filename");
  RootFolder = Element(*Reply, "rootfolder");
  // The outputs are assigned before the check, so on failure they may hold whatever the reply
  // carried.
  if (!IsWellFormedGUID(GUID, false)) return Fail("newclip gave no GUID");
  return true;
}

bool TIngestClient::RegisterClip(const std::string& GUID, const std::string& RootFolder,
                                 const TClipDescription& Clip) {
  // Cleared first, so the flag reports only this call; it is set only when the server answers with
  // a success other than "1".
  FRegisterRefused = false;
  if (!Connected()) return Fail("not connected");
  auto Packet = TXMLClient::CreatePacket("regclip");
  TXMLUnicode& Xml = Packet->Data();
  // Unlike rxclip, the fields are nested in a clip element, which CloseElement ends before the
  // streams are added.
  Xml.CreateElement("clip");
  Xml.WriteElement("rootfolder", RootFolder);
  Xml.WriteElement("guid", GUID);
  Xml.WriteElement("name", Clip.Name);
  if (!Clip.RecallID.empty()) Xml.WriteElement("recid", Clip.RecallID);
  Xml.WriteElement("noexp", true);
  WriteMetadata(Xml, Clip);
  Xml.CloseElement();
  Packet->AddStream(std::make_unique<TMemoryStream>(Clip.Thumbnail));
  if (!Clip.FlipBook.empty()) Packet->AddStream(std::make_unique<TMemoryStream>(Clip.FlipBook));
  auto Reply = Request(std::move(Packet), "msg", ShortReplyTimeoutMs);
  if (!Reply) return Fail("no answer to regclip");
  if (Element(*Reply, "success") != "1") {
    FRegisterRefused = true;
    return Fail(Element(*Reply, "message"));
  }
  // The server answers before it hashes the file and writes the record.
  std::map<std::string, std::string> Record;
  // Polls every 200 ms for up to 10 minutes, with each FetchRecord also waiting for its own reply,
  // and gives up early when the connection drops.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!FetchRecord(GUID, Record)) {
    if (!Connected() || std::chrono::steady_clock::now() > Deadline)
      return Fail("the server did not register the clip");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

bool TIngestClient::NameTaken(const std::string& Name, bool& Taken) {
  if (!Connected()) return Fail("not connected");
  auto Packet = TXMLClient::CreatePacket("searchclips");
  TXMLUnicode& Xml = Packet->Data();
  // One result is enough, because only the totalcount attribute is read.
  Xml.AddAttrib("maxres", "1");
  Xml.AddAttrib("qff", "1");  // the name only
  Xml.AddAttrib("qfexact", true);
  Xml.WriteElement("quickfind", Name);
  auto Reply = Request(std::move(Packet), "clips", ShortReplyTimeoutMs);
  if (!Reply || Reply->Data().Root() == nullptr) return Fail("no answer to searchclips");
  // A missing totalcount reads as 0, which means the name is not taken.
  Taken = Reply->Data().Root()->Attrib("totalcount").AsInt64(0) > 0;
  return true;
}

bool TIngestClient::FetchRecord(const std::string& GUID, std::map<std::string, std::string>& Record,
                                int TimeoutMs) {
  // Cleared first, so fields from an earlier call never remain after a failure.
  Record.clear();
  if (!Connected()) return Fail("not connected");
  auto Packet = TXMLClient::CreatePacket("getclipbyguid");
  Packet->Data().WriteElement("guid", GUID);
  auto Reply = Request(std::move(Packet), "clip", TimeoutMs);
  if (!Reply) return Fail("no answer to getclipbyguid");
  TXMLUnicode& Xml = Reply->Data();
  const TXMLElement* Clip = Xml.Root() == nullptr ? nullptr : Xml.Root()->ByName("clip");
  // An empty error marks a reply without a clip, as opposed to no reply at all; UploadClip leaves
  // out the ": " suffix in that case.
  if (Clip == nullptr) return Fail("");
  for (const TXMLAttribute& Attribute : Clip->Attributes())
    Record["@" + Attribute.Name()] = Attribute.Value();
  // When several children share a name, the last one's text is the one that stays.
  for (const TXMLElement* Child : Clip->Elements()) Record[Child->Name()] = Child->Text().AsWideString("");
  return true;
}
