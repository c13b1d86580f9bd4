// The pages of the main window: their controls and what the user does on them.
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "MainUnit.h"
#include "lmClipTreeModel.h"
#include "lmFlipBookHint.h"
#include "qnTools.h"
#include "qnXMLUnicode.h"

namespace {

// Short converters between std::string and QString. The manager's records and the client interface
// use std::string, while every Qt control takes and returns QString.
QString Q(const std::string& Text) { return QString::fromStdString(Text); }
std::string S(const QString& Text) { return Text.toStdString(); }

// One item-data role serves two purposes here. In the record lists it holds the record's address
// on column 0, and in the incoming list it holds the percentage that TProgressDelegate draws.
constexpr int RecordRole = TfrmMain::RecordRole;

// Seconds of an "hh:mm:ss" text; parts that are not numbers count 0.
int DurationSeconds(const QString& Text) {
  // Splits on ':' and reads at most the first three parts as hours, minutes and seconds. Anything
  // after a third part is ignored. For example, "01:30:15" gives 3600 + 1800 + 15 = 5415. A text
  // with only one part counts that part as hours.
  const QStringList Parts = Text.split(':');
  int Values[3] = {0, 0, 0};
  for (int I = 0; I < 3 && I < Parts.size(); ++I) {
    bool Ok = false;
    const int Value = Parts[I].trimmed().toInt(&Ok);
    Values[I] = Ok ? Value : 0;
  }
  return Values[0] * 3600 + Values[1] * 60 + Values[2];
}

// Reads the trimmed text of a date edit through TryParseDateTimeDMY. Value is filled only as far
// as that parser does, so callers use it only when the result is true.
bool DateOf(const QLineEdit* Edit, TDateTime& Value) {
  return TryParseDateTimeDMY(S(Edit->text().trimmed()), Value);
}

// An empty date edit is no criterion; text that is not a date is neither sent nor counted.
bool DateUnreadable(const QLineEdit* Edit) {
  // The result is true only for text that is non-blank and fails to parse. Both an empty edit and
  // a valid date give false.
  TDateTime Value;
  return !Edit->text().trimmed().isEmpty() && !DateOf(Edit, Value);
}

// Shown as the tooltip of a date edit that MarkUnreadableDate tints. SendPanelSearch and NewSearch
// both refuse to run while any such edit exists.
const QString UnreadableDateTip =
    QStringLiteral("Not a date: type dd-mm-yyyy (the search waits until it is fixed)");

// Draws a percentage bar in the incoming list's progress column: a lime bar over grey with its text.
class TProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Rows without a percentage in RecordRole are drawn by the default delegate. For example, an
  // incoming file of unknown size gets no progress bar.
  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    const QVariant Percent = Index.data(RecordRole);
    if (!Percent.isValid()) {
      QStyledItemDelegate::paint(Painter, Option, Index);
      return;
    }
    // The bar is inset 2 pixels left and right and 3 top and bottom, so neighbouring rows' bars do
    // not touch.
    const QRect Bar = Option.rect.adjusted(2, 3, -2, -3);
    Painter->fillRect(Bar, Qt::gray);
    QRect Done = Bar;
    // Only the filled width is clamped to 0..100. For a 200-pixel bar at 40%, the lime part is 200
    // * 40 / 100 = 80 pixels wide. A value of 130 fills the whole bar, although its text still
    // reads "130%".
    Done.setWidth(Bar.width() * std::clamp(Percent.toInt(), 0, 100) / 100);
    Painter->fillRect(Done, QColor(0, 255, 0));
    Painter->drawText(Bar, Qt::AlignCenter, QStringLiteral("%1%").arg(Percent.toInt()));
  }
};

}  // namespace

// --- Building

void TfrmMain::BuildPages() {
  // The splitter holds the page tree on the left and the page stack on the right. The stack's
  // first widget is a blank page, which serves for tree entries that have no sheet of their own.
  FSplitter = new QSplitter(this);
  FPageTree = new QTreeWidget(FSplitter);
  FPageTree->setHeaderHidden(true);
  FPageTree->setMinimumWidth(180);
  FPages = new QStackedWidget(FSplitter);
  FBlankPage = new QWidget(FPages);
  FPages->addWidget(FBlankPage);
  // Stretch factor 1 on the stack alone means that when the window is resized, only the pages
  // grow. The tree keeps its width.
  FSplitter->setStretchFactor(1, 1);
  FSplitter->setSizes({200, 1080});
  setCentralWidget(FSplitter);
  FStatusLabel = new QLabel(this);
  statusBar()->addWidget(FStatusLabel, 1);
  connect(FPageTree, &QTreeWidget::currentItemChanged, this, [this] { PageSelected(); });

  // FSheets maps each node type to its page widget, so that PageSelected can raise the page
  // belonging to the chosen tree entry.
  FSheets[ntServer] = BuildServerPage();
  FSheets[ntClips] = BuildClipsPage();
  // These trees are added to the page stack here, and BuildRecordPage then moves each one into a
  // record page. Their column captions must match the Rebuild methods, which put the row number
  // first and the record's texts in this order.
  RolesTree = BuildListPage({"#", "Name", "Trim", "Delete", "Sync", "Admin", "Description"});
  UsersTree = BuildListPage({"#", "Login", "Name", "Department", "Email", "Phone", "Description"});
  SyncServersTree =
      BuildListPage({"#", "Server Name", "Host", "Port", "Login", "Sync'd Projects", "Description"});
  ProjectsTree = BuildListPage({"#", "Name", "Number of Clips", "Sync'd To"});
  EventTracksTree = BuildListPage({"#", "Name", "Description", "Number of Actions", "Clips Assigned To"});
  FSheets[ntTransferStatus] = BuildTransferPage();

  // Each record tree gets its actions as its right-click menu. Any change of selection re-runs
  // UpdateActions, so the actions' enabled states, and through them the page buttons, follow the
  // selected rows.
  const auto AddMenu = [this](QTreeWidget* Tree, std::initializer_list<QAction*> Actions) {
    Tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    for (QAction* Action : Actions) Tree->addAction(Action);
    connect(Tree, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
  };
  AddMenu(RolesTree, {actionNewRole, actionEditRole, actionDeleteRole});
  AddMenu(UsersTree, {actionNewUser, actionEditUser, actionDeleteUser});
  AddMenu(SyncServersTree, {actionNewSyncServer, actionEditSyncServer, actionEnableSyncServer,
                            actionDisableSyncServer, actionDeleteSyncServer});
  AddMenu(ProjectsTree, {actionNewProject, actionEditProject, actionProjectDelete});
  AddMenu(EventTracksTree, {actionAddEvent, actionEditEvent, actionDeleteEvent});
  // Every record page has its buttons, Enter edits the selected record and Delete asks and deletes.
  FSheets[ntUserRoles] = BuildRecordPage(RolesTree, actionNewRole, actionEditRole, actionDeleteRole);
  FSheets[ntUsers] = BuildRecordPage(UsersTree, actionNewUser, actionEditUser, actionDeleteUser);
  FSheets[ntSyncServers] =
      BuildRecordPage(SyncServersTree, actionNewSyncServer, actionEditSyncServer, actionDeleteSyncServer);
  FSheets[ntProjects] =
      BuildRecordPage(ProjectsTree, actionNewProject, actionEditProject, actionProjectDelete);
  FSheets[ntEventTracks] =
      BuildRecordPage(EventTracksTree, actionAddEvent, actionEditEvent, actionDeleteEvent, "Add...");
  // Projects, sync servers and event tracks allow several selected rows, because their delete (and
  // the enable and disable of sync servers) act on every selected record. Roles and users keep the
  // default single selection.
  ProjectsTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  SyncServersTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  EventTracksTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  connect(UsersTree, &QTreeWidget::itemDoubleClicked, this, [this] { EditSelectedUser(); });
  // Unlike the other lists, a double click on a role goes through the Edit action's enabled state.
  // Keyboard and button then follow the same rule as the mouse.
  connect(RolesTree, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (actionEditRole->isEnabled()) EditRole();
  });
  connect(SyncServersTree, &QTreeWidget::itemDoubleClicked, this, [this] { EditSelectedSyncServer(); });
  connect(EventTracksTree, &QTreeWidget::itemDoubleClicked, this, [this] { EditSelectedEventTrack(); });
  // Runs once after all actions are attached, so buttons and menus start with the right enabled
  // states before any list is filled.
  UpdateActions();
}

// Builds a flat list tree: a narrow 40-pixel "#" column and 140 pixels for every other column. The
// tree goes into the page stack until a record page adopts it.
QTreeWidget* TfrmMain::BuildListPage(const QStringList& Headers) {
  auto* Tree = new QTreeWidget(FPages);
  Tree->setHeaderLabels(Headers);
  Tree->setRootIsDecorated(false);
  Tree->setAlternatingRowColors(true);
  Tree->header()->setSectionResizeMode(QHeaderView::Interactive);
  Tree->header()->resizeSection(0, 40);
  for (int Column = 1; Column < Headers.size(); ++Column) Tree->header()->resizeSection(Column, 140);
  FPages->addWidget(Tree);
  return Tree;
}

