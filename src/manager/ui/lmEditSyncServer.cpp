/*
 * Edits a sync server: address, login, flags, TLS fingerprint and the projects to sync. Load fills
 * the controls from the server, or from defaults for a new one, and builds a checkable project
 * list. Save writes them back, turning the checked projects into a comma-separated ID list.
 * UpdateControls reruns on each relevant change, enabling the filter controls, the fingerprint box
 * and OK. ItemChanged gives a toggled check state to every selected project, and FSpreading stops
 * the re-entry this causes.
 */
#include "lmEditSyncServer.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

#include "lmDialogTools.h"
#include "lmSecrets.h"
#include "qnTLS.h"

namespace {

// Stored as qlonglong so Save can read it back with toLongLong.
constexpr int IDRole = Qt::UserRole;  // item data: the project's ID
// Used only for a new server.
constexpr int DefaultPort = 9595;

}  // namespace

// Example: "3, x,7," splits into "3", " x", "7" and "", which yields {3, 7}. An empty list gives
// one empty piece and so no IDs, and "-1" gives {-1}.
std::vector<int64_t> ParseProjectSyncList(const std::string& List) {
  std::vector<int64_t> IDs;
  for (const QString& Piece : ToQ(List).split(QLatin1Char(','))) {
    bool Ok = false;
    const qlonglong ID = Piece.trimmed().toLongLong(&Ok);
    if (Ok) IDs.push_back(ID);
  }
  return IDs;
}

TfrmSyncServer::TfrmSyncServer(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("frmSyncServer"));
  // The grip lets the user enlarge the dialog, mainly so the project list gets more room.
  setSizeGripEnabled(true);
  auto* Layout = new QVBoxLayout(this);

  auto* Upper = new QGroupBox(this);
  auto* Form = new QFormLayout(Upper);
  auto NewEdit = [Upper](const char* Name) {
    auto* Edit = new QLineEdit(Upper);
    Edit->setObjectName(QString::fromLatin1(Name));
    return Edit;
  };
  auto NewCheck = [Upper](const char* Name) {
    auto* Box = new QCheckBox(Upper);
    Box->setObjectName(QString::fromLatin1(Name));
    return Box;
  };
  editName = NewEdit("editName");
  editHost = NewEdit("editHost");
  spinPort = new QSpinBox(Upper);
  spinPort->setObjectName(QStringLiteral("spinPort"));
  // Port 0 cannot be entered, and setValue clamps a stored value outside 1 to 65535.
  spinPort->setRange(1, 65535);
  editLogin = NewEdit("editLogin");
  editPassword = NewEdit("editPassword");
  editPassword->setEchoMode(QLineEdit::Password);
  editDescription = NewEdit("editDescription");
  cbEnabled = NewCheck("cbEnabled");
  cbSkipDeleted = NewCheck("cbSkipDeleted");
  cbContinueOnFailure = NewCheck("cbContinueOnFailure");
  cbTLS = NewCheck("cbTLS");
  editFingerprint = NewEdit("editFingerprint");
  editFingerprint->setPlaceholderText(QStringLiteral("empty: verified by a certificate authority"));
  // Hidden until UpdateControls finds the fingerprint box holding text it cannot read.
  lblFingerprintProblem =
      new QLabel(QStringLiteral("Not a SHA-256 fingerprint (32 bytes in hexadecimal)."), Upper);
  lblFingerprintProblem->setObjectName(QStringLiteral("lblFingerprintProblem"));
  lblFingerprintProblem->setWordWrap(true);
  lblFingerprintProblem->setStyleSheet(QStringLiteral("color: #b00000;"));
  lblFingerprintProblem->hide();
  Form->addRow(QStringLiteral("Name:"), editName);
  Form->addRow(QStringLiteral("Host:"), editHost);
  Form->addRow(QStringLiteral("Port:"), spinPort);
  Form->addRow(QStringLiteral("Login:"), editLogin);
  Form->addRow(QStringLiteral("Password:"), editPassword);
  Form->addRow(QStringLiteral("Description:"), editDescription);
  Form->addRow(QStringLiteral("Enabled:"), cbEnabled);
  Form->addRow(QStringLiteral("Skip Deleted Clips: "), cbSkipDeleted);
  Form->addRow(QStringLiteral("Continue On Failure"), cbContinueOnFailure);
  Form->addRow(QStringLiteral("Encrypt (TLS):"), cbTLS);
  Form->addRow(QStringLiteral("Certificate SHA-256:"), editFingerprint);
  Form->addRow(QString(), lblFingerprintProblem);
  Layout->addWidget(Upper);

  auto* Filter = new QGroupBox(QStringLiteral("Project Filter"), this);
  auto* FilterLayout = new QVBoxLayout(Filter);
  cbSyncAll = new QCheckBox(QStringLiteral("Sync All Projects"), Filter);
  cbSyncAll->setObjectName(QStringLiteral("cbSyncAll"));
  lbProjects = new QListWidget(Filter);
  lbProjects->setObjectName(QStringLiteral("lbProjects"));
  lbProjects->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* FilterButtons = new QHBoxLayout;
  btnCheckAll = new QPushButton(QStringLiteral("Check All"), Filter);
  btnCheckAll->setObjectName(QStringLiteral("btnCheckAll"));
  btnUncheckAll = new QPushButton(QStringLiteral("Uncheck All"), Filter);
  btnUncheckAll->setObjectName(QStringLiteral("btnUncheckAll"));
  FilterButtons->addWidget(btnCheckAll);
  FilterButtons->addWidget(btnUncheckAll);
  FilterButtons->addStretch(1);
  FilterLayout->addWidget(cbSyncAll);
  FilterLayout->addWidget(lbProjects, 1);
  FilterLayout->addLayout(FilterButtons);
  Layout->addWidget(Filter, 1);
  AddOkCancelRow(this, Layout, btnOK, btnCancel);
  // At least the usual size, and more where a large font needs it: a fixed minimum would let the layout
  // squeeze the boxes below their text's height.
  setMinimumSize(QSize(479, 500).expandedTo(Layout->minimumSize()));

  // Each of these boxes feeds the OK rule or the fingerprint check; the description does not, so
  // it is not connected.
  for (QLineEdit* Edit : {editName, editHost, editLogin, editPassword, editFingerprint})
    connect(Edit, &QLineEdit::textChanged, this, [this] { UpdateControls(); });
  connect(cbSyncAll, &QCheckBox::toggled, this, [this] { UpdateControls(); });
  connect(cbTLS, &QCheckBox::toggled, this, [this] { UpdateControls(); });
  connect(btnCheckAll, &QPushButton::clicked, this, [this] { SetAllChecked(true); });
  connect(btnUncheckAll, &QPushButton::clicked, this, [this] { SetAllChecked(false); });
  connect(lbProjects, &QListWidget::itemChanged, this, [this](QListWidgetItem* Item) { ItemChanged(Item); });
}

