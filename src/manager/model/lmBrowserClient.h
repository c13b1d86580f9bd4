// The client-side model of one clip server as a browsing program sees it: the connection with its handshake
// and login, the server's information record, the sources, the sparse cache of the current clip search, the
// subclips of expanded clips, the flip book of the clip under the mouse, and the merge of search pages into
// the window's two-level clip tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lmClipCache.h"
#include "lmClipItem.h"
#include "lmClipTree.h"
#include "lmEventLinks.h"
#include "lmFlipBook.h"
#include "lmPostedCalls.h"
#include "qnThreadSafety.h"
#include "qnXMLClientServer.h"

// Notification codes (the State of TEventLinks::Notify) and the data each carries.
enum TBrowserNotification : int {
  bnLoggedIn = 2301,             // the TXMLClient; the login was sent
  bnDisconnected = 2302,         // the TXMLClient
  bnConnectFailed = 2303,        // the TXMLClient
  bnNewClip = 2304,              // TNewClipInfo
  bnNewSubClip = 2305,           // TNewSubclipInfo
  bnClipUpdated = 2306,          // TUpdatedClipInfo
  bnSources = 2307,              // none
  bnFlipBook = 2308,             // the client's TFlipBook
  bnClipInfo = 2309,             // TLookupClipInfo
  bnConfigChanged = 2310,        // none; synchronous
  bnClipList = 2311,             // TClipList; its items pass to the cache
  bnSubClipList = 2312,          // TSubClipList; its items pass to their clip
  bnClipDeleted = 2313,          // TDeletedClipInfo
  bnLoginRoles = 2314,           // none; synchronous on the receive thread
  bnGroupDeleteResult = 2315,    // TActionInfo
  bnGroupDeleteClips = 2316,     // TActionInfo
  bnGroupDeleteSubClips = 2317,  // TActionInfo
  bnGroupDeletePrepared = 2318,  // TActionInfo
  bnUserList = 2319,             // TUsers
  bnRoleList = 2320,             // TUserRoles
  bnSyncServerList = 2321,       // TSyncServers
  bnGroupLoad = 2322,            // TClipLoadList
  bnGroupSet = 2323,             // TClipSetList
  bnProjectList = 2324,          // TProjects
  bnSyncStatus = 2325,           // TSyncStatus
  bnIncomingStatus = 2326,       // TIncomingFiles
  bnEventTracks = 2327,          // TEventTracks, a copy of the manager client's list
  bnEventTrackUpdated = 2328,    // none
  bnProjectNames = 2329,         // TProjects with names and IDs only: the answer to "getprojectlist"
  bnLoginRefused = 2330,         // std::string, the server's reason
};

struct TSourceItem {
  std::string FFolder;
  int64_t FID = 0;
};

struct TProjectItem {
  std::string FName;
  int64_t FID = 0;
};

class TTLSContext;

struct TVidarcConfig {
  uint16_t Port = 9595;
  std::string Host = "localhost";
  // Null: the plain protocol. Otherwise the client context of the encrypted link (its pinned fingerprint
  // included).
  std::shared_ptr<TTLSContext> TLS;
};

// The server's "serverinfo" record.
struct TVidarcServerInfo {
  std::string Name;
  TGUID GUID;
  std::string Description;
  std::string Location;
  int32_t SchemaVersion = 0;
  int32_t ClipCount = 0;
  std::string Version;
  int32_t ProtocolVersion = 0;
  std::string UID;
  std::string StorageFolder;
  int32_t ServerPort = 0;
  int32_t DuplicateRecallMode = 0;
  bool DuplicateRecallIDs = false;
  bool EnableHTTP = false;
  int32_t HTTPPort = 0;
  int32_t HTTPSPort = 0;
  bool HTTPUseSSL = false;
};

struct TLookupClipInfo {
  std::string GUID;
  std::unique_ptr<TClipItem> Clip = std::make_unique<TClipItem>();
  bool ClipFound = false;
};

struct TNewClipInfo {
  std::string GUID, RecallID, Project;
};

struct TNewSubclipInfo {
  std::string ClipGUID, SubClipGUID, RecallID, Project;
};

struct TUpdatedClipInfo {
  std::string GUID, RecallID, Project;
};

struct TDeletedClipInfo {
  std::string GUID;
  bool SubClip = false;
};

struct TClipLoadList {
  std::string FLoadType;
  std::vector<std::string> FGUIDList;
  bool FClipBrowserFocus = false;
};

struct TClipSetList {
  std::string FSetType;
  std::vector<std::string> FGUIDList;
  std::string FStartRecallID;
};

