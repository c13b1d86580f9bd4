// The login dialog, the record editors and the group-delete progress dialog, driven through their controls
// on the offscreen platform the way a user would: what enables OK, what a record receives, and that a
// password reaches a record only as its digest.
#include "lmManagerUiTestSupport.h"
// The widget application must exist before the model's helpers make a plain one.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>

#include "lmEditProject.h"
#include "lmEditSyncServer.h"
#include "lmEditUser.h"
#include "lmEditUserRole.h"
#include "lmLoginDialog.h"
#include "lmManagerDialogs.h"
#include "lmSecrets.h"

namespace {

// OK is enabled only while host, user name and password each hold something other than spaces, and
// the state follows each edit with no click in between; an empty form leaves OK disabled.
TEST(LoginDialogTest, OkNeedsHostUserAndPasswordThatAreNotBlank) {
  struct TCase {
    const char* Host;
    const char* User;
    const char* Password;
    bool Enabled;
  };
  // One valid row, then rows that blank one box at a time with spaces only, then a row with every
  // box empty.
  const TCase Cases[] = {
      {"server", "admin", "secret", true}, {"   ", "admin", "secret", false}, {"server", " ", "secret", false},
      {"server", "admin", "  ", false},    {"", "", "", false},
  };
  TfrmLogin Form(nullptr);
  // Empty login values, so the host box starts with no entries and each case's text is set on a
  // blank form.
  Form.Load({});
  // The cases run in order on one form, so each row also tests that OK turns back on or off from
  // the row before.
  for (const TCase& Case : Cases) {
    Form.cbHost->setEditText(QString::fromUtf8(Case.Host));
    Form.editUserName->setText(QString::fromUtf8(Case.User));
    Form.editPassword->setText(QString::fromUtf8(Case.Password));
    // The three inputs are printed with separators so a failing row can be found.
    EXPECT_EQ(Form.btnOK->isEnabled(), Case.Enabled) << Case.Host << "|" << Case.User << "|" << Case.Password;
  }
  EXPECT_EQ(Form.windowTitle(), "Connect to Vidarc server...");
  EXPECT_EQ(Form.editPassword->echoMode(), QLineEdit::Password);
}

TEST(LoginDialogTest, ASavedDigestIsSentUntilTheUserTypesAPassword) {
  const std::string Saved = PasswordDigest("tulip");
  TLoginValues Values;
  Values.Hosts = {"first.example", "second.example"};
  Values.UserName = "admin";
  Values.Password = Saved;
  // The placeholder is the first 15 characters of the saved digest; the password box shows it
  // instead of any real password.
  Values.PasswordPlaceholder = Saved.substr(0, 15);
  Values.SavePassword = true;

  // Untouched: OK at once sends the saved digest, never the placeholder's digest.
  DriveNextDialog<TfrmLogin>([](TfrmLogin& Form) {
    // Both hosts are loaded into the combo box, and the first becomes the current text.
    EXPECT_EQ(Form.cbHost->count(), 2);
    EXPECT_EQ(Form.cbHost->currentText(), "first.example");
    EXPECT_TRUE(Form.btnOK->isEnabled());
    // Host and user name are already filled, so focus starts in the password box.
    EXPECT_EQ(Form.focusWidget(), Form.editPassword);
    Form.cbHost->setEditText(" other.example ");
    Form.btnOK->click();
  });
  // The driver registered above acts on the dialog that this call opens; true means the user
  // pressed OK.
  ASSERT_TRUE(ExecuteLoginDialog(nullptr, Values));
  EXPECT_EQ(Values.Password, Saved);
  // The host is stored as typed, with its spaces kept, unlike the names the record editors trim.
  EXPECT_EQ(Values.Host, " other.example ");
  EXPECT_TRUE(Values.SavePassword);

  // Typed: the digest of what was typed; cancelled: nothing changes.
  DriveNextDialog<TfrmLogin>([](TfrmLogin& Form) {
    Form.editPassword->clear();
    // Clearing the placeholder leaves the password empty, which disables OK again.
    EXPECT_FALSE(Form.btnOK->isEnabled());
    Form.editPassword->setText("Blüte");
    Form.cbSavePassword->setChecked(false);
    Form.btnOK->click();
  });
  ASSERT_TRUE(ExecuteLoginDialog(nullptr, Values));
  // The new password reaches the values only as its digest; the digest of "tulip" is gone.
  EXPECT_EQ(Values.Password, PasswordDigest("Blüte"));
  EXPECT_FALSE(Values.SavePassword);
  DriveNextDialog<TfrmLogin>([](TfrmLogin& Form) {
    Form.editPassword->setText("other");
    Form.btnCancel->click();
  });
  // Cancel returns false and leaves the values as the previous OK left them, even though a new
  // password was typed.
  EXPECT_FALSE(ExecuteLoginDialog(nullptr, Values));
  EXPECT_EQ(Values.Password, PasswordDigest("Blüte"));
}

TEST(LoginDialogTest, FocusGoesToTheFirstEmptyBox) {
  TfrmLogin Form(nullptr);
  Form.Load({});
  Form.FocusFirstEmpty();
  // Focus goes to the first empty box in the order host, user name, password.
  EXPECT_EQ(Form.focusWidget(), Form.cbHost);
  Form.cbHost->setEditText("host");
  Form.FocusFirstEmpty();
  EXPECT_EQ(Form.focusWidget(), Form.editUserName);
  Form.editUserName->setText(" ");  // untrimmed: a space counts as filled
  Form.FocusFirstEmpty();
  EXPECT_EQ(Form.focusWidget(), Form.editPassword);
}

// The server's roles 1..3, as the window keeps them.
struct TRoles {
  TUserRoles Roles;
  // The roles get IDs 1, 2 and 3 and the names "Role 1" to "Role 3"; the list takes ownership of
  // each role.
  TRoles() {
    for (int ID = 1; ID <= 3; ++ID) {
      auto Role = std::make_unique<TUserRole>();
      Role->FID = ID;
      Role->FName = "Role " + std::to_string(ID);
      Roles.Add(std::move(Role));
    }
  }
};

// The texts are collected in list order, so comparing with a string list checks the order as well
// as the contents.
QStringList Names(const QListWidget* List) {
  QStringList Result;
  for (int I = 0; I < List->count(); ++I) Result << List->item(I)->text();
  return Result;
}

TEST(EditUserTest, ANewUserNeedsAPasswordThatMatchesItsVerification) {
  TRoles Server;
  TUser User;
  TfrmEditUser Form(nullptr, Server.Roles);
  // Passing true loads the form as a new user, which is why a password is needed.
  Form.Load(User, true);
  EXPECT_EQ(Form.windowTitle(), "New User...");
  EXPECT_EQ(Names(Form.lbAvailable), QStringList({"Role 1", "Role 2", "Role 3"}));
  EXPECT_EQ(Form.lbAssigned->count(), 0);
  Form.editName->setText("  Ann  ");
  Form.editLogin->setText("ann");
  EXPECT_FALSE(Form.btnOK->isEnabled());  // no password yet
  Form.editPassword->setText("secret1");
  // Any password enables OK, even though the verification box is still empty; the two boxes are
  // only compared when OK is clicked.
  EXPECT_TRUE(Form.btnOK->isEnabled());
  Form.editVerification->setText("secret2");

  // Off by one character: the warning, the user tab in front, the dialog still open, nothing saved.
  Form.pcUser->setCurrentIndex(2);
  // The lambda runs while the form is open modally; Result is the code the dialog finally closes
  // with.
  const int Result = ExecDriven(Form, [&](QDialog&) {
    // The next message box is answered with OK, and its text and whether it was shown are recorded
    // for the checks below.
    auto Warning = AnswerNextMessageBox(QMessageBox::Ok);
    Form.btnOK->click();
    EXPECT_TRUE(Warning->Shown);
    EXPECT_EQ(Warning->Text, "The given password does not match the verification.");
    EXPECT_TRUE(Form.isVisible());
    // The API tab was in front before OK; the mismatch brings the user tab back to the front so
    // the password box can be seen.
    EXPECT_EQ(Form.pcUser->currentIndex(), 0);
    EXPECT_EQ(Form.focusWidget(), Form.editPassword);
    Form.editVerification->setText("secret1");
    Form.btnOK->click();
  });
  ASSERT_EQ(Result, QDialog::Accepted);
  EXPECT_TRUE(User.FName.empty());  // the record changes only through Save, which the opener calls on OK
  Form.Save(User);
  EXPECT_EQ(User.FName, "Ann");
  EXPECT_EQ(User.FLogin, "ann");
  // The password reaches the record only as its digest, never as the typed text.
  EXPECT_EQ(User.FPassword, PasswordDigest("secret1"));
  // API access was never turned on, so no key is saved.
  EXPECT_TRUE(User.FAPIKey.empty());
}

TEST(EditUserTest, AnExistingUserKeepsItsPasswordAndGetsItsRolesInOrder) {
  TRoles Server;
  TUser User;
  User.FID = 5;
  User.FName = "Bob";
  User.FLogin = "bob";
  User.FDescription = "Night shift";
  User.FDepartment = "News";
  User.FEmail = "bob@example.org";
  User.FPhone = "123";
  User.FPassword = "not shown";
  // The user holds role 3, so the form lists that role as assigned and the other two as available.
  User.FRoles = {Server.Roles.ByID(3)};

  DriveNextDialog<TfrmEditUser>([](TfrmEditUser& Form) {
    EXPECT_EQ(Form.windowTitle(), "Edit User...");
    EXPECT_EQ(Form.pcUser->currentIndex(), 0);
    EXPECT_EQ(Form.focusWidget(), Form.editLogin);
    // The stored password is never shown; the box starts empty for an existing user.
    EXPECT_TRUE(Form.editPassword->text().isEmpty());
    EXPECT_EQ(Form.editDepartment->text(), "News");
    EXPECT_TRUE(Form.btnOK->isEnabled());  // an existing user needs no password
    EXPECT_EQ(Names(Form.lbAssigned), QStringList({"Role 3"}));
    EXPECT_EQ(Names(Form.lbAvailable), QStringList({"Role 1", "Role 2"}));
    EXPECT_FALSE(Form.btnAssign->isEnabled());
    EXPECT_FALSE(Form.btnRemove->isEnabled());
    // Available holds Role 1 and Role 2, so item 1 is Role 2.
    Form.lbAvailable->item(1)->setSelected(true);
    EXPECT_TRUE(Form.btnAssign->isEnabled());
    Form.btnAssign->click();
    EXPECT_EQ(Names(Form.lbAssigned), QStringList({"Role 2", "Role 3"}));  // sorted by ID
    EXPECT_FALSE(Form.btnAssign->isEnabled());
    Form.lbAssigned->item(1)->setSelected(true);
    // After sorting, item 1 of the assigned list is Role 3; double-clicking it removes it just as
    // the Remove button would.
    emit Form.lbAssigned->itemDoubleClicked(Form.lbAssigned->item(1));
    // A removed role goes back into the available list in ID order.
    EXPECT_EQ(Names(Form.lbAvailable), QStringList({"Role 1", "Role 3"}));
    Form.editName->setText(" ");
    EXPECT_FALSE(Form.btnOK->isEnabled());
    Form.editName->setText("Robert ");
    Form.btnOK->click();
  });
  // Passing false opens an existing user; the dialog is created, driven and saved inside EditUser.
  ASSERT_TRUE(EditUser(nullptr, User, false, Server.Roles));
  EXPECT_EQ(User.FName, "Robert");
  EXPECT_TRUE(User.FPassword.empty());  // empty: the server keeps the old password
  EXPECT_EQ(User.FDescription, "Night shift");
  // Only role 2 remains after adding Role 2 and removing Role 3.
  EXPECT_EQ(User.RoleIDs(), std::vector<int64_t>{2});

  DriveNextDialog<TfrmEditUser>([](TfrmEditUser& Form) {
    Form.editName->setText("Changed");
    Form.btnCancel->click();
  });
  // Cancel returns false, and the name saved by the previous OK stays.
  EXPECT_FALSE(EditUser(nullptr, User, false, Server.Roles));
  EXPECT_EQ(User.FName, "Robert");
}

// A role-list reply or a disconnect frees the window's roles while the editor is open; the editor holds what
// it shows by value and the user's roles by ID.
TEST(EditUserTest, RolesFreedWhileTheEditorIsOpenAreNeitherReadNorSaved) {
  // The roles are held in a unique_ptr so the driver can free them while the dialog is open.
  auto Server = std::make_unique<TRoles>();
  // EditUser receives these roles, but the driver frees them once the dialog is showing, so the
  // dialog must work from what it copied on load.
  const TUserRoles& Roles = Server->Roles;
  TUser User;
  User.FID = 5;
  User.FName = "Bob";
  User.FLogin = "bob";
  User.FRoles = {Server->Roles.ByID(3)};
  DriveNextDialog<TfrmEditUser>([&](TfrmEditUser& Form) {
    Server.reset();
    // The available list still shows the two roles it copied before the list was freed.
    EXPECT_EQ(Names(Form.lbAvailable), QStringList({"Role 1", "Role 2"}));
    Form.lbAvailable->item(0)->setSelected(true);
    Form.btnAssign->click();  // keeps the assigned list in role order
    EXPECT_EQ(Names(Form.lbAssigned), QStringList({"Role 1", "Role 3"}));
    Form.btnOK->click();
  });
  ASSERT_TRUE(EditUser(nullptr, User, false, Roles));
  // The saved IDs come from the editor's own lists, not from the freed roles.
  EXPECT_EQ(User.RoleIDs(), (std::vector<int64_t>{1, 3}));
}

TEST(EditUserTest, APIKeysAreMadeWhenAccessIsEnabledAndClearedWhenItIsNot) {
  TRoles Server;
  TUser User;
  User.FID = 7;
  User.FName = "Api";
  User.FLogin = "api";
  TfrmEditUser Form(nullptr, Server.Roles);
  Form.Load(User, false);
  // Without a key, API access starts off and the key box is disabled.
  EXPECT_FALSE(Form.cbAPIAccess->isChecked());
  EXPECT_FALSE(Form.editAPIKey->isEnabled());
  Form.cbAPIAccess->setChecked(true);
  EXPECT_TRUE(Form.editAPIKey->isEnabled());
  EXPECT_TRUE(Form.editAPIKey->isReadOnly());
  // Turning access on makes a key straight away; the box can be read but not edited.
  const QString Key = Form.editAPIKey->text();
  // The key is uppercase hex in groups of 8, 4, 4, 4 and 7 digits, joined by hyphens.
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{7}$")
                  .match(Key)
                  .hasMatch())
      << Key.toStdString();
  Form.Save(User);
  EXPECT_EQ(User.FAPIKey, Key.toStdString());