// NewCaption is used for the first button only. Edit and Delete always read "Edit..." and
// "Delete...".
QWidget* TfrmMain::BuildRecordPage(QTreeWidget* Tree, QAction* New, QAction* Edit, QAction* Delete,
                                   const char* NewCaption) {
  auto* Page = new QWidget(FPages);
  auto* Layout = new QVBoxLayout(Page);
  auto* Buttons = new QHBoxLayout;
  for (auto [Caption, Action] :
       {std::pair{NewCaption, New}, std::pair{"Edit...", Edit}, std::pair{"Delete...", Delete}}) {
    auto* Button = new QPushButton(Caption, Page);
    connect(Button, &QPushButton::clicked, Action, &QAction::trigger);
    // Each button follows its action's enabled state through enabledChanged, and takes the current
    // state once right away. A button never offers something that its action refuses.
    connect(Action, &QAction::enabledChanged, Button, &QPushButton::setEnabled);
    Button->setEnabled(Action->isEnabled());
    Buttons->addWidget(Button);
  }
  Buttons->addStretch();
  Layout->addLayout(Buttons);
  // Reparenting moves the tree from the stack into this page. The stack keeps the page, not the
  // tree, as the widget that PageSelected raises.
  Tree->setParent(Page);
  Layout->addWidget(Tree);
  // Taken over from the page stack, which hid it.
  Tree->show();
  // The shortcuts belong to the tree with Qt::WidgetShortcut, so they fire only while the tree has
  // focus. Enter typed into another control is not taken as "edit". A disabled action ignores the
  // key.
  const auto Key = [this, Tree](QKeySequence Keys, QAction* Action) {
    auto* Shortcut = new QShortcut(Keys, Tree);
    Shortcut->setContext(Qt::WidgetShortcut);
    connect(Shortcut, &QShortcut::activated, this, [Action] {
      if (Action->isEnabled()) Action->trigger();
    });
  };
  Key(QKeySequence(Qt::Key_Return), Edit);
  Key(QKeySequence(Qt::Key_Enter), Edit);
  // An action with a Delete shortcut of its own (on the tree) already answers the key; two would be
  // ambiguous.
  if (Delete->shortcut().isEmpty()) Key(QKeySequence(Qt::Key_Delete), Delete);
  FPages->addWidget(Page);
  return Page;
}

// The Group helper adds a titled group box with a form layout to the page, in call order. The page
// reads top to bottom as install info, settings, recall options, general info, HTTP, then the
// buttons.
QWidget* TfrmMain::BuildServerPage() {
  auto* Page = new QWidget(FPages);
  auto* Layout = new QVBoxLayout(Page);
  const auto Group = [&](const char* Title) {
    auto* Box = new QGroupBox(Title, Page);
    auto* Form = new QFormLayout(Box);
    Layout->addWidget(Box);
    return Form;
  };
  QFormLayout* Install = Group("Software Install");
  // The install labels are only displayed. FillServerPage sets them, and ServerSettingsOK never
  // reads them back.
  Install->addRow("Version:", Server.Version = new QLabel(Page));
  Install->addRow("Unique ID:", Server.UniqueID = new QLabel(Page));
  Install->addRow("Protocol Version:", Server.ProtocolVersion = new QLabel(Page));
  Install->addRow("Schema Version:", Server.SchemaVersion = new QLabel(Page));
  Server.UniqueID->setTextInteractionFlags(Qt::TextSelectableByMouse);

  QFormLayout* Settings = Group("Server Settings");
  Settings->addRow("Storage Folder:", Server.StorageFolder = new QLineEdit(Page));
  // The length limits on the storage folder, location and description edits cap what
  // ServerSettingsOK can send. The name edit has no such limit.
  Server.StorageFolder->setMaxLength(399);
  Settings->addRow("TCP Port:", Server.Port = new QSpinBox(Page));
  // The TCP port starts at 1 while the HTTP port box allows 0. The spin boxes themselves keep both
  // values inside 0..65535.
  Server.Port->setRange(1, 65535);
  Server.Port->setMaximumWidth(120);

  auto* Recall = new QGroupBox("Recall ID Options", Page);
  auto* RecallLayout = new QVBoxLayout(Recall);
  Server.Duplicates = new QCheckBox("Allow same Recall ID to be used in different projects", Recall);
  RecallLayout->addWidget(Server.Duplicates);
  auto* ModeRow = new QHBoxLayout;
  ModeRow->setSpacing(6);
  Server.DuplicateCaption = new QLabel("On duplicate recall ID:", Recall);
  Server.DuplicateMode = new QComboBox(Recall);
  // The item data (0, 1, 2) is the value exchanged with the server as DuplicateRecallMode.
  // FillServerPage finds the item by this data, and ServerSettingsOK sends currentData, so the
  // order of the items does not matter.
  Server.DuplicateMode->addItem("remove recall ID from existing clip", 0);
  Server.DuplicateMode->addItem("delete existing clip when it has no subclips", 1);
  Server.DuplicateMode->addItem("delete existing clip and subclips", 2);
  ModeRow->addWidget(Server.DuplicateCaption);
  ModeRow->addWidget(Server.DuplicateMode);
  ModeRow->addStretch();
  RecallLayout->addLayout(ModeRow);
  Layout->addWidget(Recall);

  QFormLayout* General = Group("General Server Information");
  General->addRow("Name:", Server.Name = new QLineEdit(Page));
  General->addRow("Location:", Server.Location = new QLineEdit(Page));
  Server.Location->setMaxLength(149);
  General->addRow("Description:", Server.Description = new QLineEdit(Page));
  Server.Description->setMaxLength(199);

  QFormLayout* Http = Group("HTTP Server");
  Http->addRow(Server.EnableHTTP = new QCheckBox("Enable HTTP Server", Page));
  Http->addRow("HTTP Port:", Server.HTTPPort = new QSpinBox(Page));
  Server.HTTPPort->setRange(0, 65535);
  Server.HTTPPort->setMaximumWidth(120);
  Http->addRow(Server.UseSSL =
                   new QCheckBox("Use HTTPS / SSL (requires a pre-installed SSL certificate)", Page));

  auto* Buttons = new QHBoxLayout;
  Buttons->addStretch();
  Buttons->addWidget(Server.OK = new QPushButton("OK", Page));
  Buttons->addWidget(Server.Cancel = new QPushButton("Cancel", Page));
  Layout->addLayout(Buttons);
  Layout->addStretch();

  // Any edit, port change, duplicate mode change or HTTP toggle re-checks whether OK and Cancel
  // may be enabled. The Duplicates and SSL boxes have their own handlers, which end in the same
  // check.
  for (QLineEdit* Edit : {Server.StorageFolder, Server.Name, Server.Location, Server.Description})
    connect(Edit, &QLineEdit::textChanged, this, [this] { ServerSettingChanged(); });
  for (QSpinBox* Box : {Server.Port, Server.HTTPPort})
    connect(Box, &QSpinBox::valueChanged, this, [this] { ServerSettingChanged(); });
  connect(Server.DuplicateMode, &QComboBox::currentIndexChanged, this, [this] { ServerSettingChanged(); });
  connect(Server.EnableHTTP, &QCheckBox::toggled, this, [this] { ServerSettingChanged(); });
  connect(Server.Duplicates, &QCheckBox::toggled, this, [this](bool Checked) { DuplicatesToggled(Checked); });
  connect(Server.UseSSL, &QCheckBox::toggled, this, [this](bool Checked) { SSLToggled(Checked); });
  connect(Server.OK, &QPushButton::clicked, this, [this] { ServerSettingsOK(); });
  connect(Server.Cancel, &QPushButton::clicked, this, [this] { ServerSettingsCancel(); });
  FPages->addWidget(Page);
  return Page;
}

