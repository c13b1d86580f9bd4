// The editor of a sync server: where to reach the peer, how to log in there, whether the link is encrypted
// and how the peer's certificate is checked, and which projects go to it. The server never sends a stored
// password, so the password box starts with a placeholder that changes nothing unless the user types a
// password.
//
// Thread safety: GUI thread only.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "lmManagerModel.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSpinBox;

class TfrmSyncServer : public QDialog {
  Q_OBJECT
 public:
  // What the password box shows for a stored password.
  static constexpr const char* PasswordPlaceholder = "        ";

  explicit TfrmSyncServer(QWidget* Parent);

  // Projects: every project of the server, in list order.
  void Load(const TSyncServer& Server, bool NewServer, const TProjects& Projects);
  void Save(TSyncServer& Server) const;

  QLineEdit* editName = nullptr;
  QLineEdit* editHost = nullptr;
  QSpinBox* spinPort = nullptr;
  QLineEdit* editLogin = nullptr;
  QLineEdit* editPassword = nullptr;
  QLineEdit* editDescription = nullptr;
  QCheckBox* cbEnabled = nullptr;
  QCheckBox* cbSkipDeleted = nullptr;
  QCheckBox* cbContinueOnFailure = nullptr;
  QCheckBox* cbTLS = nullptr;
  QLineEdit* editFingerprint = nullptr;
  QLabel* lblFingerprintProblem = nullptr;  // shown while the fingerprint box holds no SHA-256 fingerprint
  QCheckBox* cbSyncAll = nullptr;
  QListWidget* lbProjects = nullptr;
  QPushButton* btnCheckAll = nullptr;
  QPushButton* btnUncheckAll = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 private:
  void SetAllChecked(bool Checked);
  void ItemChanged(QListWidgetItem* Item);
  void UpdateControls();

  bool FSpreading = false;  // while one entry's state is given to the other selected entries
};

// The project IDs of a sync list: comma-separated, each piece trimmed; unreadable pieces are skipped.
std::vector<int64_t> ParseProjectSyncList(const std::string& List);
