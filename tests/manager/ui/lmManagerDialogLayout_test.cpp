// Every dialog and the event-track editor as a user first sees it: each caption fits its control and no two
// controls overlap. With LMV_MANAGER_SCREENSHOTS set (a run under Xvfb with QT_QPA_PLATFORM=xcb), each view
// is also saved as a PNG there.
#include "lmManagerUiTestSupport.h"
// The widget application must exist before anything else asks for one.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTreeView>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "lmClipColumns.h"
#include "lmClipTreeModel.h"
#include "lmDirectorTriggerProperties.h"
#include "lmEditEventTrack.h"
#include "lmEditProject.h"
#include "lmEditSyncServer.h"
#include "lmEditUser.h"
#include "lmEditUserRole.h"
#include "lmLoginDialog.h"
#include "lmManagerDialogs.h"
#include "lmQuillonTalkEventProperties.h"
#include "lmSecrets.h"

namespace {

// The controls a user reads or clicks; the parts Qt builds inside a combo box, a spin box or a list (its
// header, its editors) are theirs.
bool IsControl(const QWidget* Widget) {
  for (const QWidget* W = Widget->parentWidget(); W != nullptr; W = W->parentWidget())
    if (qobject_cast<const QComboBox*>(W) || qobject_cast<const QAbstractSpinBox*>(W) ||
        qobject_cast<const QAbstractItemView*>(W))
      return false;
  return qobject_cast<const QLabel*>(Widget) || qobject_cast<const QAbstractButton*>(Widget) ||
         qobject_cast<const QLineEdit*>(Widget) || qobject_cast<const QComboBox*>(Widget) ||
         qobject_cast<const QAbstractSpinBox*>(Widget) || qobject_cast<const QAbstractItemView*>(Widget) ||
         qobject_cast<const QProgressBar*>(Widget);
}

bool IsInside(const QWidget* Widget, const QWidget* Ancestor) {
  for (const QWidget* W = Widget->parentWidget(); W != nullptr; W = W->parentWidget())
    if (W == Ancestor) return true;
  return false;
}

void CheckLayout(QWidget& Window, const std::string& View) {
  std::vector<QWidget*> Controls;
  for (QWidget* Child : Window.findChildren<QWidget*>()) {
    if (!Child->isVisible() || !IsControl(Child)) continue;
    // Qt's own pieces (tab bar scrollers, item-view scroll bars) are laid out by Qt.
    if (Child->objectName().startsWith(QLatin1String("qt_"))) continue;
    bool InsideQtPiece = false;
    for (const QWidget* W = Child->parentWidget(); W != nullptr && W != &Window; W = W->parentWidget())
      if (W->objectName().startsWith(QLatin1String("qt_scrollarea"))) InsideQtPiece = true;
    if (InsideQtPiece) continue;
    Controls.push_back(Child);
  }
  ASSERT_FALSE(Controls.empty()) << View;
  for (QWidget* Control : Controls) {
    const QSize Need = Control->minimumSizeHint();
    const QString Text = qobject_cast<QLabel*>(Control)            ? qobject_cast<QLabel*>(Control)->text()
                         : qobject_cast<QAbstractButton*>(Control) ? qobject_cast<QAbstractButton*>(Control)->text()
                                                                   : Control->objectName();
    EXPECT_GE(Control->width(), Need.width()) << View << ": \"" << Text.toStdString() << "\" is cut";
    EXPECT_GE(Control->height(), Need.height()) << View << ": \"" << Text.toStdString() << "\" is cut";
    const QRect Own(Control->mapTo(&Window, QPoint(0, 0)), Control->size());
    EXPECT_TRUE(QRect(QPoint(0, 0), Window.size()).contains(Own)) << View << ": \"" << Text.toStdString()
                                                                   << "\" is outside the window";
    for (QWidget* Other : Controls) {
      if (Other <= Control || IsInside(Other, Control) || IsInside(Control, Other)) continue;
      const QRect Theirs(Other->mapTo(&Window, QPoint(0, 0)), Other->size());
      EXPECT_FALSE(Own.intersects(Theirs)) << View << ": " << Control->metaObject()->className() << " \""
                                           << Text.toStdString() << "\" overlaps "
                                           << Other->metaObject()->className() << " "
                                           << Other->objectName().toStdString();
    }
  }
}

// Appended to the screenshots' names (and the views' names in failures) while a test runs at a larger font.
std::string ViewSuffix;

void Look(QWidget& Window, const char* Name) {
  Window.show();
  QApplication::processEvents();
  const std::string View = Name + ViewSuffix;
  CheckLayout(Window, View);
  Screenshot(Window, View.c_str());
}

void LookAtEveryDialog() {
  TLoginValues Login;
  Login.Hosts = {"vidarc-main.example"};
  Login.UserName = "Admin";
  Login.Password = PasswordDigest("tulip");
  Login.PasswordPlaceholder = Login.Password.substr(0, 15);
  // A host reached over TLS whose certificate was trusted once: the longest the dialog gets.
  Login.TLSHosts = Login.Hosts;
  Login.TrustedFingerprint = [](const std::string&) {
    return std::string("3F:9A:01:C4:7E:22:B8:5D:90:6B:13:AF:E4:58:0C:71:D2:49:86:3B:F0:1E:A7:65:C9:2D:84:BE:"
                       "37:F2:0A:5C");
  };
  TfrmLogin LoginForm(nullptr);
  LoginForm.Load(Login);
  Look(LoginForm, "login");

  TUserRoles Roles;
  for (const char* Name : {"Administrators", "Editors", "Replication peers", "Night shift"}) {
    auto Role = std::make_unique<TUserRole>();
    Role->FID = Roles.Count() + 1;
    Role->FName = Name;
    Roles.Add(std::move(Role));
  }
  TUser User;
  User.FID = 4;
  User.FName = "Anna Bühler";
  User.FLogin = "abuehler";
  User.FDepartment = "News";
  User.FEmail = "anna@example.org";
  User.FAPIKey = NewAPIKey();
  User.FRoles = {Roles.ByID(2)};
  TfrmEditUser UserForm(nullptr, Roles);
  UserForm.Load(User, false);
  Look(UserForm, "user-user");
  UserForm.pcUser->setCurrentIndex(1);
  UserForm.lbAvailable->item(0)->setSelected(true);
  Look(UserForm, "user-roles");
  UserForm.pcUser->setCurrentIndex(2);
  Look(UserForm, "user-api");

  TUserRole Role;
  Role.FName = "Editors";
  Role.FDescription = "Trim and delete clips";
  Role.FTrimAccess = Role.FDeleteAccess = true;
  TfrmEditUserRole RoleForm(nullptr);
  RoleForm.Load(Role, false);
  Look(RoleForm, "role");

  TfrmProject ProjectForm(nullptr);
  ProjectForm.Load(TProject{}, true);
  Look(ProjectForm, "project");

  TProjects Projects;
  for (const char* Name : {"Sport", "Weather", "Evening news", "Archive"}) {
    auto Project = std::make_unique<TProject>();
    Project->FID = Projects.Count() + 10;
    Project->FName = Name;
    Projects.Add(std::move(Project));
  }
  TSyncServer Sync;
  Sync.FName = "Backup site";
  Sync.FHost = "backup.example";
  Sync.FPort = 9595;
  Sync.FLogin = "sync";
  Sync.FProjectSyncList = "10,12,";
  Sync.FTLS = true;
  Sync.FTLSFingerprint =
      "3F:9A:01:C4:7E:22:B8:5D:90:6B:13:AF:E4:58:0C:71:D2:49:86:3B:F0:1E:A7:65:C9:2D:84:BE:37:F2:0A:5C";
  TfrmSyncServer SyncForm(nullptr);
  SyncForm.Load(Sync, false, Projects);
  Look(SyncForm, "syncserver");

  auto* Progress = new TActionProgressDialog(nullptr, "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}");
  Progress->lblStatus->setText("Deleting...");
  Progress->pbClips->setRange(0, 120);
  Progress->pbClips->setValue(45);
  Progress->lblClips->setText("45 of 120");
  Look(*Progress, "groupdelete");
  Progress->SetActionDone(true);
  Progress->close();

  TEventTrack Track;
  Track.FName = "Abendshow Opener";
  Track.FDescription = "Straps and lower thirds for the evening show";
  TTrackAction& First = Track.AddAction(detTriggerEvent);
  First.SetName("Szène 1 start");
  First.FTimingOffset = 25;
  Track.AddAction(detQuillontalkEvent).SetName("Cue lower third");
  TfrmEventTrack Editor(nullptr);
  Editor.Load(&Track);
  Look(Editor, "eventtrack");

  TDirectorTriggerEvent Trigger;
  Trigger.FSceneName = "Opener";
  Trigger.FTessarinName = "Tessarin 1";
  Trigger.FAction = taPlayRange;
  TfrmDirectorTriggerProperties TriggerForm(nullptr);
  TriggerForm.Load(Trigger);
  Look(TriggerForm, "trigger");

  TDirectorQuillontalkEvent Message;
  Message.FBoard = 150;
  Message.FMessage = "TEMPLATEDATA [takeid]:[objectname]:[newvalue]";
  TfrmQuillonTalkEvent MessageForm(nullptr);
  MessageForm.Load(Message);
  Look(MessageForm, "quillontalk");
}

// A thumbnail cell on a high-density screen is drawn from the picture's own pixels at the screen's pixels,
// not drawn at the layout's pixels and then enlarged. The picture has exactly the cell's screen pixels and
// alternates black and white from pixel to pixel: drawn sharply, neighbouring screen pixels still differ by
// nearly full white; drawn at half the pixels and enlarged, the pattern averages out to a flat grey.
TEST(DialogLayoutTest, ThumbnailsAreDrawnAtTheScreensPixels) {
  QTreeView View;
  QStandardItemModel Model(1, ClipColumnCount);
  View.setModel(&Model);
  View.setItemDelegate(new TClipItemDelegate(&View));
  View.setRootIsDecorated(false);
  View.header()->resizeSection(ccThumbnail, 72);
  View.resize(1200, 200);
  View.show();
  QApplication::processEvents();
  const qreal Ratio = View.devicePixelRatioF();
  if (const char* Scale = std::getenv("QT_SCALE_FACTOR")) {
    ASSERT_EQ(Ratio, std::atof(Scale)) << "the screen's scale is not in force";
  }
  const QModelIndex Cell = Model.index(0, ccThumbnail);
  const QRect Inner = View.visualRect(Cell).adjusted(1, 1, -1, -1);
  ASSERT_FALSE(Inner.isEmpty());
  QImage Picture(qRound(Inner.width() * Ratio), qRound(Inner.height() * Ratio), QImage::Format_RGB32);
  for (int Y = 0; Y < Picture.height(); ++Y)
    for (int X = 0; X < Picture.width(); ++X)
      Picture.setPixel(X, Y, (X + Y) % 2 == 0 ? 0xFF000000 : 0xFFFFFFFF);
  Model.setData(Cell, true, TClipTreeModel::IsRootRole);
  Model.setData(Cell, Picture, TClipTreeModel::ThumbnailRole);
  QApplication::processEvents();

  const QImage Shown = View.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(Shown.width(), qRound(View.viewport()->width() * Ratio));
  // The picture's middle, clear of the edges a smooth transform may soften.
  const QRect Device(qRound((Inner.x() + 2) * Ratio), qRound((Inner.y() + 2) * Ratio),
                     qRound((Inner.width() - 4) * Ratio), qRound((Inner.height() - 4) * Ratio));
  int64_t Sum = 0, Count = 0;
  for (int Y = Device.top(); Y <= Device.bottom(); ++Y)
    for (int X = Device.left(); X < Device.right(); ++X) {
      Sum += std::abs(qGray(Shown.pixel(X, Y)) - qGray(Shown.pixel(X + 1, Y)));
      ++Count;
    }
  ASSERT_GT(Count, 0);
  EXPECT_GT(Sum / Count, 200) << "neighbouring screen pixels differ by " << Sum / Count
                              << " on average at a pixel ratio of " << Ratio;
}

TEST(DialogLayoutTest, EveryDialogShowsItsCaptionsWhole) { LookAtEveryDialog(); }

// The same at half as large a font again (a user's large-font setting): the dialogs grow with their captions.
TEST(DialogLayoutTest, EveryDialogShowsItsCaptionsWholeAtALargeFont) {
  const QFont Normal = QApplication::font();
  QFont Large = Normal;
  if (Large.pointSizeF() > 0)
    Large.setPointSizeF(Large.pointSizeF() * 1.5);
  else
    Large.setPixelSize(Large.pixelSize() * 3 / 2);
  QApplication::setFont(Large);
  ViewSuffix = "-large";
  LookAtEveryDialog();
  ViewSuffix.clear();
  QApplication::setFont(Normal);
}

}  // namespace
