// The dialog in which the user picks a server, chooses whether the link is encrypted, and logs in. It keeps
// only the stored digest of the password typed, never the text.
//
// Thread safety: GUI thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "lmManagerDialogs.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TfrmLogin : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmLogin(QWidget* Parent);

  // Fills the boxes from Values; a saved digest comes with its placeholder text for the password box.
  void Load(const TLoginValues& Values);
  // Host, TLS choice, user name, digest and save flag as chosen.
  void Save(TLoginValues& Values) const;
  // The stored digest: the saved one until the user types a password.
  const std::string& Password() const { return FPassword; }
  // Sets the focus as the dialog does once it is shown: the first of host, user name, password that is empty.
  void FocusFirstEmpty();

  QLabel* lblReason = nullptr;  // why the last attempt failed; hidden when nothing failed
  QComboBox* cbHost = nullptr;
  QCheckBox* cbTLS = nullptr;
  QLabel* lblFingerprint = nullptr;  // the trusted certificate of the host chosen; hidden when none
  QPushButton* btnForgetCertificate = nullptr;
  QLineEdit* editUserName = nullptr;
  QLineEdit* editPassword = nullptr;
  QCheckBox* cbSavePassword = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void UpdateControls();
  // Follows a change of the host text: the TLS choice of a remembered host, its trusted certificate.
  void HostChanged();

  std::string FPassword;
  std::vector<std::string> FTLSHosts;
  std::function<std::string(const std::string&)> FTrustedFingerprint;
  bool FForgetFingerprint = false;
  bool FLoading = false;
};
