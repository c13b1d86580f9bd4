// The main window of the administration program: it owns the manager client, connects it to the server the
// user picks in the login dialog, shows the server as a tree of pages (settings, clips, projects, roles,
// users, sync servers, transfer status, event tracks) and turns the client's notifications into those pages,
// progress dialogs, status texts and warnings.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lmConfig.h"
#include "lmEventTracks.h"
#include "lmManagerClient.h"
#include "lmManagerDialogs.h"
#include "lmManagerModel.h"
#include "lmPostedCalls.h"
#include "qnDateTime.h"
#include "qnThreadSafety.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QSplitter;
class QStackedWidget;
class QTreeView;
class TClipTreeModel;
class TFlipBookHint;

enum TNodeType {
  ntNone,
  ntServer,
  ntUserRoles,
  ntUsers,
  ntSyncServers,
  ntClips,
  ntProjects,
  ntTransferStatus,
  ntEventTracks
};

// The name a page has in the page tree.
const char* SheetNodeName(TNodeType Type);

// Thread safety: a widget; everything runs on the window's thread except the one client notification that
// arrives on the receive thread (the login's rights), which only posts the rebuild of the page tree, and the
// failure texts, which are posted. FLock guards FActionProgress (progress dialogs by group-action GUID).
class TfrmMain : public QMainWindow {
  Q_OBJECT
 public:
  // The record a row of a record page shows (a pointer into the window's lists).
  static constexpr int RecordRole = Qt::UserRole + 1;

  // ConfigFile: the settings file (config.dat in the common application data by default).
  explicit TfrmMain(const std::string& ConfigFile = TConfig::DefaultFileName(), QWidget* Parent = nullptr);
  ~TfrmMain() override;

  // --- What the window shows the user, replaceable so that a test can answer instead of a person.
  // A message box with Icon, Text and Buttons; returns the button pressed.
  std::function<QMessageBox::StandardButton(QMessageBox::Icon Icon, const QString& Text,
                                            QMessageBox::StandardButtons Buttons,
                                            QMessageBox::StandardButton Default)>
      FOnMessageBox;
  std::function<bool(QWidget* Parent, TLoginValues& Values)> FOnLoginDialog = ExecuteLoginDialog;
  std::function<bool(QWidget*, TUser&, bool, const TUserRoles&)> FOnEditUser = EditUser;
  std::function<bool(QWidget*, TUserRole&, bool)> FOnEditUserRole = EditUserRole;
  std::function<bool(QWidget*, TProject&, bool)> FOnEditProject = EditProject;
  std::function<bool(QWidget*, TSyncServer&, bool, const TProjects&)> FOnEditSyncServer = EditSyncServer;
  std::function<bool(QWidget*, TEventTrack&, bool)> FOnEditEventTrack = EditEventTrack;

  // What an editor's OK says when its save cannot reach the server: no connection when OK is pressed, or the
  // connection lost before the server answered. Either way the edit is kept, and the next login offers the
  // editor again on it (KeptEditQuestion).
  static constexpr const char* NotConnectedText =
      "There is no connection to the server, so the changes cannot be saved now. They are kept: once you are "
      "connected again, you are offered the editor on them.";
  static constexpr const char* KeptEditText =
      "The connection to the server was lost before the server confirmed the changes, so they may not have "
      "been saved. They are kept: once you are connected again, you are offered the editor on them.";
  // A command other than an editor's save that the lost connection took with it.
  static constexpr const char* NotSentText =
      "The connection to the server was lost before the server confirmed the action, so it may not have "
      "been carried out.";
  // The question of the login after an edit was kept; What names the record ("the project \"News\"").
  static std::string KeptEditQuestion(const std::string& What);