// Thread safety: made, driven and destroyed on the window's thread (the thread that has the Qt event loop the
// notifications are posted to). Packets are parsed on the connection's processing thread; their results reach
// the window's thread as posted calls (TPostedCalls), so subscribers run there (except bnConfigChanged,
// on the caller's thread, and the manager's bnLoginRoles, on the receive thread). FLock (the client lock) is
// held by the window while it reads or writes cached clips, the sources or the flip book, and by the client
// while it swaps the sources, loads the flip book, marks subclips as asked for or refreshes a cached clip;
// lock order FLock before the cache's lock. The tree operations and FOldSelections, FLastFocusedClip and
// FUpdateCount belong to the window's thread; the merges read cached clips under FLock and change the tree
// from what they copied after releasing it. Callbacks (OnFailureMessage, OnAddSearchFields, the cache's
// OnRequest) are set before connecting.
// Sending: every Request... member (and everything else the window's thread sends) posts its packet and
// returns at once; it never waits for the connection lock, a slow peer or an answer, so the window never
// waits for the server. Nothing is sent while FLock is held, so the processing thread, which takes FLock to
// store what arrived, is never held up behind a send. Only GetProjects/GetProjectsAndID wait for an answer;
// they are for worker threads, never the window's.
class TVidarcBrowserClient {
 public:
  TVidarcBrowserClient();
  virtual ~TVidarcBrowserClient();
  TVidarcBrowserClient(const TVidarcBrowserClient&) = delete;
  TVidarcBrowserClient& operator=(const TVidarcBrowserClient&) = delete;

  // --- Connection and configuration.
  void Connect();
  void Disconnect();
  // Disconnects, stores host, port and TLS context (null: plain), notifies bnConfigChanged at once, then
  // connects. The handshake runs on the connecting thread, never the caller's.
  void ChangeConfig(const std::string& Host, uint16_t Port, std::shared_ptr<TTLSContext> TLS = nullptr);
  // Connects and waits up to 5 s for "serverinfo" to have been answered (the login sent), then up to another
  // 5 s for the server's answer, which is handled as usual. False when the connection or the first wait
  // fails.
  bool ConnectAndLogin();
  bool Connected() const;
  // Why the last connect failed: "unknown host", "connection refused", "no answer", or the system's text.
  std::string ConnectFailure() const;
  // Of the last failed connect over TLS: why the handshake failed ("" when it did not) and the fingerprint of
  // the certificate the server presented ("" when none was seen).
  std::string TLSFailure() const;
  std::string PeerFingerprint() const;
  TVidarcConfig Config() const;
  TXMLClient& Client() { return *FClient; }

  void Lock() ACQUIRE(FLock) { FLock.lock(); }
  void UnLock() RELEASE(FLock) { FLock.unlock(); }

  // A copy of the server's information record.
  TVidarcServerInfo ServerInfo();
  void SetServerInfo(const TVidarcServerInfo& Info);

  // --- Requests; each returns whether the packet was sent.
  bool RequestSources();
  bool RequestEventTracks(bool RequestClipCount);
  bool RequestFlipBook(const std::string& GUID);
  bool RequestClipSearch(int StartIndex);
  // Asks for the subclips of the cached clip at root row Index (all of them, or those matching the search);
  // nothing when there is no such clip or its subclips were asked for already.
  bool RequestSubClips(int Index, bool AllSubClips);
  bool RequestClipInfoByGUID(const std::string& GUID, bool IncludeThumbnail);
  bool RequestClipInfoByRecallID(const std::string& RecallID, const std::string& Project);
  // The project names every login may ask for ("getprojectlist"); the manager's answer is bnProjectNames.
  bool RequestProjectNames();
  bool ClearRecallID(const TClipItem& Clip);
  // Waits up to 10 s for the "projects" reply (a worker thread's call); false when none came.
  bool GetProjects(std::vector<std::string>& Projects);
  bool GetProjectsAndID(std::vector<TProjectItem>& Projects);
  void SaveServerInfoToAPI(TXMLUnicode& Xml);

  // --- Cache and tree (window thread).
  TClipCache& Cache() { return FCache; }
  TClipItem* GetClip(int Index) { return FCache.GetItem(Index); }
  // A copy of source Index; false beyond the list.
  bool GetSource(int Index, TSourceItem& Source);
  int SourcesCount();
  // The flip book; read it under Lock.
  TFlipBook& FlipBook() { return FFlipBook; }
  TClipItem* FindClipInCache(TClipNode* Node, IClipTree& ClipTree);
  // Null while the remembered clip has no GUID.
  TClipItem* GetLastFocusedClip();
  void FocusOnClip(const TClipItem* Clip);
  void OnClipFocusChanged(TClipNode* Node, IClipTree& ClipTree);
  void OnClipUpdated(const TUpdatedClipInfo& Info);
  bool OnNewSubClip(const TNewSubclipInfo& Info, IClipTree& ClipTree, bool AllSubClips);
  void OnSubClipDeleted(const TDeletedClipInfo& Info, IClipTree& ClipTree, bool AllSubClips);
  void OnNewClipInfo(const TLookupClipInfo& Info, IClipTree& ClipTree, bool AllSubClips);
  // Merges a search page into the tree and passes its clips to the cache.
  void UpdateClipTreeAndCache(TClipList& Clips, IClipTree& ClipTree, bool SelectAClip,
                              const std::string& SelectRecallID = {});
  // Puts the subclips under their clip's row (the clips pass to that clip).
  void UpdateClipTreeAndCache(TSubClipList& SubClips, IClipTree& ClipTree,
                              const std::string& SelectRecallID = {});
  // A new search: tree, cache (a new search generation) and remembered selections cleared.
  void ClearClipTreeAndCache(IClipTree& ClipTree);
  void FindSelectedClipAndScrollIntoView(IClipTree& ClipTree, TClipItem* SelectedClip, bool HorizontalScroll,
                                         bool IsSubClip);
  const std::vector<std::string>& OldSelections() const { return FOldSelections; }
  void ClearOldSelections() { FOldSelections.clear(); }