// Builds the search panel as a grid of caption and control pairs, followed by the clip tree, whose
// model reads rows from the clip client. Every criteria change restarts the search timer. Enter in
// any text edit searches at once.
QWidget* TfrmMain::BuildClipsPage() {
  auto* Page = new QWidget(FPages);
  auto* Layout = new QVBoxLayout(Page);
  auto* Panel = new QGroupBox("Search", Page);
  auto* Grid = new QGridLayout(Panel);
  // Puts the caption in Column and the edit in Column + 1, so each grid column pair holds one
  // criterion.
  const auto Line = [&](const char* Caption, int Row, int Column) {
    auto* Edit = new QLineEdit(Panel);
    Grid->addWidget(new QLabel(Caption, Panel), Row, Column);
    Grid->addWidget(Edit, Row, Column + 1);
    return Edit;
  };
  Search.Name = Line("Name:", 0, 0);
  Search.RecallID = Line("Recall ID:", 1, 0);
  Search.Source = Line("Source:", 2, 0);
  Search.DurationMin = Line("Duration Min:", 0, 2);
  Search.DurationMax = Line("Duration Max:", 1, 2);
  for (QLineEdit* Edit : {Search.DurationMin, Search.DurationMax}) {
    // The mask allows only digits in each of the three two-digit parts. DurationSeconds then reads
    // the parts as hours, minutes and seconds.
    Edit->setInputMask("99:99:99;_");
    Edit->setToolTip("Duration in Hours:Minutes:Seconds");
  }
  Grid->addWidget(new QLabel("Project:", Panel), 2, 2);
  Search.Project = new QComboBox(Panel);
  // The project box is editable so a name can be typed. NoInsert keeps typed text out of the item
  // list, which only RefillProjectList fills. The typed text is sent as the project criterion
  // exactly as typed.
  Search.Project->setEditable(true);
  Search.Project->setInsertPolicy(QComboBox::NoInsert);
  Grid->addWidget(Search.Project, 2, 3);
  Search.AddedMin = Line("Added Min:", 0, 4);
  Search.AddedMax = Line("Added Max:", 1, 4);
  Search.NeverExpires = new QCheckBox("Never Expires", Panel);
  Grid->addWidget(Search.NeverExpires, 2, 5);
  Search.ExpiresMin = Line("Expires Min:", 0, 6);
  Search.ExpiresMax = Line("Expires Max:", 1, 6);
  for (QLineEdit* Edit : {Search.AddedMin, Search.AddedMax, Search.ExpiresMin, Search.ExpiresMax}) {
    Edit->setPlaceholderText("dd-mm-yyyy");
    // Tints the edit as soon as its text stops being a date, and clears the tint once it is empty
    // or readable again.
    connect(Edit, &QLineEdit::textChanged, this, [this, Edit] { MarkUnreadableDate(Edit); });
  }
  const auto Spin = [&](const char* Caption, int Row, int Column) {
    auto* Box = new QSpinBox(Panel);
    // Audio channel counts run from 0 to 64. A value of 0 means no bound: WriteCriteria sends only
    // values above 0.
    Box->setRange(0, 64);
    Grid->addWidget(new QLabel(Caption, Panel), Row, Column);
    Grid->addWidget(Box, Row, Column + 1);
    return Box;
  };
  Search.AudioChMin = Spin("Audio Ch Min:", 0, 8);
  Search.AudioChMax = Spin("Audio Ch Max:", 1, 8);
  Search.NoAudio = new QCheckBox("No Audio", Panel);
  Grid->addWidget(Search.NoAudio, 2, 9);
  Grid->addWidget(new QLabel("Event Tracks:", Panel), 3, 0);
  Search.EventTrack = new QComboBox(Panel);
  // The first event track entry has an empty GUID as its data, meaning any track.
  // RefillEventTrackList falls back to this entry.
  Search.EventTrack->addItem("", QString());
  Grid->addWidget(Search.EventTrack, 3, 1);
  Search.AllSubClips = new QCheckBox("Show all sub clips for matching clips", Panel);
  Grid->addWidget(Search.AllSubClips, 3, 2, 1, 4);
  Search.Reset = new QPushButton("Reset", Panel);
  Grid->addWidget(Search.Reset, 3, 9);
  Layout->addWidget(Panel);

  for (QLineEdit* Edit : {Search.Name, Search.RecallID, Search.Source, Search.DurationMin, Search.DurationMax,
                          Search.AddedMin, Search.AddedMax, Search.ExpiresMin, Search.ExpiresMax}) {
    connect(Edit, &QLineEdit::textChanged, this, [this] { SearchCriteriaChanged(); });
    // Enter stops the pending timer, so the typed change is not searched twice, and searches right
    // away. SendPanelSearch still refuses while a date cannot be read.
    connect(Edit, &QLineEdit::returnPressed, this, [this] {
      FSearchTimer.stop();
      SendPanelSearch();
    });
  }
  connect(Search.Project, &QComboBox::editTextChanged, this, [this] { SearchCriteriaChanged(); });
  connect(Search.EventTrack, &QComboBox::currentIndexChanged, this, [this] { SearchCriteriaChanged(); });
  for (QSpinBox* Box : {Search.AudioChMin, Search.AudioChMax})
    connect(Box, &QSpinBox::valueChanged, this, [this] { SearchCriteriaChanged(); });
  // Each box first enables or disables the controls it overrides. Never Expires disables the
  // expiry edits, and No Audio disables the channel bounds. Then the search timer restarts.
  for (QCheckBox* Box : {Search.NeverExpires, Search.NoAudio, Search.AllSubClips})
    connect(Box, &QCheckBox::toggled, this, [this] {
      UpdateSearchEnabledStates();
      SearchCriteriaChanged();
    });
  connect(Search.Reset, &QPushButton::clicked, this, [this] { ResetSearch(); });

  // The model asks the window for its page size, for whether the listed search had criteria
  // (FListedCriteria is the last search sent, not what the panel shows now), for the sub-clip
  // setting, and for track names. The lookup gives an empty name for a GUID that is not in
  // FEventTracks.
  FClipTree = new QTreeView(Page);
  FClipModel = new TClipTreeModel(*FClipClient, this);
  FClipModel->SetView(FClipTree);
  FClipModel->FPageRows = [this] { return PageRows(); };
  FClipModel->FHasSearchCriteria = [this] { return FListedCriteria.Any(); };
  FClipModel->FAllSubClips = [this] { return Search.AllSubClips->isChecked(); };
  FClipModel->FTrackName = [this](const std::string& GUID) {
    TEventTrack* Track = FEventTracks.TrackByGUID(GUID);
    return Track ? Track->FName : std::string();
  };
  FClipTree->setModel(FClipModel);
  // Rows may differ in height, and the viewport's mouse moves go through eventFilter for the
  // thumbnail hints.
  FClipTree->setItemDelegate(new TClipItemDelegate(FClipTree));
  FClipTree->setSelectionBehavior(QAbstractItemView::SelectRows);
  FClipTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FClipTree->setUniformRowHeights(false);
  FClipTree->setAllColumnsShowFocus(true);
  FClipTree->setMouseTracking(true);
  FClipTree->viewport()->installEventFilter(this);
  QHeaderView* Header = FClipTree->header();
  Header->setSectionsMovable(true);
  Header->setSectionsClickable(true);
  Header->setSortIndicatorShown(false);
  Header->setStretchLastSection(false);
  // Base widths in pixels, one per clip column in the order of the column numbers. The array
  // length is ClipColumnCount.
  static const int Widths[ClipColumnCount] = {60, 200, 90, 90,  90, 130, 72, 50,  70,  70, 120, 120, 140,
                                              90, 90,  70, 200, 80, 310, 72, 110, 160, 80, 80,  270};
  // The widths suit the usual font. A larger one (a user's setting) widens every column alike, as far as a
  // time code, the widest text of the narrow columns, needs; and no column is narrower than its caption.
  const QFontMetrics Cells(FClipTree->font());
  // The scale never goes below 1. For example, if a time code measures 96 pixels and the in-point
  // column's base width is 90, Scale = (96 + 14) / 90 ≈ 1.22, and a 200-pixel column becomes 244.
  const double Scale = std::max(
      1.0, (Cells.horizontalAdvance(QStringLiteral("00:00:00.00")) + 14) / double(Widths[ccInPoint]));
  const QFontMetrics Captions(Header->font());
  // The caption floor is the caption's text width plus twice the style's header margin plus 4. A
  // long caption can make a column wider than its scaled width.
  const int Margins = 2 * Header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, Header) + 4;
  for (int Column = 0; Column < ClipColumnCount; ++Column)
    Header->resizeSection(Column, std::max(static_cast<int>(std::lround(Widths[Column] * Scale)),
                                           Captions.horizontalAdvance(ClipColumnHeader(Column)) + Margins));
  connect(Header, &QHeaderView::sectionClicked, this, [this](int Column) { ClipHeaderClicked(Column); });
  connect(FClipTree->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this](int Value) { PrefetchBeyondView(Value); });
  connect(FClipTree, &QTreeView::expanded, this, [this](const QModelIndex& Index) { ClipExpanded(Index); });
  connect(FClipTree, &QTreeView::doubleClicked, this,
          [this](const QModelIndex& Index) { ClipDoubleClicked(Index); });
  // Asks for sub clips only for an existing root row that is not already expanded. A signal for a
  // row that has gone, or one that is already open, does nothing.
  connect(FClipModel, &TClipTreeModel::ExpandWanted, this, [this](int Row) {
    TClipNode* Node = FClipModel->RootNode(Row);
    if (Node != nullptr && !FClipModel->Expanded(Node))
      FClipClient->RequestSubClips(Row, Search.AllSubClips->isChecked());
  });
  connect(FClipTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& Current) {
            // The model's nodes are looked up on column 0, so the current cell's column is mapped
            // there first. Focus on any cell of a row then reports the same clip.
            FClipClient->OnClipFocusChanged(FClipModel->NodeOf(Current.siblingAtColumn(0)), *FClipModel);
          });
  FClipTree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(FClipTree, &QTreeView::customContextMenuRequested, this,
          [this](const QPoint& Pos) { ShowClipMenu(Pos); });
  // The delete action is added to the tree so its own shortcut, if any, works while the tree has
  // focus. The menu itself is the custom one from ShowClipMenu.
  FClipTree->addAction(actionDeleteClip);
  // F5 anywhere on the clips page starts a new search. The tree and cache are cleared first, as in
  // NewSearch.
  auto* Refresh = new QShortcut(QKeySequence(Qt::Key_F5), Page);
  connect(Refresh, &QShortcut::activated, this, [this] { NewSearch(); });
  Layout->addWidget(FClipTree, 1);
  FPages->addWidget(Page);
  return Page;
}

QWidget* TfrmMain::BuildTransferPage() {
  auto* Page = new QWidget(FPages);
  auto* Layout = new QVBoxLayout(Page);
  auto* Box = new QGroupBox("Outgoing Sync Engine", Page);
  auto* Form = new QFormLayout(Box);
  Form->addRow("Engine Status:", Outgoing.Status = new QLabel("Idle", Box));
  Form->addRow("Server:", Outgoing.Server = new QLabel("-", Box));
  Form->addRow("Current File:", Outgoing.CurrentFile = new QLabel("-", Box));
  Form->addRow("Speed:", Outgoing.Speed = new QLabel("-", Box));
  Form->addRow("Files Remaining:", Outgoing.FilesRemaining = new QLabel("-", Box));
  Form->addRow("File Size:", Outgoing.FileSize = new QLabel("-", Box));
  // The progress bar stays hidden until UpdateOutgoing reports a file with a known size.
  Form->addRow("", Outgoing.Progress = new QProgressBar(Box));
  Outgoing.Progress->setRange(0, 100);
  Outgoing.Progress->hide();
  Layout->addWidget(Box);
  auto* Incoming = new QGroupBox("Incoming", Page);
  auto* IncomingLayout = new QVBoxLayout(Incoming);
  IncomingTree = new QTreeWidget(Incoming);
  IncomingTree->setHeaderLabels({"Receiving File", "Size", "Progress", "Speed", "Server"});
  IncomingTree->setRootIsDecorated(false);
  // Column 2 of the incoming list, "Progress", draws the percentage that RebuildIncoming stores in
  // RecordRole.
  IncomingTree->setItemDelegateForColumn(2, new TProgressDelegate(IncomingTree));
  IncomingTree->header()->resizeSection(0, 320);
  IncomingLayout->addWidget(IncomingTree);
  Layout->addWidget(Incoming, 1);
  FPages->addWidget(Page);
  return Page;
}