  // Opened again with the key: shown, not replaced; unchecked: cleared; next time a new one.
  Form.Load(User, false);
  EXPECT_TRUE(Form.cbAPIAccess->isChecked());
  EXPECT_EQ(Form.editAPIKey->text(), Key);
  Form.cbAPIAccess->setChecked(false);
  Form.Save(User);
  // Turning access off and saving clears the key.
  EXPECT_TRUE(User.FAPIKey.empty());
  Form.Load(User, false);
  Form.cbAPIAccess->setChecked(true);
  // After the key was cleared, turning access on again makes a different key.
  EXPECT_NE(Form.editAPIKey->text(), Key);
  // 31 characters: 8 + 4 + 4 + 4 + 7 = 27 hex digits plus 4 hyphens.
  EXPECT_EQ(Form.editAPIKey->text().size(), 31);
}

TEST(EditUserTest, TheBuiltInAdministratorKeepsItsDescriptionAndRoles) {
  TRoles Server;
  TUser Admin;
  // ID 1 is treated as the built-in administrator: its description box and the roles tab are
  // disabled, and the API tab stays usable.
  Admin.FID = 1;
  Admin.FName = "Administrator";
  Admin.FLogin = "admin";
  TfrmEditUser Form(nullptr, Server.Roles);
  Form.Load(Admin, false);
  EXPECT_FALSE(Form.editDescription->isEnabled());
  EXPECT_FALSE(Form.pcUser->isTabEnabled(1));
  EXPECT_TRUE(Form.pcUser->isTabEnabled(2));
  // Loading a new user into the same form enables the description and the roles tab again, so Load
  // resets this state.
  Form.Load(TUser{}, true);
  EXPECT_TRUE(Form.editDescription->isEnabled());
  EXPECT_TRUE(Form.pcUser->isTabEnabled(1));
}