  // --- Operations of the menu and the pages.
  void ShowLoginDialog();
  // Connects to HostText ("host", "host:port") as UserName with the stored password digest; with UseTLS
  // inside TLS, the server's certificate verified by a certificate authority or by the fingerprint the user
  // trusted for that address. Returns at once: the connect and the handshake run on the connecting thread.
  void ConnectTo(const std::string& HostText, const std::string& UserName, const std::string& Digest,
                 bool UseTLS = false);
  void NewSearch();
  void RefreshSearch();
  // Sorts by the column's field: the same column again flips the direction.
  void SortByColumn(int Column);
  void ShowPage(TNodeType Type);
  void DeleteSelectedClips();
  void WipeDatabase();
  // The criteria of a search as the search panel holds them (unreadable dates left out) with the sort order.
  struct TSearchCriteria {
    std::string Name, RecallID, Source, Project, EventTrackGUID, SortField;
    int DurationMin = 0, DurationMax = 0, AudioChMin = 0, AudioChMax = 0;
    std::optional<TDateTime> AddedMin, AddedMax, ExpiresMin, ExpiresMax;
    bool NeverExpires = false, NoAudio = false, SortDirAsc = true;
    // Any criterion but the event track (texts by their trimmed value).
    bool Any() const;
  };
  TSearchCriteria PanelCriteria() const;
  // The criteria of the search whose rows the clip list shows: the panel's when that search was sent. Every
  // request about those rows (their pages, their matching subclips, a group delete naming them by position)
  // carries these, whatever the panel holds meanwhile.
  const TSearchCriteria& ListedCriteria() const { return FListedCriteria; }
  // Writes the panel's criteria and the page's start into a search packet.
  void WriteSearchCriteria(TXMLUnicode& Xml, int StartIndex);
  bool HasSearchCriteria() const;
  // False while a date criterion holds text that is not a date; no search is sent then.
  bool SearchDatesReadable() const;
  // Rows asked for per page: twice the rows the clip list shows.
  int PageRows() const;
  void SaveWindowState();

  // --- For the program's tests and screenshots.
  TVidarcManagerClient& Client() { return *FClipClient; }
  TConfig& Config() { return *FConfig; }
  TClipTreeModel& ClipModel() { return *FClipModel; }
  QTreeView* ClipTree() const { return FClipTree; }
  QTreeWidget* PageTree() const { return FPageTree; }
  QWidget* ActivePage() const;
  TNodeType ActiveSheet() const { return FActiveSheet; }
  QString StatusText() const;
  bool IsConnected() const { return FConnected; }
  const std::string& SortField() const { return FSortField; }
  bool SortDirAsc() const { return FSortDirAsc; }
  int OpenProgressDialogs();
  // Progress dialogs opened since the window was made (a quick group delete may close its dialog before
  // anyone looks).
  int ProgressDialogsShown() const { return FProgressDialogsShown; }
  TActionProgressDialog* ProgressDialog(const std::string& GUID);
  QTimer& SearchTimer() { return FSearchTimer; }
  QTimer& UpdateSearchTimer() { return FUpdateSearchTimer; }
  // Commands sent and not yet answered.
  int RunningCommands() const { return static_cast<int>(FCommands.size()); }
  // An edit that could not be saved, waiting for the next login to be offered again.
  bool HasKeptEdit() const { return FKeptEdit != nullptr; }
  // The thumbnail hint over the clip list (a top-level tool window).
  const QLabel* Hint() const;

  // Controls the tests reach by name as well.
  struct TSearchPanel {
    QLineEdit* Name = nullptr;
    QLineEdit* RecallID = nullptr;
    QLineEdit* Source = nullptr;
    QLineEdit* DurationMin = nullptr;
    QLineEdit* DurationMax = nullptr;
    QComboBox* Project = nullptr;
    QLineEdit* AddedMin = nullptr;
    QLineEdit* AddedMax = nullptr;
    QLineEdit* ExpiresMin = nullptr;
    QLineEdit* ExpiresMax = nullptr;
    QCheckBox* NeverExpires = nullptr;
    QSpinBox* AudioChMin = nullptr;
    QSpinBox* AudioChMax = nullptr;
    QCheckBox* NoAudio = nullptr;
    QComboBox* EventTrack = nullptr;
    QCheckBox* AllSubClips = nullptr;
    QPushButton* Reset = nullptr;
  } Search;