// --- Clip search

void TfrmMain::SearchCriteriaChanged() { FSearchTimer.start(); }

// Sets both the pink background and the tooltip, or clears both, so the two always agree.
void TfrmMain::MarkUnreadableDate(QLineEdit* Edit) {
  const bool Unreadable = DateUnreadable(Edit);
  Edit->setStyleSheet(Unreadable ? QStringLiteral("QLineEdit { background-color: #ffc8c8; }") : QString());
  Edit->setToolTip(Unreadable ? UnreadableDateTip : QString());
}

// Expiry edits count only while Never Expires is unchecked. PanelCriteria reads them under the
// same condition.
bool TfrmMain::SearchDatesReadable() const {
  if (DateUnreadable(Search.AddedMin) || DateUnreadable(Search.AddedMax)) return false;
  if (Search.NeverExpires->isChecked()) return true;
  return !DateUnreadable(Search.ExpiresMin) && !DateUnreadable(Search.ExpiresMax);
}

// The disabled controls keep their values. PanelCriteria skips them because it tests the same
// checkboxes.
void TfrmMain::UpdateSearchEnabledStates() {
  Search.ExpiresMin->setEnabled(!Search.NeverExpires->isChecked());
  Search.ExpiresMax->setEnabled(!Search.NeverExpires->isChecked());
  Search.AudioChMin->setEnabled(!Search.NoAudio->isChecked());
  Search.AudioChMax->setEnabled(!Search.NoAudio->isChecked());
}

// Each cleared control may restart the timer through its own signal. The final start also covers a
// panel that was already empty, so Reset always leads to one new search once the timer fires.
void TfrmMain::ResetSearch() {
  for (QLineEdit* Edit : {Search.Name, Search.RecallID, Search.Source, Search.DurationMin, Search.DurationMax,
                          Search.AddedMin, Search.AddedMax, Search.ExpiresMin, Search.ExpiresMax})
    Edit->clear();
  // The edit text is cleared on both sides of setting the index to -1, so the box ends with no
  // chosen item and no text.
  Search.Project->setEditText("");
  Search.Project->setCurrentIndex(-1);
  Search.Project->setEditText("");
  Search.EventTrack->setCurrentIndex(0);
  Search.AudioChMin->setValue(0);
  Search.AudioChMax->setValue(0);
  Search.NeverExpires->setChecked(false);
  Search.NoAudio->setChecked(false);
  Search.AllSubClips->setChecked(false);
  UpdateSearchEnabledStates();
  // The timer is started rather than searching at once, so the many signals from the resets above
  // fold into one search.
  FSearchTimer.start();
}

// Signals are blocked while the list is rebuilt, so neither clearing it nor restoring the text
// restarts the search. The first item is blank, and the text the user had typed comes back even if
// no project of that name is left.
void TfrmMain::RefillProjectList() {
  const QString Text = Search.Project->currentText();
  const QSignalBlocker Block(Search.Project);
  Search.Project->clear();
  Search.Project->addItem("");
  for (const std::string& Name : FProjectNames) Search.Project->addItem(Q(Name));
  Search.Project->setEditText(Text);
}

// The chosen track is kept by its GUID, not by its position. If that track is gone, the box falls
// back to the empty "any track" entry without a search being started.
void TfrmMain::RefillEventTrackList() {
  const QString Chosen = Search.EventTrack->currentData().toString();
  const QSignalBlocker Block(Search.EventTrack);
  Search.EventTrack->clear();
  Search.EventTrack->addItem("", QString());
  for (int I = 0; I < FEventTracks.Count(); ++I)
    Search.EventTrack->addItem(Q(FEventTracks[I].FName), Q(FEventTracks[I].FGUID));
  const int Index = Search.EventTrack->findData(Chosen);
  Search.EventTrack->setCurrentIndex(Index < 0 ? 0 : Index);
}

// The page size is twice the number of rows that fit in the viewport, and never below 2. For
// example, a viewport as tall as 12 rows gives 24. Before the tree exists, the result is 2.
int TfrmMain::PageRows() const {
  const int Height = FClipTree ? FClipTree->viewport()->height() : 0;
  return std::max(2, Height / ClipRowHeight * 2);
}

// Text, durations and audio bounds count only when set, and dates only when readable. The event
// track and the sort order never make a search count as having criteria.
bool TfrmMain::TSearchCriteria::Any() const {
  if (!Name.empty() || !RecallID.empty() || !Source.empty() || !Project.empty()) return true;
  if (DurationMin > 0 || DurationMax > 0 || AudioChMin > 0 || AudioChMax > 0) return true;
  if (AddedMin || AddedMax || ExpiresMin || ExpiresMax) return true;
  return NeverExpires || NoAudio;
}

TfrmMain::TSearchCriteria TfrmMain::PanelCriteria() const {
  TSearchCriteria Criteria;
  // Texts count by their trimmed value but go as typed.
  const auto Text = [](const QLineEdit* Edit) {
    // A text that is only spaces counts as empty. Any other text is sent with its spaces, so " ab"
    // and "ab" are different searches.
    return Edit->text().trimmed().isEmpty() ? std::string() : S(Edit->text());
  };
  Criteria.Name = Text(Search.Name);
  Criteria.RecallID = Text(Search.RecallID);
  Criteria.Source = Text(Search.Source);
  Criteria.DurationMin = DurationSeconds(Search.DurationMin->text());
  Criteria.DurationMax = DurationSeconds(Search.DurationMax->text());
  const auto Date = [](const QLineEdit* Edit) {
    TDateTime Value;
    return DateOf(Edit, Value) ? std::optional<TDateTime>(Value) : std::nullopt;
  };
  Criteria.AddedMin = Date(Search.AddedMin);
  Criteria.AddedMax = Date(Search.AddedMax);
  Criteria.NeverExpires = Search.NeverExpires->isChecked();
  // With Never Expires or No Audio checked, the controls they override are not read, and those
  // fields keep their defaults. WriteCriteria writes a single flag element instead.
  if (!Criteria.NeverExpires) {
    Criteria.ExpiresMin = Date(Search.ExpiresMin);
    Criteria.ExpiresMax = Date(Search.ExpiresMax);
  }
  Criteria.NoAudio = Search.NoAudio->isChecked();
  if (!Criteria.NoAudio) {
    Criteria.AudioChMin = Search.AudioChMin->value();
    Criteria.AudioChMax = Search.AudioChMax->value();
  }
  // The project goes as typed in the editable box, even if it names no listed project. The event
  // track goes as the GUID data of the chosen entry, which is empty for the first entry.
  Criteria.Project = S(Search.Project->currentText());
  Criteria.EventTrackGUID = S(Search.EventTrack->currentData().toString());
  Criteria.SortField = FSortField;
  Criteria.SortDirAsc = FSortDirAsc;
  return Criteria;
}

// Reads the panel as it is now, which may differ from FListedCriteria, the criteria of the rows
// shown.
bool TfrmMain::HasSearchCriteria() const { return PanelCriteria().Any(); }

// Writes what the panel holds now, not the listed search.
void TfrmMain::WriteSearchCriteria(TXMLUnicode& Xml, int StartIndex) {
  WriteCriteria(Xml, StartIndex, PanelCriteria());
}

void TfrmMain::WriteCriteria(TXMLUnicode& Xml, int StartIndex, const TSearchCriteria& Criteria) {
  Xml.AddAttrib("startindex", StartIndex);
  // maxres is the current page size. A taller window asks for more rows per reply.
  Xml.AddAttrib("maxres", PageRows());
  const auto WriteText = [&Xml](const char* Name, const std::string& Text) {
    if (!Text.empty()) Xml.WriteElement(Name, Text);
  };
  WriteText("name", Criteria.Name);
  WriteText("rid", Criteria.RecallID);
  WriteText("source", Criteria.Source);
  if (Criteria.DurationMin > 0) Xml.WriteElement("durmin", Criteria.DurationMin);
  if (Criteria.DurationMax > 0) Xml.WriteElement("durmax", Criteria.DurationMax);
  if (Criteria.AddedMin) Xml.WriteDateTime("datmin", *Criteria.AddedMin);
  if (Criteria.AddedMax) Xml.WriteDateTime("datmax", *Criteria.AddedMax);
  // noexpire is written as an empty element and replaces both expiry bounds. The noaudio flag
  // below likewise replaces both channel bounds.
  if (Criteria.NeverExpires) {
    Xml.WriteElement("noexpire", std::string_view());
  } else {
    if (Criteria.ExpiresMin) Xml.WriteDateTime("expmin", *Criteria.ExpiresMin);
    if (Criteria.ExpiresMax) Xml.WriteDateTime("expmax", *Criteria.ExpiresMax);
  }
  if (Criteria.NoAudio) {
    Xml.WriteElement("noaudio", std::string_view());
  } else {
    if (Criteria.AudioChMin > 0) Xml.WriteElement("achmin", Criteria.AudioChMin);
    if (Criteria.AudioChMax > 0) Xml.WriteElement("achmax", Criteria.AudioChMax);
  }
  WriteText("project", Criteria.Project);
  WriteText("eventtrack", Criteria.EventTrackGUID);
  Xml.AddAttrib("sortfield", Criteria.SortField);
  Xml.AddAttrib("sortdirasc", Criteria.SortDirAsc);
}