TEST(EditUserRoleTest, ANameOfSpacesCannotBeSavedAndCancelChangesNothing) {
  TUserRole Role;
  Role.FID = 4;
  Role.FName = "Editors";
  Role.FDescription = "Cut and trim";
  Role.FTrimAccess = true;
  DriveNextDialog<TfrmEditUserRole>([](TfrmEditUserRole& Form) {
    EXPECT_EQ(Form.windowTitle(), "Edit User Role...");
    EXPECT_TRUE(Form.cbTrim->isChecked());
    EXPECT_FALSE(Form.cbAdmin->isChecked());
    Form.editName->setText("   ");
    EXPECT_FALSE(Form.btnOK->isEnabled());
    Form.btnOK->click();  // disabled: does nothing
    Form.editName->setText("Other");
    Form.cbAdmin->setChecked(true);
    Form.btnCancel->click();
  });
  // Cancel returns false, and neither the typed name nor the admin check reaches the role.
  EXPECT_FALSE(EditUserRole(nullptr, Role, false));
  EXPECT_EQ(Role.FName, "Editors");
  EXPECT_FALSE(Role.FAdminAccess);

  TUserRole Fresh;
  DriveNextDialog<TfrmEditUserRole>([](TfrmEditUserRole& Form) {
    EXPECT_EQ(Form.windowTitle(), "New User Role...");
    EXPECT_FALSE(Form.btnOK->isEnabled());
    Form.editName->setText(" Sync only ");
    Form.editDescription->setText(" as typed ");
    Form.cbSync->setChecked(true);
    Form.cbDelete->setChecked(true);
    Form.btnOK->click();
  });
  ASSERT_TRUE(EditUserRole(nullptr, Fresh, true));
  // The name is trimmed, but the description keeps its spaces.
  EXPECT_EQ(Fresh.FName, "Sync only");
  EXPECT_EQ(Fresh.FDescription, " as typed ");
  EXPECT_TRUE(Fresh.FSyncAccess);
  EXPECT_TRUE(Fresh.FDeleteAccess);
  // Access boxes left unchecked on a new role save as false.
  EXPECT_FALSE(Fresh.FTrimAccess);
}

