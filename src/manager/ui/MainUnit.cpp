/*
 * Main window of a clip-server manager. It builds the menus and context actions, logs in with or
 * without TLS using pinned certificate fingerprints, and turns the client's notifications into
 * page rebuilds. Notifications enter through Notified and ReactToClient, and calls that must run
 * later are queued on FPostedCalls. Each command sent to the server runs on its own std::thread
 * held in FCommands until its posted completion joins it, while FLock guards only the map of
 * group-delete progress dialogs. Actions and pages must exist before the config loads, and
 * closeEvent runs the shutdown once; an edit that could not be saved waits in FKeptEdit for the
 * next login.
 */
#include "MainUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <utility>

#include "lmClipTreeModel.h"
#include "lmFlipBookHint.h"
#include "lmServerTrust.h"
#include "qnTLS.h"
#include "qnVersionInfo.h"
#include "qnXMLUnicode.h"

namespace {

// Q and S convert between std::string and QString through Qt's UTF-8 std::string conversions,
// which keeps the many mixed string concatenations below short.
QString Q(const std::string& Text) { return QString::fromStdString(Text); }
std::string S(const QString& Text) { return Text.toStdString(); }

// Trims by converting to QString and back, so the whitespace rules are those of QString::trimmed;
// it is applied to host and user names typed into the login dialog.
std::string Trimmed(const std::string& Text) { return S(Q(Text).trimmed()); }

}  // namespace

// Gives the caption for each page-tree node. Later, the Clips node gets the clip count appended by
// UpdateClipCountText. Any type not listed here gets an empty caption.
const char* SheetNodeName(TNodeType Type) {
  switch (Type) {
    case ntServer:
      return "Vidarc";
    case ntUserRoles:
      return "User Roles";
    case ntUsers:
      return "Users";
    case ntSyncServers:
      return "Sync Servers";
    case ntClips:
      return "Clips";
    case ntProjects:
      return "Projects";
    case ntTransferStatus:
      return "Transfer Status";
    case ntEventTracks:
      return "Event Tracks";
    default:
      return "";
  }
}