  // --- Subscribers and callbacks.
  TEventLinks& EventLinks() { return *FEventLinks; }
  // Reports a server's refusal; the default writes "Vidarc client: " + Msg to the log.
  std::function<void(const std::string& Msg)> OnFailureMessage;
  TAddSearchFieldsEvent OnAddSearchFields;

 protected:
  // Virtual packet handlers, run on the receive thread; they do nothing here unless said.
  virtual void HandleGroupDeleteStatus(TXMLClient& Client, TXMLPacket& Packet) {}
  virtual void HandleGroupLoadReply(TXMLClient& Client, TXMLPacket& Packet);
  virtual void HandleGroupSetReply(TXMLClient& Client, TXMLPacket& Packet);
  virtual void HandleUserList(TXMLClient& Client, TXMLPacket& Packet) {}
  virtual void HandleRoles(TXMLClient& Client, TXMLPacket& Packet) {}
  virtual void HandleProjects(TXMLClient& Client, TXMLPacket& Packet) {}
  virtual void HandleSyncServers(TXMLClient& Client, TXMLPacket& Packet) {}
  virtual void HandleEventTracks(TXMLClient& Client, TXMLPacket& Packet) {}
  virtual void HandleSyncStatus(TXMLClient& Client, TXMLPacket& Packet) {}
  virtual void HandleIncomingStatus(TXMLClient& Client, TXMLPacket& Packet) {}
  // Writes the login's fields; the browser names its type.
  virtual void AddLoginFields(TXMLPacket& Packet);
  // Ends the connection for good: once it returns, no handler runs (its processing thread is joined) and no
  // reconnect is made. A subclass whose handlers reach its own members calls it first in its destructor.
  void ShutdownConnection();
  virtual void HandleLoginSucceeded(TXMLPacket& Packet) {}

  // Routes a received packet by its type; others are ignored.
  void HandlePacket(TXMLClient& Client, TXMLPacket& Packet);
  // Posts Packet for the connection's writer thread and returns at once; false when not connected or the
  // packet could not be queued.
  bool SendRequest(std::unique_ptr<TXMLPacket> Packet);
  // Delivers State later on the window's thread; Owned (when given) is freed after the subscribers ran.
  void Post(int State, void* Data, std::shared_ptr<void> Owned = nullptr);
  template <typename T>
  void PostOwned(int State, std::unique_ptr<T> Data) {
    T* Raw = Data.get();
    Post(State, Raw, std::shared_ptr<T>(std::move(Data)));
  }
  void ReportFailure(const std::string& Msg);

 private:
  void HandleMessage(TXMLPacket& Packet);
  void HandleServerInfo(TXMLClient& Client, TXMLPacket& Packet);
  void HandleClipInfo(TXMLPacket& Packet);
  void HandleClipList(TXMLPacket& Packet);
  void HandleSubClipList(TXMLPacket& Packet);
  void HandleSources(TXMLPacket& Packet);
  void HandleChange(TXMLPacket& Packet);
  void HandleFlipBook(TXMLPacket& Packet);
  void RemoveSurplusRows(TClipList& Clips, IClipTree& ClipTree);
  void RememberSelected(TClipNode* Node, IClipTree& ClipTree);
  bool TakeFrom(std::vector<std::string>& List, const std::string& GUID);

  std::shared_ptr<TXMLClient> FClient;
  mutable TRecursiveMutex FLock;
  TVidarcServerInfo FServerInfo GUARDED_BY(FLock);
  std::vector<TSourceItem> FSources GUARDED_BY(FLock);
  std::shared_ptr<TEventLinks> FEventLinks;
  TFlipBook FFlipBook;  // loaded under FLock; the window reads it under FLock
  TVidarcConfig FConfig GUARDED_BY(FLock);
  std::string FConnectFailure GUARDED_BY(FLock);
  std::string FTLSFailure GUARDED_BY(FLock);
  std::string FPeerFingerprint GUARDED_BY(FLock);
  TClipCache FCache;
  std::vector<std::string> FOldSelections;      // window thread
  std::unique_ptr<TClipItem> FLastFocusedClip;  // window thread
  std::unique_ptr<TPostedCalls> FHandle;        // made on the window's thread; posted calls run there
  int FUpdateCount = 0;                         // window thread
  std::atomic<int> FServerInfoCount{0};         // "serverinfo" packets handled
  std::atomic<int> FMessageCount{0};            // "msg" packets handled
  std::atomic<bool> FAwaitingLogin{false};      // the login went out and its answer has not come
};