TEST(EditProjectTest, ANewProjectIsNamedProjectAndAClearedNameDisablesOk) {
  TProject Project;
  DriveNextDialog<TfrmProject>([](TfrmProject& Form) {
    EXPECT_EQ(Form.windowTitle(), "New Project...");
    // A new project starts with the name "Project", so OK is enabled from the start.
    EXPECT_EQ(Form.editName->text(), "Project");
    EXPECT_TRUE(Form.btnOK->isEnabled());
    Form.editName->clear();
    EXPECT_FALSE(Form.btnOK->isEnabled());
    Form.editName->setText("  Sport  ");
    Form.btnOK->click();
  });
  ASSERT_TRUE(EditProject(nullptr, Project, true));
  // The name is trimmed before it is saved.
  EXPECT_EQ(Project.FName, "Sport");
  DriveNextDialog<TfrmProject>([](TfrmProject& Form) {
    EXPECT_EQ(Form.windowTitle(), "Edit Project...");
    EXPECT_EQ(Form.editName->text(), "Sport");
    Form.editName->setText("Weather");
    Form.btnCancel->click();
  });
  // The rename to "Weather" is dropped on cancel.
  EXPECT_FALSE(EditProject(nullptr, Project, false));
  EXPECT_EQ(Project.FName, "Sport");
}