  struct TServerPage {
    QLabel* Version = nullptr;
    QLabel* UniqueID = nullptr;
    QLabel* ProtocolVersion = nullptr;
    QLabel* SchemaVersion = nullptr;
    QLineEdit* StorageFolder = nullptr;
    QSpinBox* Port = nullptr;
    QCheckBox* Duplicates = nullptr;
    QLabel* DuplicateCaption = nullptr;
    QComboBox* DuplicateMode = nullptr;
    QLineEdit* Name = nullptr;
    QLineEdit* Location = nullptr;
    QLineEdit* Description = nullptr;
    QCheckBox* EnableHTTP = nullptr;
    QSpinBox* HTTPPort = nullptr;
    QCheckBox* UseSSL = nullptr;
    QPushButton* OK = nullptr;
    QPushButton* Cancel = nullptr;
    int HTTPPortValue = 0;  // the plain port while the box shows the TLS one, and the reverse
    int HTTPSPortValue = 0;
  } Server;

  QTreeWidget* RolesTree = nullptr;
  QTreeWidget* UsersTree = nullptr;
  QTreeWidget* SyncServersTree = nullptr;
  QTreeWidget* ProjectsTree = nullptr;
  QTreeWidget* EventTracksTree = nullptr;
  QTreeWidget* IncomingTree = nullptr;
  struct TOutgoingPanel {
    QLabel* Status = nullptr;
    QLabel* Server = nullptr;
    QLabel* CurrentFile = nullptr;
    QLabel* Speed = nullptr;
    QLabel* FilesRemaining = nullptr;
    QLabel* FileSize = nullptr;
    QProgressBar* Progress = nullptr;
  } Outgoing;

  QAction* actionConnect = nullptr;
  QAction* actionDisconnect = nullptr;
  QAction* actionDeleteDatabase = nullptr;
  QAction* actionExit = nullptr;
  QAction* actionNewRole = nullptr;
  QAction* actionEditRole = nullptr;
  QAction* actionDeleteRole = nullptr;
  QAction* actionNewUser = nullptr;
  QAction* actionEditUser = nullptr;
  QAction* actionDeleteUser = nullptr;
  QAction* actionNewSyncServer = nullptr;
  QAction* actionEditSyncServer = nullptr;
  QAction* actionEnableSyncServer = nullptr;
  QAction* actionDisableSyncServer = nullptr;
  QAction* actionDeleteSyncServer = nullptr;
  QAction* actionNewProject = nullptr;
  QAction* actionEditProject = nullptr;
  QAction* actionProjectDelete = nullptr;
  QAction* actionDeleteClip = nullptr;
  QAction* actionRegenerateHash = nullptr;
  QAction* actionManualSync = nullptr;
  QAction* actionAddEvent = nullptr;
  QAction* actionEditEvent = nullptr;
  QAction* actionDeleteEvent = nullptr;

  // Record lists behind the pages.
  TUserRoles FUserRoles;
  TUsers FUsers;
  TProjects FProjects;
  std::vector<std::string> FProjectNames;  // the search panel's choices, from either project list
  TSyncServers FSyncServers;
  TEventTracks FEventTracks;

  // The page actions, also called by the tests.
  void NewRole();
  void EditRole();
  void DeleteRole();
  void NewUser();
  void EditSelectedUser();
  void DeleteUser();
  void NewSyncServer();
  void EditSelectedSyncServer();
  void SetSelectedSyncServersEnabled(bool Enabled);
  void DeleteSyncServer();
  void NewProject();
  void EditSelectedProject();
  void DeleteProjects();
  void AddEventTrack();
  void EditSelectedEventTrack();
  void DeleteEventTracks();
  void ServerSettingsOK();
  void ServerSettingsCancel();

