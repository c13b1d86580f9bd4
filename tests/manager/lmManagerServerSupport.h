// The server program with a few real clips, and a stand-in for the manager's window: it answers the client's
// notifications the way the window does (pages and subclips into the tree, change reactions) and keeps what
// arrived for the tests to look at.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "lmBrowserClient.h"
#include "lmManagerTestSupport.h"
#include "lmServerProcess.h"

// Clips "clip00" ... named in sort order, with recall IDs "REC00" ..., a thumbnail each and a flip book of
// three frames.
struct TClipServer {
  TServerProcess Server;
  TTempDir Files;
  std::vector<std::string> GUIDs;  // by name order
  std::vector<std::string> FlipBookFrames;

  bool Start(int ClipCount) {
    if (!Server.Start()) return false;
    const std::string Media = Files.File("media.avi");
    if (!WriteWholeFile(Media, std::string(4096, 'm'))) return false;
    for (int I = 0; I < 3; ++I)
      FlipBookFrames.push_back(EncodeImage(8, 6, "PNG", [I](int, int) { return qRgba(0, 80 * I, 0, 255); }));
    const std::string FlipBook = FlipBookBytes(2, FlipBookFrames);
    for (int I = 0; I < ClipCount; ++I) {
      char Name[16];
      std::snprintf(Name, sizeof Name, "clip%02d", I);
      TClipUpload Upload;
      Upload.MediaFile = Media;
      Upload.FileName = Name;
      Upload.RecallID = "REC" + std::string(Name + 4);
      Upload.Thumbnail = EncodeImage(4, 4, "PNG", [I](int, int) { return qRgba(I, 0, 0, 255); });
      Upload.FlipBook = FlipBook;
      std::string Error;
      const std::string GUID = UploadClip(Server.Port(), Upload, &Error);
      if (GUID.empty()) {
        ADD_FAILURE() << "upload of " << Name << ": " << Error;
        return false;
      }
      GUIDs.push_back(GUID);
    }
    return true;
  }
};

// Failure texts: the client reports them on its processing thread (a refused login) and on whichever thread
// waits for a command, while the test reads them on its own; so every access takes the lock.
class TFailureLog {
 public:
  void push_back(const std::string& Text) {
    std::lock_guard Guard(FLock);
    FTexts.push_back(Text);
  }
  std::vector<std::string> Texts() const {
    std::lock_guard Guard(FLock);
    return FTexts;
  }
  size_t size() const { return Texts().size(); }
  bool empty() const { return size() == 0; }
  // The last text; "" when there is none.
  std::string back() const {
    const std::vector<std::string> All = Texts();
    return All.empty() ? std::string() : All.back();
  }
  bool operator==(const std::vector<std::string>& Other) const { return Texts() == Other; }
  friend std::ostream& operator<<(std::ostream& Out, const TFailureLog& Log) {
    for (const std::string& Text : Log.Texts()) Out << '"' << Text << "\" ";
    return Out;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FTexts;  // guarded by FLock
};

// What the manager's window does with the notifications, on the window's thread.
class TTestWindow {
 public:
  explicit TTestWindow(TVidarcBrowserClient& Client) : FClient(Client) {
    Client.OnAddSearchFields = [this](TXMLUnicode& Xml, int Start) {
      Xml.AddAttrib("maxres", PageSize);
      Xml.AddAttrib("startindex", Start);
      if (!NameFilter.empty()) Xml.WriteElement("name", NameFilter);
    };
    Client.Cache().OnRequest = [this](int Start, int) {
      Requests.push_back(Start);
      FClient.RequestClipSearch(Start);
    };
    Client.OnFailureMessage = [this](const std::string& Msg) { Failures.push_back(Msg); };
    Client.EventLinks().Add(this, [this](int State, void* Data) { Notified(State, Data); });
  }
  ~TTestWindow() { FClient.EventLinks().Remove(this); }

  void Notified(int State, void* Data) {
    // The one notification that arrives on the receive thread.
    if (State == bnLoginRoles) {
      ++LoginRoles;
      return;
    }
    States.push_back(State);
    switch (State) {
      case bnClipList:
        ++ClipLists;
        FClient.UpdateClipTreeAndCache(*static_cast<TClipList*>(Data), Tree, SelectAClip);
        break;
      case bnSubClipList:
        ++SubClipLists;
        FClient.UpdateClipTreeAndCache(*static_cast<TSubClipList*>(Data), Tree);
        break;
      case bnClipUpdated:
        FClient.OnClipUpdated(*static_cast<TUpdatedClipInfo*>(Data));
        break;
      case bnNewSubClip:
        FClient.OnNewSubClip(*static_cast<TNewSubclipInfo*>(Data), Tree, true);
        break;
      case bnClipInfo: {
        auto* Info = static_cast<TLookupClipInfo*>(Data);
        ++ClipInfos;
        Lookups.push_back({Info->GUID, Info->ClipFound, Info->Clip ? Info->Clip->FName : "",
                           Info->Clip ? Info->Clip->FRecallID : ""});
        FClient.OnNewClipInfo(*Info, Tree, true);
        break;
      }
      case bnClipDeleted: {
        auto* Info = static_cast<TDeletedClipInfo*>(Data);
        Deleted.push_back(Info->GUID);
        if (Info->SubClip) FClient.OnSubClipDeleted(*Info, Tree, true);
        break;
      }
      default:
        break;
    }
  }

  int Count(int State) const { return static_cast<int>(std::count(States.begin(), States.end(), State)); }

  // A new search from row 0, waiting for its first page.
  bool NewSearch() {
    FClient.ClearClipTreeAndCache(Tree);
    const int Before = ClipLists;
    return FClient.RequestClipSearch(0) && WaitUntil([&] { return ClipLists > Before; });
  }

  TClipRowTree Tree;
  int PageSize = 10;
  std::string NameFilter;
  bool SelectAClip = false;
  std::vector<int> Requests;
  TFailureLog Failures;
  std::vector<int> States;
  std::vector<std::string> Deleted;
  int ClipLists = 0;
  int SubClipLists = 0;
  int ClipInfos = 0;
  // The lookup answers as they arrived.
  struct TLookup {
    std::string GUID;
    bool Found = false;
    std::string Name, RecallID;
  };
  std::vector<TLookup> Lookups;
  std::atomic<int> LoginRoles{0};

 private:
  TVidarcBrowserClient& FClient;
};

// Connects Client to the server and waits until its login went out.
inline bool ConnectClient(TVidarcBrowserClient& Client, TTestWindow& Window, uint16_t Port) {
  Client.Client().SetReconnectOnFailure(false);
  Client.ChangeConfig("127.0.0.1", Port);
  return WaitUntil([&] { return Window.Count(bnLoggedIn) > 0; });
}