struct TProjectList {
  TProjects Projects;
  TProjectList() {
    // The projects get IDs 5, 6 and 7; these are the numbers the sync list stores.
    for (int ID : {5, 6, 7}) {
      auto Project = std::make_unique<TProject>();
      Project->FID = ID;
      Project->FName = "Project " + std::to_string(ID);
      Projects.Add(std::move(Project));
    }
  }
};

// Check states are collected in list order, one per project.
std::vector<bool> Checked(const QListWidget* List) {
  std::vector<bool> Result;
  for (int I = 0; I < List->count(); ++I) Result.push_back(List->item(I)->checkState() == Qt::Checked);
  return Result;
}

TEST(EditSyncServerTest, ANewServerWithNoProjectCheckedSyncsTheListMinusOne) {
  TProjectList List;
  TSyncServer Server;
  DriveNextDialog<TfrmSyncServer>([](TfrmSyncServer& Form) {
    EXPECT_EQ(Form.windowTitle(), "New Sync Server...");
    EXPECT_EQ(Form.editName->text(), "Sync Server");
    // A new server starts on port 9595, enabled, and syncing every project.
    EXPECT_EQ(Form.spinPort->value(), 9595);
    EXPECT_TRUE(Form.cbEnabled->isChecked());
    EXPECT_FALSE(Form.cbSkipDeleted->isChecked());
    EXPECT_FALSE(Form.cbContinueOnFailure->isChecked());
    EXPECT_TRUE(Form.cbSyncAll->isChecked());
    EXPECT_FALSE(Form.lbProjects->isEnabled());
    EXPECT_FALSE(Form.btnCheckAll->isEnabled());
    // While sync-all is on, the list is disabled and shows every project checked.
    EXPECT_EQ(Checked(Form.lbProjects), std::vector<bool>({true, true, true}));
    EXPECT_FALSE(Form.btnOK->isEnabled());  // no host yet
    Form.editHost->setText(" peer.example ");
    EXPECT_TRUE(Form.btnOK->isEnabled());
    Form.editPassword->setText("peerpass");
    Form.cbSyncAll->setChecked(false);
    EXPECT_TRUE(Form.lbProjects->isEnabled());
    // Unchecking every project with sync-all off is stored as "-1", as checked below.
    Form.btnUncheckAll->click();
    Form.btnOK->click();
  });
  ASSERT_TRUE(EditSyncServer(nullptr, Server, true, List.Projects));
  EXPECT_EQ(Server.FName, "Sync Server");
  // The host is trimmed, but OK above needed only that it was not spaces.
  EXPECT_EQ(Server.FHost, "peer.example");
  EXPECT_EQ(Server.FPort, 9595);
  EXPECT_EQ(Server.FProjectSyncList, "-1");
  EXPECT_EQ(Server.FPassword, PasswordDigest("peerpass"));
}