TfrmMain::TfrmMain(const std::string& ConfigFile, QWidget* Parent) : QMainWindow(Parent) {
  // Every prompt goes through this hook, by way of Ask and Warn, so the dialog can be replaced in
  // one place. The default runs a modal box titled with the window title and returns the button
  // that was pressed.
  FOnMessageBox = [this](QMessageBox::Icon Icon, const QString& Text, QMessageBox::StandardButtons Buttons,
                         QMessageBox::StandardButton Default) {
    QMessageBox Box(Icon, windowTitle(), Text, Buttons, this);
    Box.setDefaultButton(Default);
    return static_cast<QMessageBox::StandardButton>(Box.exec());
  };
  FConfig = std::make_unique<TConfig>(ConfigFile);
  // These hooks read and write the clip-tree column layout inside the config file. They are set
  // before FConfig->Load runs further down, so the layout loads with the other settings.
  FConfig->FOnLoadSettings = [this](TXMLUnicode& Xml) { LoadColumns(Xml); };
  FConfig->FOnSaveSettings = [this](TXMLUnicode& Xml) { SaveColumns(Xml); };
  setWindowTitle(Q(VersionText("Lumora Vidarc Manager v")));
  FClipClient = std::make_unique<TVidarcManagerClient>();

  // Intervals are in milliseconds. The search, update and hint-start timers are single-shot, so a
  // second start() inside the interval pushes the timeout back: three bnNewClip notifications
  // within 2 s give one RefreshSearch. The flip-book and sync-status timers repeat.
  FSearchTimer.setInterval(300);
  FUpdateSearchTimer.setInterval(2000);
  FFlipBookTimer.setInterval(300);
  FHintAnimStartTimer.setInterval(1000);
  FSyncStatusTimer.setInterval(1000);
  for (QTimer* Timer : {&FSearchTimer, &FUpdateSearchTimer, &FHintAnimStartTimer}) Timer->setSingleShot(true);
  connect(&FSearchTimer, &QTimer::timeout, this, [this] { NewSearch(); });
  connect(&FUpdateSearchTimer, &QTimer::timeout, this, [this] { RefreshSearch(); });
  connect(&FFlipBookTimer, &QTimer::timeout, this, [this] { FlipBookTick(); });
  connect(&FHintAnimStartTimer, &QTimer::timeout, this, [this] { HintAnimStart(); });
  // ShowPage starts this timer only for the Transfer Status page. While that page is shown, it
  // polls outgoing and incoming sync status once a second.
  connect(&FSyncStatusTimer, &QTimer::timeout, this, [this] {
    FClipClient->RequestSyncStatus();
    FClipClient->RequestIncomingStatus();
  });

  // BuildActions and BuildPages must run before FConfig->Load. The load hook applies the column
  // layout to FClipTree, and it skips the layout while that pointer is still null.
  BuildActions();
  BuildPages();
  FHint = new TFlipBookHint(this);
  FHint->hide();
  FConfig->Load();

  // Client notifications arrive through Notified. closeEvent removes this registration before it
  // disconnects the client.
  FClipClient->EventLinks().Add(this, [this](int State, void* Data) { Notified(State, Data); });
  // A failure message updates the status text and raises a warning. Both go through FPostedCalls,
  // so they run later rather than inside the client's callback.
  FClipClient->OnFailureMessage = [this](const std::string& Msg) {
    PostStatusText(Msg);
    PostWarning(Msg);
  };
  // Requests about the rows shown carry the search that found them (see ListedCriteria).
  FClipClient->OnAddSearchFields = [this](TXMLUnicode& Xml, int StartIndex) {
    WriteCriteria(Xml, StartIndex, FListedCriteria);
  };
  // Questions from the client default to No, so accepting the default declines them.
  FClipClient->OnConfirm = [this](const std::string& Question) {
    return Ask(QMessageBox::Warning, Q(Question), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  };
  // The count comes with the criteria (twice the rows in view), so only the start is passed on.
  FClipClient->Cache().OnRequest = [this](int StartIndex, int) {
    FClipClient->RequestClipSearch(StartIndex);
  };
  // Stopping the search timer straight after ResetSearch means no search is pending before login.
  // The Clips page starts the timer itself when its model is empty.
  ResetSearch();
  FSearchTimer.stop();

  // Window geometry lives in a per-user INI file, apart from the config file. When nothing is
  // stored, restoreGeometry fails and the window opens at 1280x800.
  QSettings Settings(QSettings::IniFormat, QSettings::UserScope, "quillon", "lmVidarcManager");
  Settings.beginGroup("GUI");
  if (!restoreGeometry(Settings.value("Geometry").toByteArray())) resize(1280, 800);
  Settings.endGroup();

  // Shown first, then the login dialog.
  QMetaObject::invokeMethod(
      this, [this] { ShowLoginDialog(); }, Qt::QueuedConnection);
}

// Destroying the window without a close event still runs the shutdown in closeEvent, so threads
// are joined and the config is saved. FClosed keeps that shutdown from running twice.
TfrmMain::~TfrmMain() {
  if (!FClosed) {
    QCloseEvent Event;
    closeEvent(&Event);
  }
}

void TfrmMain::closeEvent(QCloseEvent* Event) {
  // A second close is accepted at once, because the shutdown steps below must run only once.
  if (FClosed) {
    Event->accept();
    return;
  }
  // FClosed is set first. Posted calls and command completions check it and skip their dialogs and
  // Done callbacks from this point on.
  FClosed = true;
  SaveWindowState();
  FSearchTimer.stop();
  FUpdateSearchTimer.stop();
  FFlipBookTimer.stop();
  FHintAnimStartTimer.stop();
  FSyncStatusTimer.stop();
  // The client link is removed and the connection dropped before the joins. Each join then waits
  // for its thread's send loop, which is bounded by the per-packet timeout that thread was given.
  FClipClient->EventLinks().Remove(this);
  FClipClient->Disconnect();
  for (std::thread& Command : FCommands) Command.join();
  FCommands.clear();
  // The client's callbacks into this window are cleared, so the client cannot call back into the
  // window once it has closed.
  FClipClient->Cache().OnRequest = nullptr;
  FClipClient->OnFailureMessage = nullptr;
  FConfig->Save();
  // The dialog map is swapped out under FLock, and the dialogs are deleted outside the lock. Their
  // hooks are cleared first, so deleting a dialog cannot call ProgressDialogClosed, which takes
  // FLock again, or ProgressDialogCancel.
  std::map<std::string, TActionProgressDialog*> Dialogs;
  {
    TLockGuard Guard(FLock);
    Dialogs.swap(FActionProgress);
  }
  for (auto& [GUID, Dialog] : Dialogs) {
    Dialog->FOnCancel = nullptr;
    Dialog->FOnFormClosed = nullptr;
    delete Dialog;
  }
  Event->accept();
}

void TfrmMain::SaveWindowState() {
  QSettings Settings(QSettings::IniFormat, QSettings::UserScope, "quillon", "lmVidarcManager");
  Settings.beginGroup("GUI");
  Settings.setValue("Geometry", saveGeometry());
  Settings.endGroup();
}

void TfrmMain::resizeEvent(QResizeEvent* Event) { QMainWindow::resizeEvent(Event); }

// --- Actions

void TfrmMain::BuildActions() {
  // The wipe action starts disabled. LoggedIn enables it for administrators, and ClearAll disables
  // it again.
  QMenu* ServerMenu = menuBar()->addMenu("&Server");
  actionConnect = ServerMenu->addAction("Connect...", this, [this] { ShowLoginDialog(); });
  actionDisconnect = ServerMenu->addAction("Disconnect", this, [this] { FClipClient->Disconnect(); });
  QMenu* Advanced = ServerMenu->addMenu("Advanced");
  actionDeleteDatabase = Advanced->addAction("Wipe clips and database...", this, [this] { WipeDatabase(); });
  actionDeleteDatabase->setEnabled(false);
  ServerMenu->addSeparator();
  // Exit saves the geometry and then calls close(), which runs the shutdown in closeEvent.
  actionExit = ServerMenu->addAction("E&xit", this, [this] {
    SaveWindowState();
    close();
  });

  // Make builds actions owned by the window and connects them to a slot. It does not add them to
  // any menu.
  const auto Make = [this](const char* Caption, auto Slot) {
    QAction* Action = new QAction(Caption, this);
    connect(Action, &QAction::triggered, this, Slot);
    return Action;
  };
  actionNewRole = Make("New...", [this] { NewRole(); });
  actionEditRole = Make("Edit...", [this] { EditRole(); });
  actionDeleteRole = Make("Delete...", [this] { DeleteRole(); });
  actionNewUser = Make("New...", [this] { NewUser(); });
  actionEditUser = Make("Edit...", [this] { EditSelectedUser(); });
  actionDeleteUser = Make("Delete...", [this] { DeleteUser(); });
  actionNewSyncServer = Make("New...", [this] { NewSyncServer(); });
  actionEditSyncServer = Make("Edit...", [this] { EditSelectedSyncServer(); });
  actionEnableSyncServer = Make("Enable", [this] { SetSelectedSyncServersEnabled(true); });
  actionDisableSyncServer = Make("Disable", [this] { SetSelectedSyncServersEnabled(false); });
  actionDeleteSyncServer = Make("Delete...", [this] { DeleteSyncServer(); });
  actionNewProject = Make("New Project...", [this] { NewProject(); });
  actionEditProject = Make("Edit Project...", [this] { EditSelectedProject(); });
  actionProjectDelete = Make("Delete Project...", [this] { DeleteProjects(); });
  // Both Delete-key shortcuts use the WidgetShortcut context, so each fires only in a widget the
  // action is added to. The same key therefore deletes projects or clips, depending on which
  // widget has focus.
  actionProjectDelete->setShortcut(QKeySequence::Delete);
  actionProjectDelete->setShortcutContext(Qt::WidgetShortcut);
  actionDeleteClip = Make("Delete...", [this] { DeleteSelectedClips(); });
  actionDeleteClip->setShortcut(QKeySequence::Delete);
  actionDeleteClip->setShortcutContext(Qt::WidgetShortcut);
  actionRegenerateHash = Make("Regenerate Hash", [this] { FClipClient->RequestClipHashRegen(*FClipModel); });
  actionManualSync = Make("Manual Sync", [this] { FClipClient->RequestManualClipSync(*FClipModel); });
  actionAddEvent = Make("Add Event Track...", [this] { AddEventTrack(); });
  actionEditEvent = Make("Edit Event Track...", [this] { EditSelectedEventTrack(); });
  actionDeleteEvent = Make("Delete Event Track...", [this] { DeleteEventTracks(); });
}

QMessageBox::StandardButton TfrmMain::Ask(QMessageBox::Icon Icon, const QString& Text,
                                          QMessageBox::StandardButtons Buttons,
                                          QMessageBox::StandardButton Default) {
  return FOnMessageBox(Icon, Text, Buttons, Default);
}

void TfrmMain::Warn(const QString& Text) {
  Ask(QMessageBox::Warning, Text, QMessageBox::Ok, QMessageBox::Ok);
}

void TfrmMain::ShowStatusText(const QString& Msg) { FStatusLabel->setText(Msg); }

QString TfrmMain::StatusText() const { return FStatusLabel->text(); }

// The message is captured by value and the call is queued on FPostedCalls, so it runs later and
// still has its own copy of the text.
void TfrmMain::PostStatusText(const std::string& Msg) {
  FPostedCalls.Post([this, Msg] { ShowStatusText(Q(Msg)); });
}

void TfrmMain::PostWarning(const std::string& Msg) {
  FPostedCalls.Post([this, Msg] { Warn(Q(Msg)); });
}

// --- Connecting

void TfrmMain::ShowLoginDialog() {
  // A queued call may arrive after the window has closed, and then no dialog opens.
  if (FClosed) return;
  TLoginValues Values;
  Values.Hosts = FConfig->FHosts;
  Values.UserName = FConfig->FUserName;
  // When a password is saved, the stored hash is handed to the dialog as the password, and its
  // first 15 characters are shown as the placeholder.
  if (FConfig->FSavePassword && !FConfig->FPasswordHash.empty()) {
    Values.Password = FConfig->FPasswordHash;
    Values.PasswordPlaceholder = FConfig->FPasswordHash.substr(0, 15);
  }
  Values.SavePassword = FConfig->FSavePassword;
  // std::exchange empties FLoginReason, so a reason such as a refused login appears in this dialog
  // only once.
  Values.Reason = std::exchange(FLoginReason, std::string());
  Values.TLSHosts = FConfig->FTLSHosts;
  // The dialog can look up the pinned fingerprint for whatever host text is typed. The text is
  // parsed the same way ConnectTo parses it, starting from DefaultServerPort.
  Values.TrustedFingerprint = [this](const std::string& HostText) {
    std::string Host;
    uint16_t Port = DefaultServerPort;
    SplitHostText(Trimmed(HostText), Host, Port);
    return FConfig->FTrustedServers.Fingerprint(Host, Port);
  };
  // If no dialog hook is set or the dialog is cancelled, the config and the connection stay as
  // they were.
  if (!FOnLoginDialog || !FOnLoginDialog(this, Values)) return;
  const std::string Host = Trimmed(Values.Host);
  FConfig->AddHost(Host);
  FConfig->SetHostTLS(Host, Values.UseTLS);
  FConfig->FUserName = Trimmed(Values.UserName);
  FConfig->FPasswordHash = Values.Password;
  FConfig->FSavePassword = Values.SavePassword;
  // Forgetting a fingerprint is saved at once. The next TLS context for this host and port then
  // carries no stored pin, and its certificate goes through HandleTLSFailure again.
  if (Values.ForgetFingerprint) {
    std::string Name;
    uint16_t Port = DefaultServerPort;
    SplitHostText(Host, Name, Port);
    FConfig->FTrustedServers.Forget(Name, Port);
    FConfig->Save();
  }
  ConnectTo(Host, FConfig->FUserName, Values.Password, Values.UseTLS);
}

void TfrmMain::ConnectTo(const std::string& HostText, const std::string& UserName, const std::string& Digest,
                         bool UseTLS) {
  // The credentials are set on the client before ChangeConfig is given the new host.
  FClipClient->ChangeUser(UserName, Digest);
  std::string Host;
  uint16_t Port = DefaultServerPort;
  SplitHostText(HostText, Host, Port);
  std::shared_ptr<TTLSContext> TLS;
  // When TLS is wanted but no context can be built, nothing connects; TLSContextFor has already
  // shown the error.
  if (UseTLS && !(TLS = TLSContextFor(Host, Port))) return;
  ShowStatusText(Q("Connecting to: " + Host + ":" + std::to_string(Port) + (UseTLS ? " (TLS)" : "")));
  FClipClient->Client().SetReconnectOnFailure(false);
  FClipClient->ChangeConfig(Host, Port, std::move(TLS));
}

// The pin is looked up for this exact host and port, so the same host on another port keeps a
// separate pin.
std::shared_ptr<TTLSContext> TfrmMain::TLSContextFor(const std::string& Host, uint16_t Port) {
  TTLSClientOptions Options;
  Options.PinnedSHA256 = FConfig->FTrustedServers.Fingerprint(Host, Port);
  std::string Error;
  std::shared_ptr<TTLSContext> Context = TTLSContext::NewClient(Options, Error);
  if (!Context) {
    const std::string Text = "Cannot set up TLS for " + Host + ":" + std::to_string(Port) + ": " + Error;
    ShowStatusText(Q(Text));
    Warn(Q(Text));
  }
  return Context;
}

// Returns true when it has handled the failure itself, by a question, a warning or a new login
// dialog. It returns false when DecideTrust, weighing the pinned fingerprint, the failure text and
// the presented fingerprint, leaves the failure to the plain connection-failed path in
// ReactToClient.
bool TfrmMain::HandleTLSFailure(const TVidarcConfig& Target) {
  const std::string HostPort = Target.Host + ":" + std::to_string(Target.Port);
  const std::string Pinned = FConfig->FTrustedServers.Fingerprint(Target.Host, Target.Port);
  const std::string Failure = FClipClient->TLSFailure();
  const std::string Presented = FClipClient->PeerFingerprint();
  switch (DecideTrust(Pinned, Failure, Presented)) {
    case tdAskUser: {
      ShowStatusText(Q("The certificate of " + HostPort + " is not verified"));
      const QMessageBox::StandardButton Answer =
          Ask(QMessageBox::Warning,
              Q("The certificate of " + HostPort + " could not be verified (" + Failure +
                ").\n\nIts SHA-256 fingerprint is:\n" + Presented +
                "\n\nCompare it with the fingerprint of the server's certificate (its administrator can read "
                "it on the server). Trust this certificate for " +
                HostPort + " from now on?"),
              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      // If Trust returns false, this falls through to the login dialog, just as a No does. On
      // success the pin is saved and a fresh context carrying it reconnects; if that context
      // cannot be built, TLSContextFor has already warned.
      if (Answer == QMessageBox::Yes && FConfig->FTrustedServers.Trust(Target.Host, Target.Port, Presented)) {
        FConfig->Save();
        if (std::shared_ptr<TTLSContext> TLS = TLSContextFor(Target.Host, Target.Port)) {
          ShowStatusText(Q("Connecting to: " + HostPort + " (TLS)"));
          FClipClient->ChangeConfig(Target.Host, Target.Port, std::move(TLS));
        }
        return true;
      }
      FLoginReason = "The certificate of " + HostPort + " was not trusted: " + Failure + ".";
      ShowLoginDialog();
      return true;
    }
    // A changed certificate is not accepted here. The user has to forget the old fingerprint in
    // the login dialog before a new one can be trusted.
    case tdChanged: {
      const std::string Text =
          "WARNING: the certificate of " + HostPort +
          " is not the one you trusted before.\n\nTrusted SHA-256 fingerprint:\n" + Pinned +
          "\n\nPresented now:\n" + Presented +
          "\n\nThe connection was refused. Someone may be posing as the server. If its certificate was "
          "replaced on purpose, choose \"Forget Certificate\" in the login dialog and connect again.";
      ShowStatusText(Q("Refused: the certificate of " + HostPort + " has changed"));
      Warn(Q(Text));
      FLoginReason = "Refused: the certificate of " + HostPort + " has changed since it was trusted.";
      ShowLoginDialog();
      return true;
    }
    default:
      return false;
  }
}

// --- Notifications

void TfrmMain::Notified(int State, void* Data) {
  // The login-roles state rebuilds the page tree later, through FPostedCalls. Config changes are
  // ignored, and every other state is handled at once in ReactToClient.
  if (State == bnLoginRoles) {
    // The receive thread: only the rebuild is posted.
    FPostedCalls.Post([this] { LoggedIn(); });
    return;
  }
  if (State == bnConfigChanged) return;
  ReactToClient(State, Data);
}

void TfrmMain::ReactToClient(int State, void* Data) {
  // The config is copied once, so every message in this switch names the same host:port.
  const TVidarcConfig Target = FClipClient->Config();
  const std::string HostPort = Target.Host + ":" + std::to_string(Target.Port);
  switch (State) {
    case bnLoggedIn:
      ShowStatusText(Q("Connected to: " + HostPort));
      break;
    case bnDisconnected:
      ShowStatusText("Disconnected...");
      // ClearAll empties every page and list, but a kept edit in FKeptEdit survives for the next
      // login.
      ClearAll();
      break;
    case bnConnectFailed:
      // A TLS connection gets the certificate handling first. It is reported as a plain failure
      // only when HandleTLSFailure returns false.
      if (Target.TLS && HandleTLSFailure(Target)) break;
      ShowStatusText(Q("Failed connecting to: " + HostPort));
      Warn(Q("Failed connecting to: " + HostPort));
      FLoginReason = "Failed connecting to " + HostPort + ": " + FClipClient->ConnectFailure() + ".";
      ShowLoginDialog();
      break;
    case bnLoginRefused:
      // The warning has shown the server's text; the dialog opens again with it, for another try.
      FLoginReason = *static_cast<std::string*>(Data);
      FClipClient->Disconnect();
      ShowLoginDialog();
      break;
    case bnNewClip: {
      // A new clip raises the cached server clip count locally instead of asking the server again.
      // The 2 s update timer folds a burst of new clips into one refresh.
      FUpdateSearchTimer.start();
      TVidarcServerInfo Info = FClipClient->ServerInfo();
      ++Info.ClipCount;
      FClipClient->SetServerInfo(Info);
      UpdateClipCountText();
      break;
    }
    case bnNewSubClip:
      // When OnNewSubClip returns false, a delayed refresh is scheduled instead.
      if (!FClipClient->OnNewSubClip(*static_cast<TNewSubclipInfo*>(Data), *FClipModel,
                                     Search.AllSubClips->isChecked()))
        FUpdateSearchTimer.start();
      break;
    case bnClipUpdated:
      FClipClient->OnClipUpdated(*static_cast<TUpdatedClipInfo*>(Data));
      break;
    case bnFlipBook:
      // A new flip book starts again from frame 0, and the repeating 300 ms timer then steps
      // FlipBookTick.
      FCurrentFlipBookIndex = 0;
      FFlipBookTimer.start();
      break;
    case bnClipInfo: {
      auto* Info = static_cast<TLookupClipInfo*>(Data);
      if (Info->ClipFound) FClipClient->OnNewClipInfo(*Info, *FClipModel, Search.AllSubClips->isChecked());
      break;
    }
    case bnClipList:
      FClipClient->UpdateClipTreeAndCache(*static_cast<TClipList*>(Data), *FClipModel, false);
      break;
    case bnSubClipList:
      FClipClient->UpdateClipTreeAndCache(*static_cast<TSubClipList*>(Data), *FClipModel);
      break;
    case bnClipDeleted: {
      auto* Info = static_cast<TDeletedClipInfo*>(Data);
      FUpdateSearchTimer.start();
      if (!Info->SubClip) {
        TVidarcServerInfo ServerInfo = FClipClient->ServerInfo();
        // The count never drops below zero here, and deleting a sub-clip leaves it unchanged.
        if (ServerInfo.ClipCount > 0) --ServerInfo.ClipCount;
        FClipClient->SetServerInfo(ServerInfo);
        UpdateClipCountText();
      }
      break;
    }
    case bnGroupDeleteResult:
    case bnGroupDeleteClips:
    case bnGroupDeleteSubClips:
    case bnGroupDeletePrepared:
      GroupDeleteNotified(State, *static_cast<TActionInfo*>(Data));
      break;
    case bnUserList: {
      auto* List = static_cast<TUsers*>(Data);
      // Each item is moved out of the notification's list into FUsers, which leaves that list
      // empty. Each user then resolves its roles against the current FUserRoles.
      FUsers.Clear();
      while (List->Count() > 0) FUsers.Add(List->Take(0));
      for (const auto& ItemUser : FUsers)
        if (TUser* User = ItemUser.get()) User->ResolveRoles(FUserRoles);
      RebuildUsers();
      break;
    }
    case bnRoleList: {
      auto* List = static_cast<TUserRoles*>(Data);
      // The users point at the roles being replaced: they keep the IDs and find the new roles by them.
      for (const auto& ItemUser : FUsers) ItemUser->DetachRoles();
      FUserRoles.Clear();
      while (List->Count() > 0) FUserRoles.Add(List->Take(0));
      for (const auto& ItemUser : FUsers) ItemUser->ResolveRoles(FUserRoles);
      RebuildRoles();
      break;
    }
    case bnSyncServerList: {
      auto* List = static_cast<TSyncServers*>(Data);
      FSyncServers.Clear();
      while (List->Count() > 0) FSyncServers.Add(List->Take(0));
      RebuildSyncServers();
      break;
    }
    case bnProjectList: {
      auto* List = static_cast<TProjects*>(Data);
      FProjects.Clear();
      while (List->Count() > 0) FProjects.Add(List->Take(List->Items(0)));
      RebuildProjects();
      RebuildSyncServers();
      // The full project list also refills the same names list that bnProjectNames fills, and both
      // then call RefillProjectList.
      FProjectNames.clear();
      for (const auto& ItemProject : FProjects)
        if (ItemProject) FProjectNames.push_back(ItemProject->FName);
      RefillProjectList();
      break;
    }
    case bnProjectNames: {
      FProjectNames.clear();
      // Here the notification's list is only read; it is not emptied the way the full lists are.
      for (const auto& ItemProject : *static_cast<TProjects*>(Data))
        if (ItemProject) FProjectNames.push_back(ItemProject->FName);
      RefillProjectList();
      break;
    }
    case bnSyncStatus:
      UpdateOutgoing(*static_cast<TSyncStatus*>(Data));
      break;
    case bnIncomingStatus:
      RebuildIncoming(*static_cast<TIncomingFiles*>(Data));
      break;
    case bnEventTracks:
      RebuildEventTracks(*static_cast<TEventTracks*>(Data));
      break;
    case bnEventTrackUpdated:
      // Another manager saved or deleted a track: the page and the search panel's list follow, so that an
      // edit starts from the saved version rather than overwriting it.
      if (FConnected) FClipClient->RequestEventTracks(true);
      break;
    default:
      break;
  }
}

// Returns the window to its logged-out state and stops the status polling. It leaves FKeptEdit and
// FListedCriteria untouched.
void TfrmMain::ClearAll() {
  FPages->setCurrentWidget(FBlankPage);
  FActiveSheet = ntNone;
  FSyncStatusTimer.stop();
  FPageTree->clear();
  for (QTreeWidget* Tree :
       {UsersTree, RolesTree, ProjectsTree, SyncServersTree, EventTracksTree, IncomingTree})
    Tree->clear();
  FUsers.Clear();
  FUserRoles.Clear();
  FProjects.Clear();
  FProjectNames.clear();
  FSyncServers.Clear();
  FEventTracks.Clear();
  FClipClient->ClearClipTreeAndCache(*FClipModel);
  FConnected = false;
  actionDeleteDatabase->setEnabled(false);
}

// Rebuilds the page tree from the user's rights. Every login gets Clips, Transfer Status and Event
// Tracks, and administrators also get Projects, User Roles, Users and Sync Servers after Clips. A
// non-administrator therefore sees Clips, Transfer Status and Event Tracks under the root node.
void TfrmMain::LoggedIn() {
  if (FClosed) return;
  ClearAll();
  const uint32_t Rights = FClipClient->LoggedInUserRoles();
  auto* Root = new QTreeWidgetItem(FPageTree, {SheetNodeName(ntServer)});
  Root->setData(0, Qt::UserRole, ntServer);
  std::vector<TNodeType> Children{ntClips};
  if ((Rights & mrAdmin) != 0) {
    for (TNodeType Type : {ntProjects, ntUserRoles, ntUsers, ntSyncServers}) Children.push_back(Type);
  }
  Children.push_back(ntTransferStatus);
  Children.push_back(ntEventTracks);
  for (TNodeType Type : Children) {
    auto* Item = new QTreeWidgetItem(Root, {SheetNodeName(Type)});
    Item->setData(0, Qt::UserRole, Type);
  }
  UpdateClipCountText();
  FPageTree->expandAll();
  FPageTree->setCurrentItem(Root);
  FPageTree->setFocus();
  FConnected = true;
  actionDeleteDatabase->setEnabled((Rights & mrAdmin) != 0);
  UpdateActions();
  // The kept edit is offered through FPostedCalls, so it runs only after this rebuild has
  // finished.
  if (FKeptEdit) FPostedCalls.Post([this] { OfferKeptEdit(); });
}

// Finds the Clips node by the type stored in Qt::UserRole and writes, for example, "Clips (42)"
// from the cached count. Before login has built the tree, it does nothing.
void TfrmMain::UpdateClipCountText() {
  if (FPageTree->topLevelItemCount() == 0) return;
  QTreeWidgetItem* Root = FPageTree->topLevelItem(0);
  for (int I = 0; I < Root->childCount(); ++I) {
    QTreeWidgetItem* Item = Root->child(I);
    if (Item->data(0, Qt::UserRole).toInt() == ntClips)
      Item->setText(
          0, QStringLiteral("%1 (%2)").arg(SheetNodeName(ntClips)).arg(FClipClient->ServerInfo().ClipCount));
  }
}

QWidget* TfrmMain::ActivePage() const { return FPages->currentWidget(); }

void TfrmMain::PageSelected() {
  QTreeWidgetItem* Item = FPageTree->currentItem();
  if (Item == nullptr) return;
  ShowPage(static_cast<TNodeType>(Item->data(0, Qt::UserRole).toInt()));
}

// A type with no sheet in FSheets is ignored and the current page stays. The list pages clear
// their tree and ask the server again on each visit, and the replies rebuild them in
// ReactToClient.
void TfrmMain::ShowPage(TNodeType Type) {
  const auto Sheet = FSheets.find(Type);
  if (Sheet == FSheets.end()) return;
  FActiveSheet = Type;
  FPages->setCurrentWidget(Sheet->second);
  if (Type == ntTransferStatus)
    FSyncStatusTimer.start();
  else
    FSyncStatusTimer.stop();
  switch (Type) {
    case ntServer:
      FillServerPage();
      break;
    case ntUserRoles:
      RolesTree->clear();
      FClipClient->RequestUserRoles();
      break;
    case ntUsers:
      UsersTree->clear();
      // Roles are requested along with users, because each user resolves its roles against
      // FUserRoles.
      FClipClient->RequestUserRoles();
      FClipClient->RequestUsers();
      break;
    case ntSyncServers:
      SyncServersTree->clear();
      FClipClient->RequestProjects();
      FClipClient->RequestSyncServers();
      break;
    case ntClips:
      FClipClient->RequestEventTracks(true);
      // Every login may ask for the names; the administrators' project list is not needed here.
      FClipClient->RequestProjectNames();
      // The first search runs only while the model has no rows, so coming back to this page keeps
      // the earlier results.
      if (FClipModel->RootCount() == 0) FSearchTimer.start();
      break;
    case ntProjects:
      FClipClient->RequestProjects();
      break;
    case ntEventTracks:
      EventTracksTree->clear();
      FClipClient->RequestEventTracks(true);
      break;
    default:
      break;
  }
  UpdateActions();
}

// A null tree counts as having no selection. Records with FID 1 are held back: such a role can be
// neither edited nor deleted, and such a user can be edited but not deleted.
void TfrmMain::UpdateActions() {
  const uint32_t Rights = FClipClient->LoggedInUserRoles();
  const TUserRole* Role = RolesTree ? SelectedRecord<TUserRole>(RolesTree) : nullptr;
  actionEditRole->setEnabled(Role != nullptr && Role->FID != 1);
  actionDeleteRole->setEnabled(Role != nullptr && Role->FID != 1);
  const TUser* User = UsersTree ? SelectedRecord<TUser>(UsersTree) : nullptr;
  actionEditUser->setEnabled(User != nullptr);
  actionDeleteUser->setEnabled(User != nullptr && User->FID != 1);
  const bool AnyServer = SyncServersTree && !SyncServersTree->selectedItems().isEmpty();
  for (QAction* Action :
       {actionEditSyncServer, actionEnableSyncServer, actionDisableSyncServer, actionDeleteSyncServer})
    Action->setEnabled(AnyServer);
  actionEditProject->setEnabled(ProjectsTree && ProjectsTree->selectedItems().size() == 1);
  actionProjectDelete->setEnabled(ProjectsTree && !ProjectsTree->selectedItems().isEmpty());
  // The clip actions follow the login's rights rather than the selection.
  actionDeleteClip->setEnabled((Rights & mrDelete) != 0);
  actionManualSync->setEnabled((Rights & mrSync) != 0);
  const bool AnyTrack = EventTracksTree && !EventTracksTree->selectedItems().isEmpty();
  actionEditEvent->setEnabled(AnyTrack);
  actionDeleteEvent->setEnabled(AnyTrack);
}

// --- Wipe

void TfrmMain::WipeDatabase() {
  // The command needs both a connection and admin rights, then two confirmations, each of which
  // defaults to Cancel.
  if (!FConnected || (FClipClient->LoggedInUserRoles() & mrAdmin) == 0) return;
  const QString First =
      "Are you sure you want to permanently delete ALL clips from the database AND storage folder?\n\n"
      "THIS ACTION CANNOT BE UNDONE.  It will not affect clips on sync'd servers.\n"
      "It is recommended you have a backup of all clips / databases before doing this.\n"
      "This process may take several minutes.";
  if (Ask(QMessageBox::Warning, First, QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) !=
      QMessageBox::Yes)
    return;
  if (Ask(QMessageBox::Warning, "Are you really sure?\nAll clips are about to be deleted!",
          QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes)
    return;
  // The wait cursor is restored in the completion callback. On success, the clip count is set to 0
  // locally and a refresh is scheduled.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  auto Packets = std::vector<std::unique_ptr<TXMLPacket>>();
  Packets.push_back(TVidarcManagerClient::WipeDatabasePacket());
  // The wipe uses the client's own wipe timeout instead of the 10 000 ms used by SendCommand.
  SendCommands(
      std::move(Packets), false,
      [this](bool Done) {
        QApplication::restoreOverrideCursor();
        if (!Done) return;
        TVidarcServerInfo Info = FClipClient->ServerInfo();
        Info.ClipCount = 0;
        FClipClient->SetServerInfo(Info);
        FUpdateSearchTimer.start();
        UpdateClipCountText();
        FPageTree->viewport()->update();
      },
      TVidarcManagerClient::WipeDatabaseTimeoutMs);
}

std::string TfrmMain::KeptEditQuestion(const std::string& What) {
  return "The changes to " + What +
         " could not be saved before the connection was lost. Open the editor on them again to save "
         "them?\n\nNo drops them.";
}

// Edit() runs the editor, and false ends the call. With no connection, the edit is kept for the
// next login. Otherwise the packet goes out on a command thread, and an edit whose packet is lost
// with the connection is kept again.
void TfrmMain::EditAndSave(std::shared_ptr<TEditSave> Save) {
  if (!Save->Edit()) return;
  if (!FClipClient->Connected()) {
    KeepEdit(std::move(Save), NotConnectedText);
    return;
  }
  // The packet, NewRecord and Done are read out of Save before Save is moved into the lambda. This
  // matters because the order in which function arguments are evaluated is unspecified.
  std::unique_ptr<TXMLPacket> Packet = Save->Packet();
  const bool NewRecord = Save->NewRecord;
  std::function<void(bool)> Done = Save->Done;
  SendCommand(std::move(Packet), NewRecord, std::move(Done),
              [this, Save = std::move(Save)] { KeepEdit(Save, KeptEditText); });
}

void TfrmMain::KeepEdit(std::shared_ptr<TEditSave> Save, const char* Text) {
  // One edit is kept: the latest, which the user has just been working on.
  FKeptEdit = std::move(Save);
  Warn(Text);
}

// Returns null when login has not built a tree yet, or when the login's rights gave no node of
// that type.
QTreeWidgetItem* TfrmMain::PageNode(TNodeType Type) const {
  if (FPageTree->topLevelItemCount() == 0) return nullptr;
  QTreeWidgetItem* Root = FPageTree->topLevelItem(0);
  for (int I = 0; I < Root->childCount(); ++I)
    if (Root->child(I)->data(0, Qt::UserRole).toInt() == Type) return Root->child(I);
  return nullptr;
}

void TfrmMain::OfferKeptEdit() {
  if (FClosed || !FConnected || !FKeptEdit) return;
  QTreeWidgetItem* Node = PageNode(FKeptEdit->Page);
  // A login without the right to the record's page keeps it for a later one.
  if (Node == nullptr) return;
  // The edit is taken out of FKeptEdit before the question, so a No drops it. A Yes runs the
  // editor again, and a failed save can keep the edit anew.
  std::shared_ptr<TEditSave> Save = std::move(FKeptEdit);
  // The page fills behind the question, so that the user sees what the server holds now.
  FPageTree->setCurrentItem(Node);
  if (Ask(QMessageBox::Question, Q(KeptEditQuestion(Save->What())), QMessageBox::Yes | QMessageBox::No,
          QMessageBox::Yes) != QMessageBox::Yes)
    return;
  EditAndSave(std::move(Save));
}

// Wraps one packet and sends it with a 10 000 ms timeout.
void TfrmMain::SendCommand(std::unique_ptr<TXMLPacket> Packet, bool NewRecord, std::function<void(bool)> Done,
                           std::function<void()> Unsent) {
  std::vector<std::unique_ptr<TXMLPacket>> Packets;
  Packets.push_back(std::move(Packet));
  SendCommands(std::move(Packets), NewRecord, std::move(Done), 10000, std::move(Unsent));
}

// Each call starts one std::thread, stored in FCommands, which sends the packets in order. The
// outcome is posted back through FPostedCalls, where CommandFinished joins the thread and then
// calls Done.
void TfrmMain::SendCommands(std::vector<std::unique_ptr<TXMLPacket>> Packets, bool NewRecord,
                            std::function<void(bool)> Done, int TimeoutMs, std::function<void()> Unsent) {
  auto Shared = std::make_shared<std::vector<std::unique_ptr<TXMLPacket>>>(std::move(Packets));
  FCommands.emplace_back(
      [this, Shared, NewRecord, TimeoutMs, Done = std::move(Done), OnUnsent = std::move(Unsent)] {
        bool AllDone = true, Lost = false;
        for (auto& Packet : *Shared) {
          const int64_t Result = FClipClient->SendPacketAndParseResult(std::move(Packet), TimeoutMs);
          // A negative result is a failure. For a new record, zero also counts as a failure:
          // results 5 and then 0 with NewRecord set give AllDone false.
          if (Result < 0 || (NewRecord && Result <= 0)) AllDone = false;
          // The client reports refusals; a packet lost with the connection it leaves to its caller.
          if (Result == TVidarcManagerClient::CommandLost || (Result < 0 && !FClipClient->Connected()))
            Lost = true;
        }
        // The thread id lets CommandFinished find this thread in FCommands.
        const std::thread::id Thread = std::this_thread::get_id();
        FPostedCalls.Post([this, Thread, AllDone, Lost, Done, OnUnsent] {
          // A lost command runs its Unsent callback, or shows a generic warning when there is
          // none. Neither happens after the window has closed.
          if (Lost && !FClosed) {
            if (OnUnsent)
              OnUnsent();
            else
              Warn(NotSentText);
          }
          CommandFinished(Thread, AllDone, Done);
        });
      });
}

// When closeEvent has already joined and cleared FCommands, no entry matches, and the FClosed
// check then skips Then.
void TfrmMain::CommandFinished(std::thread::id Thread, bool Done, const std::function<void(bool)>& Then) {
  for (auto It = FCommands.begin(); It != FCommands.end(); ++It) {
    if (It->get_id() != Thread) continue;
    // Its last step was posting this call, so the join is immediate.
    It->join();
    FCommands.erase(It);
    break;
  }
  if (!FClosed && Then) Then(Done);
}

// --- Column layout in config.dat

void TfrmMain::LoadColumns(TXMLUnicode& Xml) {
  // Reads the columns element that SaveColumns writes. An index outside 0 to ClipColumnCount-1 is
  // skipped, a missing pos defaults to the index, and a missing or zero width leaves the section's
  // size alone.
  TXMLElement* Columns = Xml.Current() ? Xml.Current()->ByName("columns") : nullptr;
  if (Columns == nullptr || FClipTree == nullptr) return;
  struct TStored {
    int Index, Pos, Width;
  };
  std::vector<TStored> Stored;
  for (TXMLElement* Column : Columns->Elements()) {
    if (Column->Name() != "column") continue;
    const int Index = Column->Attrib("index").AsInteger(-1);
    if (Index < 0 || Index >= ClipColumnCount) continue;
    Stored.push_back({Index, Column->Attrib("pos").AsInteger(Index), Column->Attrib("width").AsInteger(0)});
  }
  // Columns are placed in ascending target order, so each move leaves the positions already filled
  // in place. If column 2 is stored at pos 0 and column 0 at pos 1, column 2 moves to 0 first, and
  // moving column 0 to 1 leaves it there.
  std::sort(Stored.begin(), Stored.end(), [](const TStored& A, const TStored& B) { return A.Pos < B.Pos; });
  QHeaderView* Header = FClipTree->header();
  for (const TStored& Column : Stored) {
    if (Column.Width > 0) Header->resizeSection(Column.Index, Column.Width);
    if (Column.Pos >= 0 && Column.Pos < ClipColumnCount)
      Header->moveSection(Header->visualIndex(Column.Index), Column.Pos);
  }
}

void TfrmMain::SaveColumns(TXMLUnicode& Xml) {
  QHeaderView* Header = FClipTree->header();
  // Writes every column's logical index, current visual position and width. LoadColumns can then
  // restore both the order and the sizes.
  Xml.CreateElement("columns");
  for (int Column = 0; Column < ClipColumnCount; ++Column) {
    Xml.CreateElement("column");
    Xml.AddAttrib("index", Column);
    Xml.AddAttrib("pos", Header->visualIndex(Column));
    Xml.AddAttrib("width", Header->sectionSize(Column));
    Xml.CloseElement();
  }
  Xml.CloseElement();
}

// --- Group delete progress

void TfrmMain::GroupDeleteNotified(int State, const TActionInfo& Info) {
  // The Prepared state creates a dialog and registers it by GUID, or does nothing when the GUID is
  // empty. Later states find the dialog by GUID and are dropped when it is no longer in the map.
  if (State == bnGroupDeletePrepared) {
    if (Info.FGUID.empty()) return;
    auto* Dialog = new TActionProgressDialog(this, Info.FGUID);
    Dialog->FOnCancel = [this](TActionProgressDialog*, const std::string& GUID) {
      ProgressDialogCancel(GUID);
    };
    Dialog->FOnFormClosed = [this](TActionProgressDialog*, const std::string& GUID) {
      ProgressDialogClosed(GUID);
    };
    {
      TLockGuard Guard(FLock);
      // The map is written under FLock, because ProgressDialog, OpenProgressDialogs and
      // ProgressDialogClosed all use the same lock.
      FActionProgress[Info.FGUID] = Dialog;
    }
    Dialog->show();
    // This counts every dialog ever opened, whereas OpenProgressDialogs counts only those still in
    // the map.
    ++FProgressDialogsShown;
    return;
  }
  TActionProgressDialog* Dialog = ProgressDialog(Info.FGUID);
  if (Dialog == nullptr) return;
  if (State == bnGroupDeleteClips || State == bnGroupDeleteSubClips) {
    Dialog->lblStatus->setText("Deleting...");
    QProgressBar* Bar = State == bnGroupDeleteClips ? Dialog->pbClips : Dialog->pbSubClips;
    QLabel* Text = State == bnGroupDeleteClips ? Dialog->lblClips : Dialog->lblSubClips;
    // A total of zero or less shows "None". Otherwise the bar's range is 0 to the total and the
    // text reads, for example, "3 of 10".
    if (Info.FTotal <= 0) {
      Text->setText("None");
    } else {
      Bar->setRange(0, Info.FTotal);
      Bar->setValue(Info.FCurrent);
      Text->setText(QStringLiteral("%1 of %2").arg(Info.FCurrent).arg(Info.FTotal));
    }
    return;
  }
  Dialog->SetActionDone(true);
  // Success refreshes the search and closes the dialog. Failure leaves the dialog open showing
  // "Failed".
  if (Info.FResult) {
    Dialog->lblStatus->setText("Successful");
    RefreshSearch();
    Dialog->close();
  } else {
    Dialog->lblStatus->setText("Failed");
  }
}

TActionProgressDialog* TfrmMain::ProgressDialog(const std::string& GUID) {
  TLockGuard Guard(FLock);
  const auto It = FActionProgress.find(GUID);
  return It == FActionProgress.end() ? nullptr : It->second;
}

int TfrmMain::OpenProgressDialogs() {
  TLockGuard Guard(FLock);
  return static_cast<int>(FActionProgress.size());
}

// Cancelling only asks the server to stop. The dialog stays in the map until it closes.
void TfrmMain::ProgressDialogCancel(const std::string& GUID) { FClipClient->RequestDeleteCancel(GUID); }

void TfrmMain::ProgressDialogClosed(const std::string& GUID) {
  TLockGuard Guard(FLock);
  FActionProgress.erase(GUID);
}

void TfrmMain::DeleteSelectedClips() {
  // Without the delete right this returns quietly, in the same way that UpdateActions disables the
  // action.
  if ((FClipClient->LoggedInUserRoles() & mrDelete) == 0) return;
  FClipClient->RequestDeleteSelectedClips(*FClipModel);
}