// An existing server's password box gets the placeholder, never a stored value. Example: with a
// sync list of "4,9" and projects 4, 5 and 9, "Sync All" is off and projects 4 and 9 are checked.
void TfrmSyncServer::Load(const TSyncServer& Server, bool NewServer, const TProjects& Projects) {
  setWindowTitle(NewServer ? QStringLiteral("New Sync Server...") : QStringLiteral("Edit Sync Server..."));
  std::vector<int64_t> Synced;
  if (NewServer) {
    editName->setText(QStringLiteral("Sync Server"));
    editHost->clear();
    spinPort->setValue(DefaultPort);
    editLogin->clear();
    editPassword->clear();
    editDescription->clear();
    cbEnabled->setChecked(true);
    cbSkipDeleted->setChecked(false);
    cbContinueOnFailure->setChecked(false);
    cbTLS->setChecked(false);
    editFingerprint->clear();
    cbSyncAll->setChecked(true);
  } else {
    editName->setText(ToQ(Server.FName));
    editHost->setText(ToQ(Server.FHost));
    spinPort->setValue(Server.FPort);
    editLogin->setText(ToQ(Server.FLogin));
    editPassword->setText(QString::fromLatin1(PasswordPlaceholder));
    editDescription->setText(ToQ(Server.FDescription));
    cbEnabled->setChecked(Server.FEnabled);
    cbSkipDeleted->setChecked(Server.FSkipDeletedClips);
    cbContinueOnFailure->setChecked(Server.FContinueOnFailure);
    cbTLS->setChecked(Server.FTLS);
    editFingerprint->setText(ToQ(Server.FTLSFingerprint));
    editFingerprint->setCursorPosition(0);  // a fingerprint is compared by its first bytes, so show those
    cbSyncAll->setChecked(Server.FProjectSyncList.empty());
    Synced = ParseProjectSyncList(Server.FProjectSyncList);
  }
  // With "Sync All" on, every project is checked, so turning it off starts from a full selection.
  const bool AllChecked = NewServer || Server.FProjectSyncList.empty();
  // Blocked so the setCheckState calls below do not run ItemChanged.
  const QSignalBlocker Blocker(lbProjects);
  lbProjects->clear();
  for (const auto& Project : Projects) {
    auto* Item = new QListWidgetItem(ToQ(Project->FName), lbProjects);
    Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
    Item->setData(IDRole, QVariant::fromValue<qlonglong>(Project->FID));
    const bool Checked = AllChecked || std::find(Synced.begin(), Synced.end(), Project->FID) != Synced.end();
    Item->setCheckState(Checked ? Qt::Checked : Qt::Unchecked);
  }
  UpdateControls();
}