TEST(EditSyncServerTest, TheStoredPasswordIsAPlaceholderThatChangesNothing) {
  TProjectList List;
  TSyncServer Server;
  Server.FID = 3;
  Server.FName = "Backup";
  Server.FHost = "backup.example";
  Server.FPort = 9600;
  Server.FLogin = "sync";
  Server.FEnabled = false;
  Server.FContinueOnFailure = true;
  // Only 5 and 7 are read as projects from this list; the non-numeric "x" is dropped and project 6
  // stays unchecked.
  Server.FProjectSyncList = "5, x ,7,";
  TfrmSyncServer Form(nullptr);
  Form.Load(Server, false, List.Projects);
  EXPECT_EQ(Form.windowTitle(), "Edit Sync Server...");
  // An existing server shows eight spaces in place of its stored password.
  EXPECT_EQ(Form.editPassword->text(), QString(8, QLatin1Char(' ')));
  EXPECT_FALSE(Form.cbSyncAll->isChecked());
  EXPECT_FALSE(Form.cbEnabled->isChecked());
  EXPECT_TRUE(Form.cbContinueOnFailure->isChecked());
  EXPECT_EQ(Checked(Form.lbProjects), std::vector<bool>({true, false, true}));
  // The usual size at least, and never less than the layout needs (at a large font it needs more).
  EXPECT_GE(Form.minimumWidth(), std::max(479, Form.layout()->minimumSize().width()));
  EXPECT_GE(Form.minimumHeight(), std::max(500, Form.layout()->minimumSize().height()));

  // Untouched password box: the record keeps what it had (the server keeps its stored password).
  Form.Save(Server);
  // While the eight-space placeholder is untouched, Save leaves the password empty.
  EXPECT_TRUE(Server.FPassword.empty());
  // The list is written back from the checked projects only, each followed by a comma.
  EXPECT_EQ(Server.FProjectSyncList, "5,7,");

  // Checking one of several selected entries checks them all.
  Form.lbProjects->item(1)->setSelected(true);
  Form.lbProjects->item(2)->setSelected(true);
  // Items 1 and 2 are both selected, so unchecking item 2 also leaves item 1 unchecked.
  Form.lbProjects->item(2)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(Checked(Form.lbProjects), std::vector<bool>({true, false, false}));
  // Checking the already-unchecked item 1 checks item 2 as well, through the shared selection.
  Form.lbProjects->item(1)->setCheckState(Qt::Checked);
  EXPECT_EQ(Checked(Form.lbProjects), std::vector<bool>({true, true, true}));
  Form.cbSyncAll->setChecked(true);
  Form.editPassword->setText("new");
  Form.editName->clear();
  // Save is called directly below, so the disabled OK does not stop the record from being written.
  EXPECT_FALSE(Form.btnOK->isEnabled());
  Form.editName->setText("Backup");
  Form.Save(Server);
  // With sync-all on, the project list is saved as empty.
  EXPECT_TRUE(Server.FProjectSyncList.empty());
  EXPECT_EQ(Server.FPassword, PasswordDigest("new"));
}