bool TfrmMain::SendPanelSearch() {
  // A date being typed that is not one yet would be left out: the list keeps the last search until it is.
  if (!SearchDatesReadable()) return false;
  // FListedCriteria is updated before the request, so the model's "has criteria" callback
  // describes the search whose rows are arriving. The request starts from row 0.
  FListedCriteria = PanelCriteria();
  FClipClient->RequestClipSearch(0);
  return true;
}

// The timer is stopped first so a pending change does not send a second search. When disconnected
// or a date is unreadable, nothing happens and the current rows stay as they are. Otherwise the
// tree and cache are emptied before the search is sent.
void TfrmMain::NewSearch() {
  FSearchTimer.stop();
  if (!FConnected || !SearchDatesReadable()) return;
  FClipClient->ClearClipTreeAndCache(*FClipModel);
  SendPanelSearch();
}

void TfrmMain::RefreshSearch() {
  FUpdateSearchTimer.stop();
  // The rows shown are refreshed by the search that found them, even while the panel holds a search back.
  if (!FConnected) return;
  // Finds the root row at the top of the view, using the parent when a sub clip is at the top. The
  // refresh then starts at that row and the visible rows are fetched again. An empty view starts
  // at 0.
  const QModelIndex Top = FClipTree->indexAt(QPoint(0, 0));
  const QModelIndex Root = Top.parent().isValid() ? Top.parent() : Top;
  FClipClient->RequestClipSearch(Root.isValid() ? Root.row() : 0);
}

void TfrmMain::ClipHeaderClicked(int Column) { SortByColumn(Column); }

// Columns without a sort field are ignored. Clicking the sorted column again flips the direction,
// and a new column starts ascending. For example, clicking Name twice sorts descending, and then
// Duration sorts ascending.
void TfrmMain::SortByColumn(int Column) {
  const std::string Field = ClipColumnSortField(Column);
  if (Field.empty()) return;
  if (Column == FSortColumn)
    FSortDirAsc = !FSortDirAsc;
  else
    FSortDirAsc = true;
  FSortColumn = Column;
  FSortField = Field;
  QHeaderView* Header = FClipTree->header();
  Header->setSortIndicatorShown(true);
  Header->setSortIndicator(Column, FSortDirAsc ? Qt::AscendingOrder : Qt::DescendingOrder);
  // The horizontal scroll position is saved before NewSearch empties the tree and put back
  // afterwards, so the columns in view stay where they were.
  const int Keep = FClipTree->horizontalScrollBar()->value();
  NewSearch();
  FClipTree->horizontalScrollBar()->setValue(Keep);
}

void TfrmMain::ClipExpanded(const QModelIndex& Index) {
  // Only root rows load sub clips. A row that already has children opens normally.
  if (Index.parent().isValid()) return;
  TClipNode* Node = FClipModel->NodeOf(Index);
  if (Node == nullptr || FClipModel->ChildCount(Node) > 0) return;
  // A row opens once its first subclip is there; until then it asks for them.
  FClipTree->collapse(Index);
  FClipClient->Lock();
  TClipItem* Clip = FClipClient->GetClip(Index.row());
  const bool Wanted = Clip != nullptr && Clip->FSubClipCount > 0;
  // The clip is read and its requested flag cleared under the client lock. The request is sent
  // after unlocking, and only when the clip says it has sub clips; a clip without them stays
  // collapsed.
  if (Clip != nullptr) Clip->FSubClipsRequested = false;
  FClipClient->UnLock();
  if (Wanted) FClipClient->RequestSubClips(Index.row(), Search.AllSubClips->isChecked());
}

void TfrmMain::PrefetchBeyondView(int ScrollValue) {
  // The direction comes from comparing with the previous scroll value. An equal value counts as
  // downward.
  const bool Down = ScrollValue >= FLastScrollValue;
  FLastScrollValue = ScrollValue;
  const QModelIndex Top = FClipTree->indexAt(QPoint(1, 1));
  if (!Top.isValid()) return;
  const int First = Top.parent().isValid() ? Top.parent().row() : Top.row();
  // InView is the number of rows that fit, plus one. For example, with root row 40 at the top and
  // 10 rows fitting, scrolling down asks for row 40 + 11 = 51 and scrolling up for row 39.
  const int InView = FClipTree->viewport()->height() / ClipRowHeight + 1;
  const int Row = Down ? First + InView : First - 1;
  if (Row < 0 || Row >= FClipModel->RootCount()) return;
  TClipCache& Cache = FClipClient->Cache();
  // The request is for a page of rows starting at that row, and only if the row is neither cached
  // nor already asked for. Repeated scroll events then do not repeat the request.
  if (Cache.GetItem(Row) == nullptr && !Cache.WasRequested(Row)) Cache.AddRequest(Row, PageRows());
}

// Only root rows open a file. The file name is read under the client lock, and the file is handed
// to the desktop's default application only if it exists on this machine.
void TfrmMain::ClipDoubleClicked(const QModelIndex& Index) {
  if (Index.parent().isValid()) return;
  FClipClient->Lock();
  TClipItem* Clip = FClipClient->GetClip(Index.row());
  const std::string File = Clip ? Clip->CompleteFileName() : std::string();
  FClipClient->UnLock();
  if (!File.empty() && QFileInfo::exists(Q(File))) QDesktopServices::openUrl(QUrl::fromLocalFile(Q(File)));
}

// FMenuColumn remembers the column that was clicked, for the actions the menu runs. Hash
// regeneration is offered only in the hash column.
void TfrmMain::ShowClipMenu(const QPoint& Pos) {
  FMenuColumn = FClipTree->header()->logicalIndexAt(Pos.x());
  QMenu Menu(this);
  Menu.addAction(actionDeleteClip);
  if (FMenuColumn == ccHash) Menu.addAction(actionRegenerateHash);
  Menu.addAction(actionManualSync);
  UpdateActions();
  // This runs after UpdateActions, so it overrides whatever that method set for hash regeneration.
  // The menu then blocks until it closes.
  actionRegenerateHash->setEnabled(FMenuColumn == ccHash);
  Menu.exec(FClipTree->viewport()->mapToGlobal(Pos));
}

// --- Thumbnail hints

bool TfrmMain::eventFilter(QObject* Watched, QEvent* Event) {
  // Only the clip tree's viewport is watched. Moving over a root row's thumbnail or alpha cell
  // shows the hint, and anything else, or leaving the viewport, hides it. The event is always
  // passed on, so the tree still gets its mouse moves.
  if (FClipTree != nullptr && Watched == FClipTree->viewport()) {
    if (Event->type() == QEvent::MouseMove) {
      auto* Mouse = static_cast<QMouseEvent*>(Event);
      const QModelIndex Index = FClipTree->indexAt(Mouse->position().toPoint());
      if (Index.isValid() && !Index.parent().isValid() &&
          (Index.column() == ccThumbnail || Index.column() == ccAlpha))
        ShowThumbnailHint(Index, Mouse->globalPosition().toPoint());
      else
        HideHint();
    } else if (Event->type() == QEvent::Leave) {
      HideHint();
    }
  }
  return QMainWindow::eventFilter(Watched, Event);
}

// The image and GUID are copied under the client lock and used after unlocking. A row without a
// cached clip, or a clip without that image, hides the hint.
void TfrmMain::ShowThumbnailHint(const QModelIndex& Index, const QPoint& GlobalPos) {
  FClipClient->Lock();
  TClipItem* Clip = FClipClient->GetClip(Index.row());
  const QImage Image = Clip == nullptr                 ? QImage()
                       : Index.column() == ccThumbnail ? Clip->Thumbnail()
                                                       : Clip->AlphaThumbnail();
  const std::string GUID = Clip ? Clip->ClipGUIDStr() : std::string();
  FClipClient->UnLock();
  if (Image.isNull()) {
    HideHint();
    return;
  }
  // While the same clip's thumbnail hint is already showing, only its position follows the mouse,
  // 16 pixels down and right, so a running flip book is not restarted.
  const bool Same = FHint->isVisible() && GUID == FHintClipGUID && Index.column() == ccThumbnail;
  FHint->move(GlobalPos + QPoint(16, 16));
  if (Same) return;
  FHint->ShowImage(Image);
  FHint->show();
  // Only the thumbnail hint remembers its clip's GUID. The alpha hint keeps the GUID empty, so no
  // flip book animation is started for it.
  FHintClipGUID = Index.column() == ccThumbnail ? GUID : std::string();
  FFlipBookTimer.stop();
  // A new hint stops the old animation and restarts the delay before HintAnimStart asks for this
  // clip's flip book.
  if (!FHintClipGUID.empty()) FHintAnimStartTimer.start();
}

const QLabel* TfrmMain::Hint() const { return FHint; }

// Does nothing while the hint is hidden, so the many mouse moves away from the thumbnails cost
// nothing. Hiding also forgets the clip and stops both timers.
void TfrmMain::HideHint() {
  if (!FHint->isVisible()) return;
  FHint->hide();
  FHintClipGUID.clear();
  FHintAnimStartTimer.stop();
  FFlipBookTimer.stop();
}

// By the time the delay ends, the hint may be gone or may show an alpha image. In either case no
// flip book is asked for.
void TfrmMain::HintAnimStart() {
  if (FHint->isVisible() && !FHintClipGUID.empty()) FClipClient->RequestFlipBook(FHintClipGUID);
}

