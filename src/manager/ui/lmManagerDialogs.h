// The small dialogs of the administration program and the event-track editor, as the main window opens
// them. Each editor runs modally on the record it is given and writes into it only when the user presses OK,
// so a cancelled edit leaves the window's record untouched; the window then sends the matching command.
// Passwords reach the records only as the stored digests the client sends, never as typed text.
//
// Thread safety: GUI thread only, like every widget.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "lmEventTracks.h"
#include "lmManagerModel.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

// What the login dialog starts with and, on OK, what the user chose.
struct TLoginValues {
  std::vector<std::string> Hosts;  // remembered hosts, newest first; the first one fills the box
  std::string UserName;
  // The stored digest of the password. The window preloads a saved digest here; it is replaced only when
  // the user types a password.
  std::string Password;
  // Shown in the password box while Password holds a saved digest (empty: the box starts empty).
  std::string PasswordPlaceholder;
  bool SavePassword = false;
  // On OK: the host as typed or chosen (untrimmed; the window trims it).
  std::string Host;
  // Why the last attempt failed (the server's refusal or the connection's cause); shown above the boxes.
  std::string Reason;
  // The remembered hosts reached over TLS: choosing one of them (any letter case) checks "TLS" again.
  std::vector<std::string> TLSHosts;
  // The certificate fingerprint trusted for a host text, "" when none; shown with a button that forgets it.
  std::function<std::string(const std::string& HostText)> TrustedFingerprint;
  // On OK: whether the link is to be encrypted, and whether the user chose to forget the trusted certificate
  // of the host chosen.
  bool UseTLS = false;
  bool ForgetFingerprint = false;
};

// Runs the login dialog modally. True on OK, with Host, UserName, Password and SavePassword set.
bool ExecuteLoginDialog(QWidget* Parent, TLoginValues& Values);

// The editors. NewRecord tells a fresh record (caption "New ...", its defaults) from an existing one. True on
// OK with the record updated; false on Cancel with the record unchanged.
bool EditUser(QWidget* Parent, TUser& User, bool NewRecord, const TUserRoles& Roles);
bool EditUserRole(QWidget* Parent, TUserRole& Role, bool NewRecord);
bool EditProject(QWidget* Parent, TProject& Project, bool NewRecord);
// Projects: every project of the server with its ID, offered in the project filter.
bool EditSyncServer(QWidget* Parent, TSyncServer& Server, bool NewRecord, const TProjects& Projects);
// The event-track editor works on its own copy and assigns it to Track only on OK.
bool EditEventTrack(QWidget* Parent, TEventTrack& Track, bool NewRecord);

// Progress of one group delete, shown without blocking the window. Closing it (its button or the close box)
// hides it, calls OnCancel with the GUID when the action is not done, then OnFormClosed, then frees itself.
class TActionProgressDialog : public QDialog {
  Q_OBJECT
 public:
  using TActionProgressEvent = std::function<void(TActionProgressDialog* Sender, const std::string& GUID)>;

  TActionProgressDialog(QWidget* Parent, const std::string& GUID);

  const std::string& GUID() const { return FGUID; }
  bool ActionDone() const { return FActionDone; }
  // True relabels the button "&OK", false "&Cancel".
  void SetActionDone(bool Value);

  TActionProgressEvent FOnCancel;
  TActionProgressEvent FOnFormClosed;

  // Updated by the window as progress arrives.
  QLabel* lblStatus = nullptr;
  QProgressBar* pbClips = nullptr;
  QLabel* lblClips = nullptr;
  QProgressBar* pbSubClips = nullptr;
  QLabel* lblSubClips = nullptr;
  QPushButton* btnCancel = nullptr;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  // Escape closes the dialog like its button does.
  void reject() override;

 private:
  std::string FGUID;
  bool FActionDone = false;
  bool FClosing = false;
};