// Name, host and description are trimmed; the login is stored as typed.
void TfrmSyncServer::Save(TSyncServer& Server) const {
  Server.FName = FromQ(editName->text().trimmed());
  Server.FHost = FromQ(editHost->text().trimmed());
  Server.FPort = spinPort->value();
  Server.FLogin = FromQ(editLogin->text());
  if (cbSyncAll->isChecked()) {
    Server.FProjectSyncList.clear();
  } else {
    std::string List;
    for (int I = 0; I < lbProjects->count(); ++I) {
      const QListWidgetItem* Item = lbProjects->item(I);
      // Example: projects 4 and 9 checked give "4,9,". ParseProjectSyncList skips the empty piece
      // after the last comma.
      if (Item->checkState() == Qt::Checked) List += std::to_string(Item->data(IDRole).toLongLong()) + ",";
    }
    // The server reads an empty list as "every project"; "-1" names none.
    Server.FProjectSyncList = List.empty() ? "-1" : List;
  }
  // The password is overwritten only when IsBlank reports text in the box; otherwise the value
  // already in Server stays.
  if (!IsBlank(editPassword->text())) Server.FPassword = PasswordDigest(FromQ(editPassword->text()));
  Server.FDescription = FromQ(editDescription->text().trimmed());
  Server.FEnabled = cbEnabled->isChecked();
  Server.FSkipDeletedClips = cbSkipDeleted->isChecked();
  Server.FContinueOnFailure = cbContinueOnFailure->isChecked();
  Server.FTLS = cbTLS->isChecked();
  // OK is refused while a non-empty fingerprint cannot be read, so what is stored is empty or in
  // NormalizeFingerprint's form.
  Server.FTLSFingerprint = NormalizeFingerprint(FromQ(editFingerprint->text().trimmed()));
}

void TfrmSyncServer::SetAllChecked(bool Checked) {
  // Blocked so each change does not run ItemChanged and spread to the selection.
  const QSignalBlocker Blocker(lbProjects);
  for (int I = 0; I < lbProjects->count(); ++I)
    lbProjects->item(I)->setCheckState(Checked ? Qt::Checked : Qt::Unchecked);
  lbProjects->viewport()->update();
}

// Toggling a selected project gives its state to every selected project; toggling an unselected
// one affects only itself. Example: with rows 1 to 3 selected, checking row 2 checks rows 1 and 3.
// FSpreading stops the itemChanged signals raised inside the loop from spreading again.
void TfrmSyncServer::ItemChanged(QListWidgetItem* Item) {
  if (FSpreading || !Item->isSelected()) return;
  FSpreading = true;
  for (QListWidgetItem* Other : lbProjects->selectedItems()) Other->setCheckState(Item->checkState());
  FSpreading = false;
}

void TfrmSyncServer::UpdateControls() {
  const bool Filtered = !cbSyncAll->isChecked();
  lbProjects->setEnabled(Filtered);
  btnCheckAll->setEnabled(Filtered);
  btnUncheckAll->setEnabled(Filtered);
  // The fingerprint only matters for an encrypted link, but one that is kept must be readable: the server
  // would refuse to save it.
  editFingerprint->setEnabled(cbTLS->isChecked());
  const QString Fingerprint = editFingerprint->text().trimmed();
  // The check runs even while TLS is off and the box is disabled, so a kept but unreadable
  // fingerprint still blocks OK.
  const bool FingerprintOk = Fingerprint.isEmpty() || !NormalizeFingerprint(FromQ(Fingerprint)).empty();
  lblFingerprintProblem->setVisible(!FingerprintOk);
  btnOK->setEnabled(!IsBlank(editName->text()) && !IsBlank(editHost->text()) && FingerprintOk);
}

// Server is written only on OK; Cancel leaves it untouched.
bool EditSyncServer(QWidget* Parent, TSyncServer& Server, bool NewRecord, const TProjects& Projects) {
  TfrmSyncServer Form(Parent);
  Form.Load(Server, NewRecord, Projects);
  if (Form.exec() != QDialog::Accepted) return false;
  Form.Save(Server);
  return true;
}