 protected:
  void closeEvent(QCloseEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void BuildActions();
  void BuildPages();
  QWidget* BuildServerPage();
  QWidget* BuildClipsPage();
  QWidget* BuildTransferPage();
  QTreeWidget* BuildListPage(const QStringList& Headers);
  // The page of a record list: New, Edit and Delete buttons above Tree; Enter edits, Delete deletes.
  QWidget* BuildRecordPage(QTreeWidget* Tree, QAction* New, QAction* Edit, QAction* Delete,
                           const char* NewCaption = "New...");
  void Notified(int State, void* Data);
  void ReactToClient(int State, void* Data);
  // The client context for a TLS link to Host:Port, pinned to the fingerprint trusted for it; null with a
  // warning when it cannot be made.
  std::shared_ptr<TTLSContext> TLSContextFor(const std::string& Host, uint16_t Port);
  // After a failed TLS connect: asks whether to trust an unverified certificate, or refuses a changed one.
  // False when the failure is an ordinary one (no certificate was seen), left to the usual path.
  bool HandleTLSFailure(const TVidarcConfig& Target);
  void PostStatusText(const std::string& Msg);
  void PostWarning(const std::string& Msg);
  void ShowStatusText(const QString& Msg);
  QMessageBox::StandardButton Ask(QMessageBox::Icon Icon, const QString& Text,
                                  QMessageBox::StandardButtons Buttons, QMessageBox::StandardButton Default);
  void Warn(const QString& Text);
  void LoggedIn();
  void ClearAll();
  void PageSelected();
  void UpdateClipCountText();
  void UpdateActions();

  void SearchCriteriaChanged();
  void WriteCriteria(TXMLUnicode& Xml, int StartIndex, const TSearchCriteria& Criteria);
  // Sends the panel's search from row 0 (it becomes the listed one); false while a date is unreadable.
  bool SendPanelSearch();
  void ResetSearch();
  void RefillProjectList();
  void RefillEventTrackList();
  void UpdateSearchEnabledStates();
  void MarkUnreadableDate(QLineEdit* Edit);
  void ClipExpanded(const QModelIndex& Index);
  // Asks for the page beyond the edge the list moves towards, so that the next page step finds it arriving.
  void PrefetchBeyondView(int ScrollValue);
  void ClipDoubleClicked(const QModelIndex& Index);
  void ClipHeaderClicked(int Column);
  void ShowClipMenu(const QPoint& Pos);

  void FillServerPage();
  void ServerSettingChanged();
  void DuplicatesToggled(bool Checked);
  void SSLToggled(bool Checked);

  void RebuildRoles();
  void RebuildUsers();
  void RebuildSyncServers();
  void RebuildProjects();
  void RebuildEventTracks(TEventTracks& Tracks);
  void UpdateOutgoing(const TSyncStatus& Status);
  void RebuildIncoming(TIncomingFiles& Files);
  std::string ProjectsSyncdText(const TSyncServer& Server) const;
  template <typename T>
  T* SelectedRecord(QTreeWidget* Tree) const;
  template <typename T>
  std::vector<T*> SelectedRecords(QTreeWidget* Tree) const;

  // Sends the packets one after the other on a thread of their own, which waits for each answer (a failure's
  // text reaches the status bar and a warning box), then calls Done on the window's thread with whether every
  // one succeeded. New records need an ID above 0 in their answer. The window never waits for the server.
  // When the connection is lost before the answers came, Unsent is called first (by default the user is told
  // NotSentText).
  void SendCommands(std::vector<std::unique_ptr<TXMLPacket>> Packets, bool NewRecord,
                    std::function<void(bool Done)> Done, int TimeoutMs = 10000,
                    std::function<void()> Unsent = nullptr);
  void SendCommand(std::unique_ptr<TXMLPacket> Packet, bool NewRecord, std::function<void(bool Done)> Done,
                   std::function<void()> Unsent = nullptr);

  // A record's editor and its save, kept together so that the editor can open again on what was typed.
  struct TEditSave {
    TNodeType Page = ntNone;                              // the record's page
    std::function<bool()> Edit;                           // opens the editor on the kept record; true for OK
    std::function<std::unique_ptr<TXMLPacket>()> Packet;  // the save of the record as edited
    std::function<std::string()> What;                    // the record for the user: the project "News"
    bool NewRecord = false;
    std::function<void(bool Done)> Done;
  };
  // Runs the editor and sends its save. A save that cannot reach the server is kept (KeepEdit) rather than
  // dropped: the editor could not get it there while its modal loop keeps the user from connecting again.
  void EditAndSave(std::shared_ptr<TEditSave> Save);
  // Record (of type T, on Page) edited by Edit and saved as Packet makes it; Kind and Name describe it.
  template <typename T, typename TEdit, typename TPacket>
  void EditRecord(TNodeType Page, std::shared_ptr<T> Record, bool New, const char* Kind, std::string T::*Name,
                  TEdit Edit, TPacket Packet, std::function<void(bool Done)> Done);
  void KeepEdit(std::shared_ptr<TEditSave> Save, const char* Text);
  // After a login: shows the kept edit's page and asks whether to open its editor again.
  void OfferKeptEdit();
  QTreeWidgetItem* PageNode(TNodeType Type) const;
  void CommandFinished(std::thread::id Thread, bool Done, const std::function<void(bool)>& Then);
  void GroupDeleteNotified(int State, const TActionInfo& Info);
  void ProgressDialogCancel(const std::string& GUID);
  void ProgressDialogClosed(const std::string& GUID);

  void ShowThumbnailHint(const QModelIndex& Index, const QPoint& GlobalPos);
  void HideHint();
  void FlipBookTick();
  void HintAnimStart();

  void LoadColumns(TXMLUnicode& Xml);
  void SaveColumns(TXMLUnicode& Xml);

  // Calls posted from the client's and the commands' threads run on the window's thread through it; those
  // still pending when the window goes are dropped unrun.
  TPostedCalls FPostedCalls;
  std::unique_ptr<TVidarcManagerClient> FClipClient;
  std::unique_ptr<TConfig> FConfig;
  TNodeType FActiveSheet = ntNone;
  std::string FSortField;
  TSearchCriteria FListedCriteria;  // window thread
  bool FSortDirAsc = true;
  int FSortColumn = -1;
  std::string FHintClipGUID;
  int FCurrentFlipBookIndex = 0;
  TMutex FLock;
  std::map<std::string, TActionProgressDialog*> FActionProgress GUARDED_BY(FLock);
  int FProgressDialogsShown = 0;  // window thread only
  bool FConnected = false;
  std::string FLoginReason;  // why the last login failed, for the login dialog's next opening
  bool FFillingServerPage = false;
  bool FClosed = false;
  int FMenuColumn = -1;
  int FLastScrollValue = 0;
  std::shared_ptr<TEditSave> FKeptEdit;  // window thread
  // Threads of commands waiting for their answers (window thread); all are joined when the window closes,
  // after the connection is closed, which ends their waits.
  std::list<std::thread> FCommands;

  QTimer FSearchTimer;
  QTimer FUpdateSearchTimer;
  QTimer FFlipBookTimer;
  QTimer FHintAnimStartTimer;
  QTimer FSyncStatusTimer;

  QSplitter* FSplitter = nullptr;
  QTreeWidget* FPageTree = nullptr;
  QStackedWidget* FPages = nullptr;
  std::map<TNodeType, QWidget*> FSheets;
  QWidget* FBlankPage = nullptr;
  QTreeView* FClipTree = nullptr;
  TClipTreeModel* FClipModel = nullptr;
  QLabel* FStatusLabel = nullptr;
  TFlipBookHint* FHint = nullptr;
  QMenu* FClipMenu = nullptr;
};

template <typename T>
T* TfrmMain::SelectedRecord(QTreeWidget* Tree) const {
  const QList<QTreeWidgetItem*> Items = Tree->selectedItems();
  if (Items.isEmpty()) return nullptr;
  return reinterpret_cast<T*>(Items.front()->data(0, TfrmMain::RecordRole).value<quintptr>());
}

template <typename T>
std::vector<T*> TfrmMain::SelectedRecords(QTreeWidget* Tree) const {
  std::vector<T*> Records;
  for (int I = 0; I < Tree->topLevelItemCount(); ++I) {
    QTreeWidgetItem* Item = Tree->topLevelItem(I);
    if (Item->isSelected())
      Records.push_back(reinterpret_cast<T*>(Item->data(0, TfrmMain::RecordRole).value<quintptr>()));
  }
  return Records;
}