// Stops itself once the hint is hidden. Each tick shows the current frame and moves to the next,
// wrapping around: with 4 frames and an index of 5, frame 1 is shown and the index becomes 2. An
// empty book resets the index to 0.
void TfrmMain::FlipBookTick() {
  if (!FHint->isVisible()) {
    FFlipBookTimer.stop();
    return;
  }
  // The client replaces the flip book under its lock.
  FClipClient->Lock();
  const TFlipBook& Book = FClipClient->FlipBook();
  const QImage* Frame = Book.Count() > 0 ? Book.GetBitmap(FCurrentFlipBookIndex % Book.Count()) : nullptr;
  if (Frame != nullptr) FHint->ShowImage(*Frame);
  FCurrentFlipBookIndex = Book.Count() > 0 ? (FCurrentFlipBookIndex + 1) % Book.Count() : 0;
  FClipClient->UnLock();
}

// --- Server settings

void TfrmMain::FillServerPage() {
  // FFillingServerPage is set while the controls are filled, so their change signals neither
  // enable OK and Cancel nor ask the duplicate Recall ID question.
  const TVidarcServerInfo Info = FClipClient->ServerInfo();
  FFillingServerPage = true;
  Server.Version->setText(Q(Info.Version));
  const std::string GUID = Info.GUID.ToString();
  // The first character of the GUID text is dropped and at most 31 characters are kept. The empty
  // check keeps substr from starting past the end of an empty string.
  Server.UniqueID->setText(Q(GUID.substr(GUID.empty() ? 0 : 1, 31)));
  Server.ProtocolVersion->setText(QString::number(Info.ProtocolVersion));
  Server.SchemaVersion->setText(QString::number(Info.SchemaVersion));
  Server.StorageFolder->setText(Q(Info.StorageFolder));
  Server.Port->setValue(Info.ServerPort);
  Server.Duplicates->setChecked(Info.DuplicateRecallIDs);
  Server.DuplicateCaption->setText(Info.DuplicateRecallIDs ? "On duplicate recall ID (in same project):"
                                                           : "On duplicate recall ID:");
  // An unknown mode from the server shows as the first entry.
  const int Mode = Server.DuplicateMode->findData(Info.DuplicateRecallMode);
  Server.DuplicateMode->setCurrentIndex(Mode < 0 ? 0 : Mode);
  Server.Name->setText(Q(Info.Name));
  Server.Location->setText(Q(Info.Location));
  Server.Description->setText(Q(Info.Description));
  Server.EnableHTTP->setChecked(Info.EnableHTTP);
  // Both ports are stored, and the box shows the one for the current scheme. SSLToggled and
  // ServerSettingsOK use the stored value for the scheme that is not shown.
  Server.HTTPPortValue = Info.HTTPPort;
  Server.HTTPSPortValue = Info.HTTPSPort;
  Server.UseSSL->setChecked(Info.HTTPUseSSL);
  Server.HTTPPort->setValue(Info.HTTPUseSSL ? Info.HTTPSPort : Info.HTTPPort);
  // The server drops a settings update from a user without the administration right, so the page only shows
  // the settings to them: nothing can be changed, and nothing looks saved.
  const bool Editable = (FClipClient->LoggedInUserRoles() & mrAdmin) != 0;
  for (QLineEdit* Edit : {Server.StorageFolder, Server.Name, Server.Location, Server.Description})
    Edit->setReadOnly(!Editable);
  for (QSpinBox* Box : {Server.Port, Server.HTTPPort}) Box->setReadOnly(!Editable);
  for (QWidget* Control : std::initializer_list<QWidget*>{Server.Duplicates, Server.DuplicateMode,
                                                          Server.EnableHTTP, Server.UseSSL})
    Control->setEnabled(Editable);
  Server.OK->setVisible(Editable);
  Server.Cancel->setVisible(Editable);
  Server.OK->setEnabled(false);
  Server.Cancel->setEnabled(false);
  FFillingServerPage = false;
}

// Non-administrators never get OK and Cancel enabled. For others, both are enabled only while Name
// and Storage Folder are non-blank, so a change that blanks either disables them again.
void TfrmMain::ServerSettingChanged() {
  if (FFillingServerPage || (FClipClient->LoggedInUserRoles() & mrAdmin) == 0) return;
  const bool Valid =
      !Server.Name->text().trimmed().isEmpty() && !Server.StorageFolder->text().trimmed().isEmpty();
  Server.OK->setEnabled(Valid);
  Server.Cancel->setEnabled(Valid);
}

void TfrmMain::SSLToggled(bool Checked) {
  if (!FFillingServerPage) {
    // The box shows the port of the chosen scheme; the other one is kept.
    const QSignalBlocker Block(Server.HTTPPort);
    if (Checked) {
      // Example: with HTTP port 80 shown and 443 stored for HTTPS, checking the box stores 80 and
      // shows 443. Unchecking swaps them back. The blocker keeps the swap from counting as a port
      // edit, and the check follows explicitly.
      Server.HTTPPortValue = Server.HTTPPort->value();
      Server.HTTPPort->setValue(Server.HTTPSPortValue);
    } else {
      Server.HTTPSPortValue = Server.HTTPPort->value();
      Server.HTTPPort->setValue(Server.HTTPPortValue);
    }
  }
  ServerSettingChanged();
}