TEST(ActionProgressDialogTest, ClosingBeforeTheEndCancelsAndTheDialogFreesItself) {
  // The pass with Done false clicks Cancel while the action runs; the pass with Done true clicks
  // it after the action ends.
  for (bool Done : {false, true}) {
    std::vector<std::string> Calls;
    // The QPointer becomes null when the dialog is deleted, which is how the test sees the dialog
    // free itself.
    QPointer<TActionProgressDialog> Dialog = new TActionProgressDialog(nullptr, "{GUID}");
    Dialog->FOnCancel = [&](TActionProgressDialog*, const std::string& GUID) { Calls.push_back("cancel " + GUID); };
    Dialog->FOnFormClosed = [&](TActionProgressDialog* Sender, const std::string& GUID) {
      // The close callback runs after the dialog is hidden.
      EXPECT_FALSE(Sender->isVisible());
      Calls.push_back("closed " + GUID);
    };
    EXPECT_EQ(Dialog->windowTitle(), "Delete Clips");
    EXPECT_EQ(Dialog->lblStatus->text(), "Delete Pending...");
    EXPECT_EQ(Dialog->lblClips->text(), "None");
    EXPECT_EQ(Dialog->btnCancel->text(), "&Cancel");
    Dialog->show();
    Dialog->SetActionDone(Done);
    // When the action ends, the same button reads "&OK" and closing no longer cancels.
    EXPECT_EQ(Dialog->btnCancel->text(), Done ? "&OK" : "&Cancel");
    Dialog->btnCancel->click();
    Dialog->close();  // a second close (the close box) while it goes away changes nothing
    // Cancel is reported only when the dialog closes before the action ends; closed is reported
    // exactly once in both passes.
    const std::vector<std::string> Expected =
        Done ? std::vector<std::string>{"closed {GUID}"} : std::vector<std::string>{"cancel {GUID}", "closed {GUID}"};
    EXPECT_EQ(Calls, Expected);
    // The dialog is gone only after deferred deletions run, so it queued its own deletion when it
    // closed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(Dialog.isNull());
  }
}

}  // namespace