// The caption follows the box even while the page is being filled. The question below is asked
// only when the user turns duplicates off while the server currently allows them.
void TfrmMain::DuplicatesToggled(bool Checked) {
  Server.DuplicateCaption->setText(Checked ? "On duplicate recall ID (in same project):"
                                           : "On duplicate recall ID:");
  if (FFillingServerPage) return;
  if (!Checked && FClipClient->ServerInfo().DuplicateRecallIDs) {
    const QString Question =
        "Are you sure you want to disable duplicate Recall ID's?\n\n"
        "Any existing duplicate Recall IDs may be removed from the database upon ingesting new clips.";
    if (Ask(QMessageBox::Warning, Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
        QMessageBox::Yes) {
      // A No answer puts the check back with signals blocked, so this handler does not run again,
      // and restores the matching caption.
      const QSignalBlocker Block(Server.Duplicates);
      Server.Duplicates->setChecked(true);
      Server.DuplicateCaption->setText("On duplicate recall ID (in same project):");
    }
  }
  ServerSettingChanged();
}

// Refilling from the client's server info discards every edit, and also disables OK and Cancel
// again.
void TfrmMain::ServerSettingsCancel() {
  if (Ask(QMessageBox::Warning, "Cancel changes made to the configuration, are you sure?",
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes)
    FillServerPage();
}

// Starts from the client's current server info, so fields the page does not show are sent
// unchanged. The texts are trimmed before sending.
void TfrmMain::ServerSettingsOK() {
  if ((FClipClient->LoggedInUserRoles() & mrAdmin) == 0) return;
  TVidarcServerInfo Info = FClipClient->ServerInfo();
  Info.Name = S(Server.Name->text().trimmed());
  Info.Location = S(Server.Location->text().trimmed());
  Info.Description = S(Server.Description->text().trimmed());
  Info.DuplicateRecallMode = Server.DuplicateMode->currentData().toInt();
  Info.DuplicateRecallIDs = Server.Duplicates->isChecked();
  Info.EnableHTTP = Server.EnableHTTP->isChecked();
  Info.HTTPUseSSL = Server.UseSSL->isChecked();
  // The shown port goes to the chosen scheme and the stored one to the other. Example: SSL on, box
  // 8443, stored HTTP 80 gives HTTPSPort 8443 and HTTPPort 80.
  if (Info.HTTPUseSSL) {
    Info.HTTPSPort = Server.HTTPPort->value();
    Info.HTTPPort = Server.HTTPPortValue;
  } else {
    Info.HTTPPort = Server.HTTPPort->value();
    Info.HTTPSPort = Server.HTTPSPortValue;
  }
  const std::string Folder = S(Server.StorageFolder->text().trimmed());
  // The folder and port are compared with the old info before they are overwritten below, so the
  // restart warnings appear only for real changes. The folder compare ignores case, so a change of
  // case alone gives no warning.
  if (Q(Folder).compare(Q(Info.StorageFolder), Qt::CaseInsensitive) != 0) {
    Warn(
        "Please note that you will have to manually move all content in the current storage folder to this "
        "new "
        "location.");
    Warn("Please restart the Vidarc service to apply the new storage location.");
  }
  if (Server.Port->value() != Info.ServerPort)
    Warn("Please restart the Vidarc to apply the new server port.");
  Info.StorageFolder = Folder;
  Info.ServerPort = Server.Port->value();
  // The info is stored in the client and then sent. The page is refilled from it, which also
  // disables OK and Cancel.
  FClipClient->SetServerInfo(Info);
  FClipClient->UpdateServerInfo();
  FillServerPage();
}

// --- Record pages

namespace {

// Column 0 holds the 1-based row number, for example "3" for the third row. The record's address
// goes into RecordRole on column 0, where the selection helpers can find the record. The item does
// not own the record.
QTreeWidgetItem* AddRow(QTreeWidget* Tree, const void* Record, const QStringList& Texts) {
  QStringList All{QString::number(Tree->topLevelItemCount() + 1)};
  All.append(Texts);
  auto* Item = new QTreeWidgetItem(Tree, All);
  Item->setData(0, RecordRole, QVariant::fromValue(reinterpret_cast<quintptr>(Record)));
  return Item;
}

// A check mark for true and an empty cell for false.
QString Check(bool Value) { return Value ? QStringLiteral("\u2714") : QString(); }

}  // namespace

// Null entries are skipped and get no row, so row numbers count only the roles that are listed.
// FNode links each role back to its row.
void TfrmMain::RebuildRoles() {
  RolesTree->clear();
  for (const auto& ItemRole : FUserRoles)
    if (TUserRole* Role = ItemRole.get()) {
      QTreeWidgetItem* Item =
          AddRow(RolesTree, Role,
                 {Q(Role->FName), Check(Role->FTrimAccess), Check(Role->FDeleteAccess),
                  Check(Role->FSyncAccess), Check(Role->FAdminAccess), Q(Role->FDescription)});
      // Columns 2 to 5 are the check mark columns: Trim, Delete, Sync and Admin.
      for (int Column = 2; Column <= 5; ++Column) Item->setTextAlignment(Column, Qt::AlignCenter);
      Role->FNode = Item;
    }
  UpdateActions();
}

void TfrmMain::RebuildUsers() {
  UsersTree->clear();
  for (const auto& ItemUser : FUsers)
    if (TUser* User = ItemUser.get())
      User->FNode = AddRow(UsersTree, User,
                           {Q(User->FLogin), Q(User->FName), Q(User->FDepartment), Q(User->FEmail),
                            Q(User->FPhone), Q(User->FDescription)});
  UpdateActions();
}

// "-1" means no projects and an empty list means all projects. Otherwise each listed ID found in
// FProjects adds its name followed by ", "; pieces that are not numbers, or IDs with no project,
// are skipped. For example, "3,x,7" with only project 3 ("News") known gives "News, ".
std::string TfrmMain::ProjectsSyncdText(const TSyncServer& Server) const {
  if (Server.FProjectSyncList == "-1") return "<none>";
  if (Server.FProjectSyncList.empty()) return "<all projects>";
  std::string Text;
  for (const QString& Piece : Q(Server.FProjectSyncList).split(',', Qt::SkipEmptyParts)) {
    bool Ok = false;
    const int64_t ID = Piece.trimmed().toLongLong(&Ok);
    if (const TProject* Project = Ok ? FProjects.ByID(ID) : nullptr) Text += Project->FName + ", ";
  }
  return Text;
}

void TfrmMain::RebuildSyncServers() {
  SyncServersTree->clear();
  for (const auto& ItemServer : FSyncServers)
    if (TSyncServer* Server = ItemServer.get()) {
      QTreeWidgetItem* Item =
          AddRow(SyncServersTree, Server,
                 {Q(Server->FName), Q(Server->FHost), QString::number(Server->FPort), Q(Server->FLogin),
                  Q(ProjectsSyncdText(*Server)), Q(Server->FDescription)});
      // A disabled server is shown in italics in every column.
      if (!Server->FEnabled) {
        QFont Font = Item->font(0);
        Font.setItalic(true);
        for (int Column = 0; Column < Item->columnCount(); ++Column) Item->setFont(Column, Font);
      }
      Server->FNode = Item;
    }
  UpdateActions();
}

void TfrmMain::RebuildProjects() {
  ProjectsTree->clear();
  for (const auto& ItemProject : FProjects)
    if (TProject* Project = ItemProject.get())
      Project->FNode = AddRow(ProjectsTree, Project,
                              {Q(Project->FName), QString::number(Project->FNumClips), Q(Project->FSyncTo)});
  UpdateActions();
}

// The tracks are copied into FEventTracks first, and the rows point into that copy, not into
// Tracks. The same copy feeds the event track box and the track names that the clip tree shows, so
// the tree is repainted afterwards.
void TfrmMain::RebuildEventTracks(TEventTracks& Tracks) {
  FEventTracks.Assign(Tracks);
  EventTracksTree->clear();
  for (int I = 0; I < FEventTracks.Count(); ++I) {
    TEventTrack& Track = FEventTracks[I];
    Track.FNode = AddRow(EventTracksTree, &Track,
                         {Q(Track.FName), Q(Track.FDescription), QString::number(Track.ActionCount()),
                          QString::number(Track.FNumClips)});
  }
  RefillEventTrackList();
  if (FClipTree) FClipTree->viewport()->update();
  UpdateActions();
}

// Outside syncing, the file, speed, count and size read "-" and the bar is hidden. While idle, the
// server reads "-" too.
void TfrmMain::UpdateOutgoing(const TSyncStatus& Status) {
  Outgoing.Status->setText(Status.State == tssIdle         ? "Idle"
                           : Status.State == tssConnecting ? "Connecting"
                                                           : "Syncing");
  Outgoing.Server->setText(Status.State == tssIdle ? "-" : Q(Status.Name + " (" + Status.Host + ")"));
  if (Status.State != tssSyncing) {
    for (QLabel* Label : {Outgoing.CurrentFile, Outgoing.Speed, Outgoing.FilesRemaining, Outgoing.FileSize})
      Label->setText("-");
    Outgoing.Progress->hide();
    return;
  }
  Outgoing.FilesRemaining->setText(QString::number(Status.StillToSync));
  if (Status.FileSize > 0) {
    Outgoing.FileSize->setText(Q(ReadableSize(static_cast<double>(Status.FileSize))));
    // Sent * 100 / FileSize in integer arithmetic. For example, 512 of 2048 bytes gives 25.
    Outgoing.Progress->setValue(static_cast<int>(Status.Sent * 100 / Status.FileSize));
    Outgoing.Progress->show();
  } else {
    Outgoing.FileSize->setText("-");
    Outgoing.Progress->hide();
  }
  Outgoing.CurrentFile->setText(Q(Status.FileName));
  Outgoing.Speed->setText(Status.Speed > 0 ? Q(ReadableSize(Status.Speed) + "/s") : QString("-"));
}

// The size and progress columns are filled only for a known, non-zero size. Without them the
// delegate draws the progress cell as a plain empty cell.
void TfrmMain::RebuildIncoming(TIncomingFiles& Files) {
  IncomingTree->clear();
  for (const auto& ItemFile : Files)
    if (TIncomingFile* File = ItemFile.get()) {
      auto* Item = new QTreeWidgetItem(IncomingTree);
      Item->setText(0, Q(File->Name));
      if (File->Size > 0) {
        Item->setText(1, Q(ReadableSize(static_cast<double>(File->Size))));
        Item->setData(2, RecordRole, static_cast<int>(File->Received * 100 / File->Size));
      }
      Item->setText(3, Q(ReadableSize(File->Speed) + "/s"));
      Item->setText(4, Q(File->Source));
    }
}

// --- Record actions

template <typename T, typename TEdit, typename TPacket>
void TfrmMain::EditRecord(TNodeType Page, std::shared_ptr<T> Record, bool New, const char* Kind,
                          std::string T::*Name, TEdit Edit, TPacket Packet, std::function<void(bool)> Done) {
  // The closures capture the shared record, so it stays alive for as long as EditAndSave keeps
  // them. What gives text such as: the new user role "Editors".
  auto Save = std::make_shared<TEditSave>();
  Save->Page = Page;
  Save->Edit = [Record, Edit] { return Edit(*Record); };
  Save->Packet = [Record, Packet] { return Packet(*Record); };
  Save->What = [Record, New, Kind, Name] {
    return std::string(New ? "the new " : "the ") + Kind + " \"" + (*Record).*Name + "\"";
  };
  Save->NewRecord = New;
  Save->Done = std::move(Done);
  EditAndSave(std::move(Save));
}

// The new role starts empty. The roles are fetched again only after a save that succeeded.
void TfrmMain::NewRole() {
  EditRecord(
      ntUserRoles, std::make_shared<TUserRole>(), true, "user role", &TUserRole::FName,
      [this](TUserRole& Role) { return FOnEditUserRole(this, Role, true); },
      &TVidarcManagerClient::UserRolePacket,
      [this](bool Done) {
        if (Done) FClipClient->RequestUserRoles();
      });
}

// Nothing is selected, or the role has ID 1: nothing happens. The editor works on a copy, so the
// listed role is unchanged until the roles are fetched again.
void TfrmMain::EditRole() {
  TUserRole* Role = SelectedRecord<TUserRole>(RolesTree);
  if (Role == nullptr || Role->FID == 1) return;
  EditRecord(
      ntUserRoles, std::make_shared<TUserRole>(*Role), false, "user role", &TUserRole::FName,
      [this](TUserRole& Copy) { return FOnEditUserRole(this, Copy, false); },
      &TVidarcManagerClient::UserRolePacket,
      [this](bool Done) {
        if (Done) FClipClient->RequestUserRoles();
      });
}

// Only the ID is kept across the question. After the answer, the role itself is not touched again.
void TfrmMain::DeleteRole() {
  const TUserRole* Role = SelectedRecord<TUserRole>(RolesTree);
  if (Role == nullptr) return;
  // The list may be refilled while the question is open.
  const int64_t ID = Role->FID;
  if (Ask(QMessageBox::Warning, "Are you sure you want to delete this user role?",
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  // A role with ID 1 is never deleted.
  if (ID == 1) return;
  SendCommand(TVidarcManagerClient::DeleteUserRolePacket(ID), false, [this](bool Done) {
    if (Done) FClipClient->RequestUserRoles();
  });
}

void TfrmMain::NewUser() {
  EditRecord(
      ntUsers, std::make_shared<TUser>(), true, "user", &TUser::FLogin,
      [this](TUser& User) { return FOnEditUser(this, User, true, FUserRoles); },
      &TVidarcManagerClient::UserPacket,
      [this](bool Done) {
        if (Done) FClipClient->RequestUsers();
      });
}

// The user is copied field by field. The roles go across as IDs only, through SetRoleIDs.
void TfrmMain::EditSelectedUser() {
  TUser* User = SelectedRecord<TUser>(UsersTree);
  if (User == nullptr) return;
  auto Copy = std::make_shared<TUser>();
  Copy->FID = User->FID;
  Copy->FName = User->FName;
  Copy->FLogin = User->FLogin;
  Copy->FDepartment = User->FDepartment;
  Copy->FDescription = User->FDescription;
  Copy->FEmail = User->FEmail;
  Copy->FPhone = User->FPhone;
  Copy->FAPIKey = User->FAPIKey;
  // IDs, not the window's roles: a role-list reply while the editor is open frees those.
  Copy->SetRoleIDs(User->RoleIDs());
  EditRecord(
      ntUsers, std::move(Copy), false, "user", &TUser::FLogin,
      [this](TUser& Edited) { return FOnEditUser(this, Edited, false, FUserRoles); },
      &TVidarcManagerClient::UserPacket,
      [this](bool Done) {
        if (Done) FClipClient->RequestUsers();
      });
}

// The user with ID 1 is never deleted. The question is not asked for it.
void TfrmMain::DeleteUser() {
  const TUser* User = SelectedRecord<TUser>(UsersTree);
  if (User == nullptr || User->FID == 1) return;
  const int64_t ID = User->FID;
  if (Ask(QMessageBox::Warning, "Are you sure you want to delete this user?",
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  SendCommand(TVidarcManagerClient::DeleteUserPacket(ID), false, [this](bool Done) {
    if (Done) FClipClient->RequestUsers();
  });
}

// The Done flag is ignored: projects and sync servers are fetched again whether or not the save
// succeeded, because the project list shows which servers each project syncs to.
void TfrmMain::NewSyncServer() {
  EditRecord(
      ntSyncServers, std::make_shared<TSyncServer>(), true, "sync server", &TSyncServer::FName,
      [this](TSyncServer& Server) { return FOnEditSyncServer(this, Server, true, FProjects); },
      &TVidarcManagerClient::SyncServerPacket,
      [this](bool) {
        FClipClient->RequestProjects();
        FClipClient->RequestSyncServers();
      });
}

void TfrmMain::EditSelectedSyncServer() {
  TSyncServer* Server = SelectedRecord<TSyncServer>(SyncServersTree);
  if (Server == nullptr) return;
  EditRecord(
      ntSyncServers, std::make_shared<TSyncServer>(*Server), false, "sync server", &TSyncServer::FName,
      [this](TSyncServer& Copy) { return FOnEditSyncServer(this, Copy, false, FProjects); },
      &TVidarcManagerClient::SyncServerPacket,
      [this](bool) {
        FClipClient->RequestProjects();
        FClipClient->RequestSyncServers();
      });
}

// Servers already in the wanted state are skipped. Each of the others gets an enabled or disabled
// copy in its own packet, and the listed records stay as they are until the lists are fetched
// again.
void TfrmMain::SetSelectedSyncServersEnabled(bool Enabled) {
  std::vector<std::unique_ptr<TXMLPacket>> Packets;
  for (const TSyncServer* Server : SelectedRecords<TSyncServer>(SyncServersTree)) {
    if (Server->FEnabled == Enabled) continue;
    TSyncServer Copy = *Server;
    Copy.FEnabled = Enabled;
    Packets.push_back(TVidarcManagerClient::SyncServerPacket(Copy));
  }
  SendCommands(std::move(Packets), false, [this](bool) {
    FClipClient->RequestProjects();
    FClipClient->RequestSyncServers();
  });
}

void TfrmMain::DeleteSyncServer() {
  const TSyncServer* Server = SelectedRecord<TSyncServer>(SyncServersTree);
  if (Server == nullptr) return;
  const int64_t ID = Server->FID;
  if (Ask(QMessageBox::Warning, Q("Delete server \"" + Server->FName + "\", are you sure?"),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  SendCommand(TVidarcManagerClient::DeleteSyncServerPacket(ID), false, [this](bool Done) {
    if (!Done) return;
    FClipClient->RequestProjects();
    FClipClient->RequestSyncServers();
  });
}

// A new project starts with the name "Project".
void TfrmMain::NewProject() {
  auto Project = std::make_shared<TProject>();
  Project->FName = "Project";
  EditRecord(
      ntProjects, std::move(Project), true, "project", &TProject::FName,
      [this](TProject& Edited) { return FOnEditProject(this, Edited, true); },
      &TVidarcManagerClient::ProjectPacket,
      [this](bool Done) {
        if (Done) FClipClient->RequestProjects();
      });
}

void TfrmMain::EditSelectedProject() {
  const std::vector<TProject*> Selected = SelectedRecords<TProject>(ProjectsTree);
  // Editing takes exactly one selected project. With none selected, or several, nothing happens.
  if (Selected.size() != 1) return;
  // A failed save leaves the old name.
  EditRecord(
      ntProjects, std::make_shared<TProject>(*Selected.front()), false, "project", &TProject::FName,
      [this](TProject& Copy) { return FOnEditProject(this, Copy, false); },
      &TVidarcManagerClient::ProjectPacket,
      [this](bool Done) {
        if (Done) FClipClient->RequestProjects();
      });
}

void TfrmMain::DeleteProjects() {
  // Copies: the list may be refilled while a question is open.
  std::vector<TProject> Selected;
  for (const TProject* Project : SelectedRecords<TProject>(ProjectsTree)) Selected.push_back(*Project);
  if (Selected.empty()) return;
  const QString ClipsNote =
      "These clips will no longer be associated with any project.\n\nAre you sure you want to continue?";
  const auto Yes = [this](const QString& Text) {
    return Ask(QMessageBox::Warning, Text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  };
  // A single project is asked about by name. A second question follows only if the project has
  // clips.
  if (Selected.size() == 1) {
    const TProject& Project = Selected.front();
    if (!Yes(Q("Delete project \"" + Project.FName + "\", are you sure?"))) return;
    if (Project.FNumClips > 0 && !Yes("This project currently has clips assigned to it.\n" + ClipsNote))
      return;
    SendCommand(TVidarcManagerClient::DeleteProjectPacket(Project.FID), false, [this](bool Done) {
      if (Done) FClipClient->RequestProjects();
    });
    return;
  }
  if (!Yes("Delete selected projects, are you sure?")) return;
  // The group questions come in order: delete at all, the count above MaxGroupDeleteRows, then
  // assigned clips. Any No stops the delete.
  if (Selected.size() > static_cast<size_t>(MaxGroupDeleteRows) &&
      !Yes(QStringLiteral(
               "More than %1 items are selected. Only the first %1 will be deleted.\nDo you want to proceed?")
               .arg(MaxGroupDeleteRows)))
    return;
  // Every selected ID is collected into one delete packet for all the projects.
  const bool AnyClips =
      std::any_of(Selected.begin(), Selected.end(), [](const TProject& P) { return P.FNumClips > 0; });
  if (AnyClips && !Yes("One or more selected projects currently have clips assigned to them.\n" + ClipsNote))
    return;
  std::vector<int64_t> IDs;
  for (const TProject& Project : Selected) IDs.push_back(Project.FID);
  SendCommand(TVidarcManagerClient::DeleteProjectsPacket(IDs), false, [this](bool Done) {
    if (Done) FClipClient->RequestProjects();
  });
}

// The event tracks are fetched again whether or not the save succeeded.
void TfrmMain::AddEventTrack() {
  EditRecord(
      ntEventTracks, std::make_shared<TEventTrack>(), true, "event track", &TEventTrack::FName,
      [this](TEventTrack& Track) { return FOnEditEventTrack(this, Track, true); },
      &TVidarcManagerClient::EventTrackPacket, [this](bool) { FClipClient->RequestEventTracks(true); });
}

void TfrmMain::EditSelectedEventTrack() {
  TEventTrack* Track = SelectedRecord<TEventTrack>(EventTracksTree);
  if (Track == nullptr) return;
  auto Copy = std::make_shared<TEventTrack>();
  // The track is copied through Assign, so the editor changes only the copy.
  Copy->Assign(*Track);
  EditRecord(
      ntEventTracks, std::move(Copy), false, "event track", &TEventTrack::FName,
      [this](TEventTrack& Edited) { return FOnEditEventTrack(this, Edited, false); },
      &TVidarcManagerClient::EventTrackPacket, [this](bool) { FClipClient->RequestEventTracks(true); });
}

// One question covers every selected track. Then each track that is in use asks again: No skips
// just that track, and Cancel stops asking and sends only the tracks already accepted. For
// example, with three tracks and Cancel on the second, only the first is deleted.
void TfrmMain::DeleteEventTracks() {
  struct TSelectedTrack {
    std::string Name, GUID;
    int64_t NumClips;
  };
  // Copies: the list may be refilled while a question is open.
  std::vector<TSelectedTrack> Selected;
  for (const TEventTrack* Track : SelectedRecords<TEventTrack>(EventTracksTree))
    Selected.push_back({Track->FName, Track->FGUID, Track->FNumClips});
  if (Selected.empty()) return;
  const QString Question =
      Selected.size() == 1
          ? Q("Delete event track \"" + Selected.front().Name + "\", are you sure?")
          : QStringLiteral("Are you sure you want to delete %1 event tracks?").arg(Selected.size());
  if (Ask(QMessageBox::Warning, Question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes)
    return;
  std::vector<std::unique_ptr<TXMLPacket>> Packets;
  for (const TSelectedTrack& Track : Selected) {
    if (Track.NumClips > 0) {
      const QMessageBox::StandardButton Answer =
          Ask(QMessageBox::Warning,
              Q(Track.Name + " is currently in use by some clips.\n"
                             "These clips will no longer have this event track on them.\n\n"
                             "Are you really sure you want to delete this track?"),
              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No);
      if (Answer == QMessageBox::Cancel) break;
      if (Answer != QMessageBox::Yes) continue;
    }
    Packets.push_back(TVidarcManagerClient::DeleteEventTrackPacket(Track.GUID));
  }
  // All accepted deletes go in one SendCommands call, and the tracks are fetched again in every
  // case, even when no packet was collected.
  SendCommands(std::move(Packets), false, [this](bool) { FClipClient->RequestEventTracks(true); });
}
