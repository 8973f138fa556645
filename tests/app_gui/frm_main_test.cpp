// Whole scenarios on the real window, offscreen: settings and database folder
// in a temporary APPDATA, every modal interaction answered by the recording
// dialog service.
#include "app/gui/frm_main.h"

#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "gui_test_support.h"
#include "platform/os_error.h"
#include "platform/rtl/format.h"
#include "support/fault_file_ops.h"

namespace tesmira {
namespace {

using revurov::platform::Format;
using revurov::platform::ScopedFileOps;
using revurov::testing::TFaultFileOps;
using revurov::testing::TFileOp;
using test::TDialogsGuard;

QByteArray FrmMainReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

void WriteAll(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(data);
}

// Name -> bytes of every entry of a folder ("<other>" for what is no
// regular file, which is never opened).
std::map<std::string, std::string> FrmMainSnapshot(const QString& folder) {
  std::map<std::string, std::string> out;
  // The directory listing comes in no fixed order, but the map keeps its keys sorted by name, so
  // two snapshots of the same folder compare equal. Only the folder's direct entries are taken;
  // subfolders are not entered.
  for (const auto& e : std::filesystem::directory_iterator(folder.toStdString())) {
    const std::string name = e.path().filename().string();
    // A FIFO is never opened, because opening one for reading would block with no writer. A FIFO
    // records "<other>", so a FIFO left in place still compares equal, while one replaced by a
    // regular file does not.
    out[name] = e.is_regular_file() ? FrmMainReadAll(QString::fromStdString(e.path().string())).toStdString() : "<other>";
  }
  return out;
}

// Each test gets its own temporary folder with "appdata", "db" and "cwd" below it. APPDATA points
// at "appdata", so the window finds its settings at Tesmira/Tesmira.ini there. Every modal call
// lands in dialogs_ and can be checked afterwards.
class WindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    appdata_ = tmp_.filePath("appdata");
    db_ = tmp_.filePath("db");
    // The settings file lives under <APPDATA>/Tesmira, so that folder must exist before
    // WriteSettings writes into it.
    QDir().mkpath(appdata_ + "/Tesmira");
    QDir().mkpath(db_);
    // Both the value and whether the variable was set at all are kept. TearDown can then restore
    // an unset variable as unset, not as empty.
    old_appdata_ = qgetenv("APPDATA");
    had_appdata_ = qEnvironmentVariableIsSet("APPDATA");
    qputenv("APPDATA", appdata_.toUtf8());
    // By default the settings point at db_. Tests that need other settings overwrite the ini
    // before calling Start.
    WriteSettings(db_);
    // Each window is started from its own folder so that a stray write into
    // the current folder would be seen.
    old_cwd_ = QDir::currentPath();
    QDir().mkpath(tmp_.filePath("cwd"));
    QDir::setCurrent(tmp_.filePath("cwd"));
  }
  void TearDown() override {
    // The window is destroyed while the test's cwd and APPDATA still apply. Whatever it does as it
    // goes therefore still lands in the temporary folders.
    window_.reset();
    QDir::setCurrent(old_cwd_);
    if (had_appdata_) {
      qputenv("APPDATA", old_appdata_);
    } else {
      qunsetenv("APPDATA");
    }
  }
  // DBConnect=0 together with DBServer=srv1 makes the server button checked and shows srv1. The
  // folder is written with no trailing slash, and the window adds one (see DBPfadValue in the
  // start-up test).
  void WriteSettings(const QString& folder) {
    WriteAll(appdata_ + "/Tesmira/Tesmira.ini",
             ("[Configuration]\r\nDatenbankPfad=" + folder + "\r\nServer_Protocol=1\r\nDBConnect=0\r\n"
              "DBServer=srv1\r\nDBSAlias=Suite\r\nUserlogin=hans\r\nUserpasswort=pw\r\n")
                 .toUtf8());
  }
  // No server runs for these scenarios: the connection box at creation and
  // the table lists' error at the first show are looked past (the
  // connection scenarios check them).
  TDataSec& Start() {
    // Building the window reads the settings. With no server running, it reports one connection
    // message: kNoConnection followed by the server name. removeOne drops only the first exact
    // match, so any other message stays for the test to see.
    window_ = std::make_unique<TDataSec>();
    dialogs_.messages.removeOne(QString::fromStdU16String(kNoConnection) + window_->DBServerName->currentText());
    // The password check and the table list errors happen at the first show. processEvents lets
    // those events run before the test goes on.
    window_->show();
    QCoreApplication::processEvents();
    // Only the first error containing "must be started" is moved aside into notStarted_. The loop
    // breaks at once, so every other error stays in dialogs_.errors.
    for (qsizetype i = 0; i < dialogs_.errors.size(); ++i) {
      if (dialogs_.errors[i].contains(QStringLiteral("must be started"))) {
        notStarted_ = dialogs_.errors.takeAt(i);
        break;
      }
    }
    return *window_;
  }
  void Close() {
    window_->close();
    QCoreApplication::processEvents();
  }
  // The path's first segment is not compared: the walk starts from the first top-level item. Each
  // later segment picks a child by its text, and the last match wins because the inner loop does
  // not stop early. Example: "Administration/DB-Gruppen/VERKAUF" goes root -> "DB-Gruppen" ->
  // "VERKAUF". The result is null as soon as a segment is missing.
  QTreeWidgetItem* Node(const QString& path) {
    QTreeWidgetItem* node = window_->tvMainTree->topLevelItem(0);
    const QStringList parts = path.split('/');
    for (int p = 1; p < parts.size() && node; ++p) {
      QTreeWidgetItem* next = nullptr;
      for (int i = 0; i < node->childCount(); ++i) {
        if (node->child(i)->text(0) == parts[p]) next = node->child(i);
      }
      node = next;
    }
    return node;
  }
  // A real click at the item's centre runs the tree's click and selection handlers as a user's
  // click would. scrollToItem comes first so the item's rectangle lies inside the viewport;
  // otherwise the click could land elsewhere.
  void ClickNode(const QString& path) {
    QTreeWidgetItem* node = Node(path);
    ASSERT_NE(node, nullptr) << path.toStdString();
    QTreeWidget* tree = window_->tvMainTree;
    tree->scrollToItem(node);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(node).center());
  }
  // Gives the direct children's texts in tree order. A missing node and a leaf both give an empty
  // list.
  QStringList Children(const QString& path) {
    QStringList out;
    QTreeWidgetItem* node = Node(path);
    for (int i = 0; node && i < node->childCount(); ++i) out << node->child(i)->text(0);
    return out;
  }
  // Selection is set directly, so no mouse event reaches the list and its click handler does not
  // run. A caller that needs the create button enabled enables it itself.
  void SelectRows(TListBox* list, const QStringList& texts) {
    list->clearSelection();
    for (int i = 0; i < list->count(); ++i) {
      if (texts.contains(list->item(i)->text())) list->item(i)->setSelected(true);
    }
  }
  // Ctrl-clicks toggle rows as a user would, so the list's click handler runs.
  void CtrlClickRows(TListBox* list, const QStringList& texts) {
    // The old selection is cleared first, so only the named rows end up selected. Each matching
    // row gets exactly one ctrl-click, which toggles it on.
    list->clearSelection();
    for (int i = 0; i < list->count(); ++i) {
      if (!texts.contains(list->item(i)->text())) continue;
      QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                        list->visualItemRect(list->item(i)).center());
    }
  }
  // keyClicks sends one key event per character, so handlers that react to typing run. For
  // example, "verkauf" typed into DBGruppe reads back as "VERKAUF".
  void Type(QLineEdit* edit, const QString& text) {
    edit->clear();
    QTest::keyClicks(edit, text);
  }
  // Builds a path in the database folder, e.g. Db("TesmiraSec.dat") gives
  // "<tmp>/db/TesmiraSec.dat".
  QString Db(const char* name) { return db_ + "/" + name; }
  // Stores an administrator through the Admin page of a first window.
  void SaveAdmin(const QString& password) {
    // A whole window lifetime is run: the save writes the administrator into the data file. The
    // window is then destroyed, so the next Start reads the entry fresh and asks for the password.
    TDataSec& w = Start();
    w.Admin->setText("ADMIN");
    w.PW1->setText(password);
    QTest::mouseClick(w.SaveBtn, Qt::LeftButton);
    Close();
    window_.reset();
  }

  test::TAppRef app_;
  // guard_ is declared before dialogs_, and members are built in declaration order, so the
  // reference binds to dialogs that already exist.
  TDialogsGuard guard_;
  test::TRecordingDialogs& dialogs_ = *guard_.dialogs;
  QTemporaryDir tmp_;
  QString appdata_, db_, old_cwd_;
  QByteArray old_appdata_;
  bool had_appdata_ = false;
  // window_ is declared after tmp_, so it is destroyed before the temporary folder is removed,
  // even if TearDown is skipped.
  std::unique_ptr<TDataSec> window_;
  QString notStarted_;
};

TEST_F(WindowTest, LayoutAndSettingsAtStartUp) {
  TDataSec& w = Start();
  EXPECT_EQ(w.windowTitle(), "Tesmira 18 Zuzaduvevuzezar");
  EXPECT_EQ(w.size(), QSize(879, 562));
  EXPECT_EQ(w.nbSecurity->count(), 5);
  EXPECT_EQ(w.ActivePageIndex(), TDataSec::kPageAdmin);
  EXPECT_EQ(w.StatusTimer->interval(), 2000);
  EXPECT_FALSE(w.StatusTimer->isActive());
  EXPECT_EQ(w.DatenbankPfad->text(), db_);
  EXPECT_EQ(w.ServerProtokol->ItemIndex(), 1);
  EXPECT_TRUE(w.DBServer->isChecked());
  EXPECT_EQ(w.DBServerName->currentText(), "srv1");
  EXPECT_EQ(w.DBAlias->currentText(), "Suite");
  EXPECT_EQ(w.Userlogin->text(), "hans");
  EXPECT_EQ(w.Userpass->text(), "pw");
  EXPECT_TRUE(w.DBServerName->isEnabled());
  // DBPfadValue is the settings folder with a "/" appended.
  EXPECT_EQ(w.DBPfadValue(), (db_ + "/").toStdU16String());
  EXPECT_EQ(dialogs_.password_asked, 0);  // no data file, no password
  EXPECT_TRUE(dialogs_.errors.isEmpty());
  EXPECT_EQ(Children("Administration"), (QStringList{"Benutzer", "DB-Gruppen"}));
}

// "abc" is no number, so Server_Protocol falls back to index 0. DBConnect=1 leaves both radio
// buttons unchecked while the server name box stays enabled.
TEST_F(WindowTest, DBConnectOneClearsBothRadioButtons) {
  WriteAll(appdata_ + "/Tesmira/Tesmira.ini",
           ("[Configuration]\r\nDatenbankPfad=" + db_ + "\r\nServer_Protocol=abc\r\nDBConnect=1\r\nDBServer=127.0.0.1\r\n").toUtf8());
  TDataSec& w = Start();
  EXPECT_FALSE(w.DBServer->isChecked());
  EXPECT_FALSE(w.DBLocal->isChecked());
  EXPECT_TRUE(w.DBServerName->isEnabled());
  EXPECT_EQ(w.ServerProtokol->ItemIndex(), 0);
}

// Saving sets the status text and starts the 2000 ms timer. The test calls the timer slot directly
// instead of waiting, which clears the text and stops the timer.
TEST_F(WindowTest, StatusTextIsClearedByTheTimer) {
  TDataSec& w = Start();
  QTest::mouseClick(w.SaveBtn, Qt::LeftButton);
  EXPECT_EQ(w.StatusText(), "       Änderungen wurden gespeichert...");
  EXPECT_TRUE(w.StatusTimer->isActive());
  w.StatusTimerTimer();
  EXPECT_EQ(w.StatusText(), "");
  EXPECT_FALSE(w.StatusTimer->isActive());
}

// Return in the second field compares it with the first. A mismatch adds one error. A match adds
// none and keeps the window open.
TEST_F(WindowTest, PasswordConfirmationOnEnter) {
  TDataSec& w = Start();
  w.PW1->setText("abc");
  w.PW2->setText("abd");
  QTest::keyClick(w.PW2, Qt::Key_Return);
  ASSERT_EQ(dialogs_.errors.size(), 1);
  EXPECT_EQ(dialogs_.errors[0], "Kennwort wurde nicht korrekt bestätigt");
  w.PW2->setText("abc");
  QTest::keyClick(w.PW2, Qt::Key_Return);
  EXPECT_EQ(dialogs_.errors.size(), 1);
  EXPECT_TRUE(w.isVisible());
}

TEST_F(WindowTest, MissingDatabaseFolderRefusesEditingAndWritesNothing) {
  // The settings point at a folder that does not exist.
  WriteSettings(tmp_.filePath("no-such-folder"));
  TDataSec& w = Start();
  // Byte for byte, the folder not inserted.
  const QString message = "Datenbankpfad nicht gefunden.\n\rBitte definieren Sie den Pfad und starten das Programm neu.";
  // The start reports the missing folder once, leaves DBPfadValue empty and asks no password.
  ASSERT_EQ(dialogs_.errors.size(), 1);
  EXPECT_EQ(dialogs_.errors[0], message);
  EXPECT_TRUE(w.DBPfadValue().empty());
  EXPECT_EQ(dialogs_.password_asked, 0);

  // There are three refused edits: saving the admin, creating a group and creating a user. With
  // the error at start this makes four identical errors, and no node is added.
  w.Admin->setText("ADMIN");
  QTest::mouseClick(w.SaveBtn, Qt::LeftButton);
  ClickNode("Administration/DB-Gruppen");
  w.DBGruppe->setText("G1");
  w.lxGroupTables->AddItem("ARTIKEL");
  SelectRows(w.lxGroupTables, {"ARTIKEL"});
  w.GruppeAnlegenBtn->setEnabled(true);
  QTest::mouseClick(w.GruppeAnlegenBtn, Qt::LeftButton);
  ClickNode("Administration/Benutzer");
  Type(w.edTMUser, "max");
  w.lxGroupDstList->AddItem("G1");
  QTest::mouseClick(w.UserBtn, Qt::LeftButton);
  EXPECT_EQ(dialogs_.errors.size(), 4);
  for (const QString& e : dialogs_.errors) EXPECT_EQ(e, message);
  EXPECT_TRUE(Children("Administration/DB-Gruppen").isEmpty());
  EXPECT_TRUE(Children("Administration/Benutzer").isEmpty());
  Close();
  // Closing writes nothing, neither into the current folder nor into the database folder.
  EXPECT_TRUE(QDir::current().entryList(QDir::Files).isEmpty());
  EXPECT_TRUE(QDir(db_).entryList(QDir::Files).isEmpty());
}

TEST_F(WindowTest, WrongPasswordClosesTheWindowAtFirstShow) {
  {
    // A first window stores ADMIN with "geheim"; each case below then starts a fresh window that
    // reads it.
    TDataSec& w = Start();
    w.Admin->setText("ADMIN");
    w.PW1->setText("geheim");
    QTest::mouseClick(w.SaveBtn, Qt::LeftButton);
    Close();
  }
  struct Case {
    const char* typed;
    bool ok;
    bool closes;
  } cases[] = {{"falsch", true, true}, {"GEHEIM", true, true}, {"geheim", false, true}, {"geheim", true, false}};
  for (const Case& c : cases) {
    dialogs_.password = c.typed;
    dialogs_.password_ok = c.ok;
    dialogs_.messages.clear();
    // Each Start replaces window_, which destroys the previous case's window.
    TDataSec& w = Start();
    QCoreApplication::processEvents();
    // The administrator and password fields are filled from the file even in the cases where the
    // window then closes.
    EXPECT_EQ(w.Admin->text(), "ADMIN");
    EXPECT_EQ(w.PW1->text(), "geheim");
    EXPECT_EQ(w.CloseAppValue(), c.closes) << c.typed;
    EXPECT_EQ(w.isVisible(), !c.closes) << c.typed;
    if (c.closes) {
      ASSERT_EQ(dialogs_.messages.size(), 1);
      EXPECT_EQ(dialogs_.messages[0], "Falsches Passwort, Programm wird beendet!");
    } else {
      EXPECT_TRUE(dialogs_.messages.isEmpty());
      Close();
    }
  }
}

TEST_F(WindowTest, UsersGroupsAndRightsScenario) {
  {
    TDataSec& w = Start();
    w.Admin->setText("ADMIN");
    w.PW1->setText("geheim");
    QTest::mouseClick(w.SaveBtn, Qt::LeftButton);
    Close();
  }
  dialogs_.password = "geheim";
  TDataSec& w = Start();
  ASSERT_FALSE(w.CloseAppValue());
  ASSERT_TRUE(w.isVisible());

  // The server's table list (filled by the connection when there is one).
  for (const char* t : {"artikel", "kunde", "lager", "preise"}) {
    w.lxGroupTables->AddItem(t);
    w.lxAccessTables->AddItem(t);
  }

  // A group with three tables, two rights denied.
  ClickNode("Administration/DB-Gruppen");
  EXPECT_EQ(w.ActivePageIndex(), TDataSec::kPageGroup);
  Type(w.DBGruppe, "verkauf");
  EXPECT_EQ(w.DBGruppe->text(), "VERKAUF");
  // Selecting tables by click is what enables the create button; the assertion below checks it.
  CtrlClickRows(w.lxGroupTables, {"artikel", "kunde", "lager"});
  ASSERT_TRUE(w.GruppeAnlegenBtn->isEnabled());
  // The two cleared boxes become zeros in each table's rights. Traced through the saved file:
  // ARTIKEL=1111101111111110 has positions 6 and 16 cleared.
  w.cbCADEraseGrp->setChecked(false);
  w.cbPrintReportGrp->setChecked(false);
  QTest::mouseClick(w.GruppeAnlegenBtn, Qt::LeftButton);
  EXPECT_EQ(w.StatusText(), "       Gruppe wurde angelegt...");
  // The tables appear in reverse of their list order: LAGER, KUNDE, ARTIKEL.
  EXPECT_EQ(Children("Administration/DB-Gruppen/VERKAUF"), (QStringList{"LAGER", "KUNDE", "ARTIKEL"}));
  // After a group is created, the button is disabled and the selection cleared, so the next group
  // needs a new selection.
  EXPECT_FALSE(w.GruppeAnlegenBtn->isEnabled());
  EXPECT_EQ(w.lxGroupTables->selectedItems().size(), 0);

  // A second group with one table; the same name again is refused.
  Type(w.DBGruppe, "lager");
  CtrlClickRows(w.lxGroupTables, {"lager"});
  QTest::mouseClick(w.GruppeAnlegenBtn, Qt::LeftButton);
  Type(w.DBGruppe, "lager");
  CtrlClickRows(w.lxGroupTables, {"kunde"});
  // The second LAGER is refused with exactly one error, and the tree still holds two groups.
  QTest::mouseClick(w.GruppeAnlegenBtn, Qt::LeftButton);
  ASSERT_EQ(dialogs_.errors.size(), 1);
  EXPECT_EQ(dialogs_.errors[0], "Gruppe bereits vorhanden");
  dialogs_.errors.clear();
  EXPECT_EQ(Children("Administration/DB-Gruppen"), (QStringList{"VERKAUF", "LAGER"}));

  // A user with both groups.
  ClickNode("Administration/Benutzer");
  EXPECT_EQ(w.ActivePageIndex(), TDataSec::kPageUser);
  // The source list is filled from the group nodes in tree order.
  EXPECT_EQ(w.lxGroupSrcList->Texts(), (QStringList{"VERKAUF", "LAGER"}));
  // Saving a user with no group assigned is refused with its own message.
  QTest::mouseClick(w.UserBtn, Qt::LeftButton);
  ASSERT_EQ(dialogs_.errors.size(), 1);
  EXPECT_EQ(dialogs_.errors[0], "Dem Benutzer wurde keine Gruppe zugeordnet.");
  dialogs_.errors.clear();
  Type(w.edTMUser, "max");
  Type(w.edTMPasswort, "pw1");
  // IncAllBtn moves every group to the destination list and disables itself, since none are left
  // to move.
  QTest::mouseClick(w.IncAllBtn, Qt::LeftButton);
  EXPECT_EQ(w.lxGroupDstList->Texts(), (QStringList{"VERKAUF", "LAGER"}));
  EXPECT_FALSE(w.IncAllBtn->isEnabled());
  QTest::mouseClick(w.UserBtn, Qt::LeftButton);
  EXPECT_EQ(w.StatusText(), "       Benutzer wurden angelegt...");
  EXPECT_EQ(w.tvMainTree->currentItem()->text(0), "Benutzer");

  // A second user, then deleted.
  ClickNode("Administration/Benutzer");
  Type(w.edTMUser, "otto");
  // Only LAGER moves, through IncBtn, so VERKAUF stays in the source list, as the reload below
  // shows.
  CtrlClickRows(w.lxGroupSrcList, {"LAGER"});
  QTest::mouseClick(w.IncBtn, Qt::LeftButton);
  w.cbTMCanOpenConfig->setChecked(false);
  QTest::mouseClick(w.UserBtn, Qt::LeftButton);
  EXPECT_EQ(Children("Administration/Benutzer"), (QStringList{"MAX", "OTTO"}));
  ClickNode("Administration/Benutzer/OTTO");
  // Clicking an existing user turns UserBtn into the change button and loads that user's stored
  // box and groups.
  EXPECT_EQ(w.UserBtn->text(), "Änderung übernehmen");
  EXPECT_FALSE(w.cbTMCanOpenConfig->isChecked());
  EXPECT_EQ(w.lxGroupDstList->Texts(), (QStringList{"LAGER"}));
  EXPECT_EQ(w.lxGroupSrcList->Texts(), (QStringList{"VERKAUF"}));
  QTest::mouseClick(w.UserEraseBtn, Qt::LeftButton);
  EXPECT_EQ(w.StatusText(), "       Benutzer gelöscht...");
  EXPECT_EQ(Children("Administration/Benutzer"), (QStringList{"MAX"}));

  // The user page shows what was stored.
  ClickNode("Administration/Benutzer/MAX");
  EXPECT_EQ(w.edTMUser->text(), "MAX");
  // The name of a stored user can no longer be edited.
  EXPECT_FALSE(w.edTMUser->isEnabled());
  EXPECT_EQ(w.edTMPasswort->text(), "pw1");
  EXPECT_EQ(w.lxGroupDstList->Texts(), (QStringList{"VERKAUF", "LAGER"}));
  EXPECT_TRUE(w.lxGroupSrcList->Texts().isEmpty());

  // A table's rights: loaded, changed, saved.
  ClickNode("Administration/DB-Gruppen/VERKAUF/KUNDE");
  EXPECT_EQ(w.ActivePageIndex(), TDataSec::kPageTable);
  EXPECT_EQ(w.DBName->text(), "KUNDE");
  // One character per box, 16 in all. They come from the group's creation, with positions 6 and 16
  // cleared.
  EXPECT_EQ(w.TableRightsToString(), u"1111101111111110");
  // Position 1 is cleared and position 16 set. The saved file shows KUNDE=0111101111111111.
  w.cbOpenTableTbl->setChecked(false);
  w.cbPrintReportTbl->setChecked(true);
  QTest::mouseClick(w.SaveTableBtn, Qt::LeftButton);
  EXPECT_EQ(w.StatusText(), "       Änderung wurde gespeichert...");

  // Deleting a group: the deleted node is never current again.
  ClickNode("Administration/DB-Gruppen/LAGER");
  EXPECT_EQ(w.ActivePageIndex(), TDataSec::kPageGroupInfo);
  EXPECT_EQ(w.DBGruppe2->text(), "LAGER");
  // After the delete, DBNodeValue moves to the remaining group VERKAUF, the group page is shown,
  // and the user page offers only VERKAUF.
  QTest::mouseClick(w.GruppeloeschenBtn, Qt::LeftButton);
  EXPECT_EQ(w.StatusText(), "       Gruppe gelöscht...");
  EXPECT_EQ(Children("Administration/DB-Gruppen"), (QStringList{"VERKAUF"}));
  ASSERT_NE(w.DBNodeValue(), nullptr);
  EXPECT_EQ(w.DBNodeValue()->text(0), "VERKAUF");
  EXPECT_EQ(w.ActivePageIndex(), TDataSec::kPageGroup);
  ClickNode("Administration/Benutzer");
  EXPECT_EQ(w.lxGroupSrcList->Texts(), (QStringList{"VERKAUF"}));
  EXPECT_TRUE(dialogs_.errors.isEmpty());
  Close();

  // "geheim" scrambles to code units 67 CC 34 99 02 6D: the 02 would not
  // survive a line-based file, so the value is kept in its hex form.
  EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.dat")).toStdString(),
            "\xEF\xBB\xBF"
            "[Config]\r\nAdmin=ADMIN\r\nPW=006700CC003400990002006D\r\nPWHex=006700CC003400990002006D\r\n\r\n"
            "[VERKAUF]\r\nARTIKEL=1111101111111110\r\nKUNDE=0111101111111111\r\nLAGER=1111101111111110\r\n\r\n"
            "[MAX]\r\nPW=pw1\r\nSetup=1\r\nGruppe=VERKAUF;LAGER;\r\n\r\n");
  // The tree file has no BOM and one tab per level below the root, with users before groups and
  // each group's tables in the order shown in the tree.
  EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.sec")).toStdString(),
            "Administration\r\n\tBenutzer\r\n\t\tMAX\r\n\tDB-Gruppen\r\n\t\tVERKAUF\r\n"
            "\t\t\tLAGER\r\n\t\t\tKUNDE\r\n\t\t\tARTIKEL\r\n");
  // Nothing was written into the current folder over the whole scenario.
  EXPECT_TRUE(QDir::current().entryList(QDir::Files).isEmpty());
}

TEST_F(WindowTest, ReservedNameIsRefusedBeforeTreeOrFileChange) {
  SaveAdmin("geheim");
  dialogs_.password = "geheim";
  TDataSec& w = Start();
  const QByteArray before = FrmMainReadAll(Db("TesmiraSec.dat"));
  // Typed names are uppercased, so both "config" and "Config" become CONFIG. A group or user
  // section of that name would share its name with the [Config] section that holds the
  // administrator.
  const QString refusal = QString::fromStdU16String(SReservedName).replace("%s", "CONFIG");

  ClickNode("Administration/DB-Gruppen");
  Type(w.DBGruppe, "config");
  w.lxGroupTables->AddItem("artikel");
  CtrlClickRows(w.lxGroupTables, {"artikel"});
  QTest::mouseClick(w.GruppeAnlegenBtn, Qt::LeftButton);

  ClickNode("Administration/Benutzer");
  Type(w.edTMUser, "Config");
  w.lxGroupDstList->AddItem("G1");
  QTest::mouseClick(w.UserBtn, Qt::LeftButton);

  // Both refusals come before any node or data change: the trees stay empty, DBNodeValue stays
  // null and the data file is the same byte for byte.
  EXPECT_EQ(dialogs_.errors, (QStringList{refusal, refusal}));
  EXPECT_TRUE(Children("Administration/DB-Gruppen").isEmpty());
  EXPECT_TRUE(Children("Administration/Benutzer").isEmpty());
  EXPECT_EQ(w.DBNodeValue(), nullptr);
  EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.dat")), before);
}

// A failed tree load is shown and the nodes read before the bad line stay;
// a failed password check closes the window before the tree is read.
TEST_F(WindowTest, TreeLoadFailureIsShownAndWrongPasswordStillCloses) {
  SaveAdmin("geheim");
  struct Case {
    const char* typed;
    bool closes;
  } cases[] = {{"falsch", true}, {"geheim", false}};
  for (const Case& c : cases) {
    // The tree jumps from level 2 (MAX) to level 4 (X). Administration, Benutzer and MAX are
    // loaded; DB-Gruppen after the bad line is not.
    const QByteArray bad = "Administration\r\n\tBenutzer\r\n\t\tMAX\r\n\t\t\t\tX\r\n\tDB-Gruppen\r\n";
    // The file is rewritten every round, so each case starts from the same bytes.
    WriteAll(Db("TesmiraSec.sec"), bad);
    dialogs_.password = c.typed;
    dialogs_.errors.clear();
    TDataSec& w = Start();
    EXPECT_EQ(w.isVisible(), !c.closes) << c.typed;
    if (c.closes) {
      // With the wrong password the window closes before the tree is read, so there is no tree
      // error.
      EXPECT_TRUE(dialogs_.errors.isEmpty());
    } else {
      ASSERT_EQ(dialogs_.errors.size(), 1) << c.typed;
      EXPECT_EQ(dialogs_.errors[0], "Ungültige Ebene (4) für Eintrag \"X\"");
      EXPECT_EQ(Children("Administration"), (QStringList{"Benutzer"}));
      EXPECT_EQ(Children("Administration/Benutzer"), (QStringList{"MAX"}));
      Close();
    }
    window_.reset();
    // The unreadable file is left as it was, not replaced by the partial tree.
    EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.sec")), bad) << c.typed;
  }
}

// The tree is written back in the encoding it was loaded in; a legacy tree
// file is taken over once.
TEST_F(WindowTest, TreeFileKeepsItsEncodingAndLegacyFileIsTakenOver) {
  // The single-byte file differs from ansi_tidy only in the table line: "artikel.db" is saved back
  // as "ARTIKEL", without the extension and uppercased.
  const QByteArray ansi = "Administration\r\n\tBenutzer\r\n\t\tM\xDCLLER\r\n\tDB-Gruppen\r\n\t\tG1\r\n"
                          "\t\t\tartikel.db\r\n";
  const QByteArray ansi_tidy = "Administration\r\n\tBenutzer\r\n\t\tM\xDCLLER\r\n\tDB-Gruppen\r\n\t\tG1\r\n"
                               "\t\t\tARTIKEL\r\n";
  // A file with a BOM comes back byte for byte, since its table name is already in saved form.
  const QByteArray utf8 = "\xEF\xBB\xBF" "Administration\r\n\tBenutzer\r\n\t\tM\xC3\x9CLLER\r\n\tDB-Gruppen\r\n"
                          "\t\tG1\r\n\t\t\tARTIKEL\r\n";
  // With no tree file at all, the fresh tree written at close has only the root and its two
  // branches.
  const QByteArray fresh = "Administration\r\n\tBenutzer\r\n\tDB-Gruppen\r\n";
  struct Case {
    const char* file;  // written before the start, or null
    QByteArray content;
    QByteArray saved;  // "TesmiraSec.sec" after closing
    QStringList users;
  } cases[] = {
      {"TesmiraSec.sec", ansi, ansi_tidy, {"M\u00DCLLER"}},
      {"TesmiraSec.sec", utf8, utf8, {"M\u00DCLLER"}},
      {"ZOZavAzi.sec", ansi, ansi_tidy, {"M\u00DCLLER"}},
      {nullptr, {}, fresh, {}},
  };
  for (const Case& c : cases) {
    // Emptying the folder each round keeps one case's files, including .old, from reaching the
    // next.
    for (const QString& f : QDir(db_).entryList(QDir::Files)) QFile::remove(db_ + "/" + f);
    if (c.file) WriteAll(Db(c.file), c.content);
    TDataSec& w = Start();
    EXPECT_TRUE(dialogs_.errors.isEmpty());
    EXPECT_EQ(Children("Administration/Benutzer"), c.users);
    if (c.file) {
      EXPECT_EQ(Children("Administration/DB-Gruppen/G1"), (QStringList{"ARTIKEL"}));
      ASSERT_NE(w.DBNodeValue(), nullptr);
      EXPECT_EQ(w.DBNodeValue()->text(0), "G1");
    }
    // The legacy file is renamed to .old, and its content is copied unchanged to TesmiraSec.sec at
    // start-up. The tidied form is written only at close.
    if (c.file && QString(c.file) == "ZOZavAzi.sec") {
      EXPECT_FALSE(QFile::exists(Db("ZOZavAzi.sec")));
      EXPECT_EQ(FrmMainReadAll(Db("ZOZavAzi.old")), c.content);
      EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.sec")), ansi);  // taken over before the tidy-up
    }
    Close();
    window_.reset();
    EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.sec")), c.saved) << (c.file ? c.file : "none");
  }
}

// Table rights fill the boxes up to a position that holds no digit; the
// boxes after it keep their state.
TEST_F(WindowTest, TableRightsWithANonDigitFailAtThatPosition) {
  // T0 is all ones. T1 has 'x' at its second position. T2 has only ten flags. T3 has no key at
  // all.
  WriteAll(Db("TesmiraSec.dat"), "\xEF\xBB\xBF[G1]\r\nT0=1111111111111111\r\nT1=0x00000000000000\r\n"
                                  "T2=0000000000\r\n");
  WriteAll(Db("TesmiraSec.sec"),
           "Administration\r\n\tBenutzer\r\n\tDB-Gruppen\r\n\t\tG1\r\n\t\t\tT0\r\n\t\t\tT1\r\n"
           "\t\t\tT2\r\n\t\t\tT3\r\n");
  TDataSec& w = Start();
  ClickNode("Administration/DB-Gruppen/G1/T0");
  EXPECT_EQ(w.TableRightsToString(), u"1111111111111111");
  // A click also changes the selection; both events load the rights.
  ClickNode("Administration/DB-Gruppen/G1/T1");
  ASSERT_FALSE(dialogs_.errors.isEmpty());
  for (const QString& e : dialogs_.errors) EXPECT_EQ(e, "'x' ist kein gültiger Integerwert");
  // The first flag of T1 loads as 0, and loading stops at 'x'. The other fifteen boxes keep T0's
  // ones, which gives 0111111111111111.
  EXPECT_EQ(w.TableRightsToString(), u"0111111111111111");
  dialogs_.errors.clear();
  ClickNode("Administration/DB-Gruppen/G1/T2");  // ten flags: the six newer ones allowed
  // The ten zeros fill positions 1 to 10, and positions 11 to 16 are set to allowed.
  EXPECT_EQ(w.TableRightsToString(), u"0000000000111111");
  ClickNode("Administration/DB-Gruppen/G1/T3");  // no key: all allowed
  EXPECT_EQ(w.TableRightsToString(), u"1111111111111111");
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

// Whatever keeps the administrator entry from being read ends the program
// with a message naming the file, before the password step could be
// skipped, and nothing is written (no tree take-over, no repair).
TEST_F(WindowTest, UnreadableAdminEntryEndsTheProgramAndWritesNothing) {
  const QString dat = Db("TesmiraSec.dat");
  const std::u16string name = dat.toStdU16String();
  // Each case expects exactly one message: kSecurityFileUnreadable filled with the file name and
  // the reason shown. There is no error and no password request, CloseAppValue is set, and the
  // window is hidden.
  const struct {
    const char* what;
    bool fifo;
    int denied_open;  // the seam's call that fails with EACCES, or 0
    std::u16string reason;
  } cases[] = {
      {"FIFO", true, 0, u"Datei \"" + name + u"\" kann nicht ge\u00F6ffnet werden. Die Datei ist keine regul\u00E4re Datei."},
      // The settings file is the first open, the data file the second.
      {"no read permission", false, 2, u"Datei \"" + name + u"\" kann nicht ge\u00F6ffnet werden. Zugriff verweigert"},
  };
  for (const auto& c : cases) {
    // QDir::System also lists FIFOs, so the previous round's FIFO is removed too. Otherwise mkfifo
    // would fail because the path exists.
    for (const QString& f : QDir(db_).entryList(QDir::Files | QDir::System)) QFile::remove(db_ + "/" + f);
    // A legacy tree file is placed so that a take-over at start would show up as a change in the
    // snapshot.
    WriteAll(Db("ZOZavAzi.sec"), "Administration\r\n\tBenutzer\r\n");
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(dat.toUtf8().constData(), 0600), 0);
    } else {
      WriteAll(dat, "\xEF\xBB\xBF[Config]\r\nAdmin=A\r\nPW=ab\r\n");
    }
    const auto before = FrmMainSnapshot(db_);
    dialogs_.messages.clear();
    dialogs_.errors.clear();
    dialogs_.password_asked = 0;
    TFaultFileOps ops;
    // FailCall makes the given numbered call of that operation fail with the given errno. Here the
    // second open fails, which is the data file.
    if (c.denied_open) ops.FailCall(TFileOp::Open, c.denied_open, EACCES);
    {
      // The fault seam applies only inside this block, around the window's construction and first
      // show.
      ScopedFileOps guard(ops);
      Start();
    }
    EXPECT_EQ(dialogs_.messages,
              QStringList{QString::fromStdU16String(Format(kSecurityFileUnreadable, {name, c.reason}))})
        << c.what;
    EXPECT_TRUE(dialogs_.errors.isEmpty()) << c.what;
    EXPECT_EQ(dialogs_.password_asked, 0) << c.what;
    EXPECT_TRUE(window_->CloseAppValue()) << c.what;
    EXPECT_FALSE(window_->isVisible()) << c.what;
    window_.reset();
    // The snapshot holds names and bytes of every entry. A rename, a repair, a backup or a written
    // tree file would each make it differ.
    EXPECT_EQ(FrmMainSnapshot(db_), before) << c.what;
  }
}

// A file that is not valid UTF-8 no longer keeps the password from being
// asked; only a passed check has it repaired, and a repair that cannot
// write is shown while the checked administrator goes on.
TEST_F(WindowTest, EveryDataFileAsksThePasswordAndOnlyAPassRepairs) {
  // The file has a BOM but one byte that is not valid UTF-8. The repaired file replaces that byte
  // with a two-byte sequence and keeps everything else.
  const std::string bom_invalid = "\xEF\xBB\xBF[Config]\r\nAdmin=ADMIN\r\nPW=ab\r\n[MAX]\r\nPW=p\xF6\r\n";
  const std::string bom_repaired = "\xEF\xBB\xBF[Config]\r\nAdmin=ADMIN\r\nPW=ab\r\n[MAX]\r\nPW=p\xC3\xB6\r\n";
  // The file has no BOM. Repairing adds the BOM and converts the byte in the administrator's name.
  const std::string ansi = "[Config]\r\nAdmin=J\xDCRGEN\r\nPW=ab\r\n";
  const std::string ansi_repaired = "\xEF\xBB\xBF[Config]\r\nAdmin=J\xC3\x9CRGEN\r\nPW=ab\r\n";
  // The first temporary file opened is the .bak backup, so failing that open with EROFS gives this
  // error and leaves the data file untouched.
  const QString read_only_error = QString::fromStdU16String(
      u"Datei \"" + Db("TesmiraSec.dat.bak").toStdU16String() + u"\" kann nicht erstellt werden. " +
      revurov::platform::SysErrorMessage(EROFS));
  const struct {
    const char* what;
    std::string original;
    const char* typed;
    bool read_only;
    std::string after;  // "TesmiraSec.dat" afterwards
    bool closes;
  } cases[] = {
      {"BOM, invalid byte, wrong password", bom_invalid, "falsch", false, bom_invalid, true},
      {"BOM, invalid byte, right password", bom_invalid, "ab", false, bom_repaired, false},
      {"ANSI, wrong password", ansi, "falsch", false, ansi, true},
      {"ANSI, right password", ansi, "ab", false, ansi_repaired, false},
      {"ANSI, read-only folder", ansi, "ab", true, ansi, false},
  };
  for (const auto& c : cases) {
    for (const QString& f : QDir(db_).entryList(QDir::Files)) QFile::remove(db_ + "/" + f);
    WriteAll(Db("TesmiraSec.dat"), QByteArray::fromStdString(c.original));
    dialogs_.password = c.typed;
    dialogs_.password_asked = 0;
    dialogs_.errors.clear();
    TFaultFileOps ops;
    if (c.read_only) ops.FailCall(TFileOp::OpenTemporary, 1, EROFS);
    {
      ScopedFileOps guard(ops);
      Start();
    }
    // The password is asked exactly once in every case, whether or not the file is valid UTF-8.
    EXPECT_EQ(dialogs_.password_asked, 1) << c.what;
    EXPECT_EQ(window_->isVisible(), !c.closes) << c.what;
    EXPECT_EQ(dialogs_.errors, c.read_only ? QStringList{read_only_error} : QStringList{}) << c.what;
    if (!c.closes) Close();
    window_.reset();
    EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.dat")).toStdString(), c.after) << c.what;
    // A repair is inferred from a changed file. A repair always leaves the original bytes in
    // TesmiraSec.dat.bak, and no repair leaves no backup.
    const bool repaired = c.after != c.original;
    EXPECT_EQ(QFile::exists(Db("TesmiraSec.dat.bak")), repaired) << c.what;
    if (repaired) {
      EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.dat.bak")).toStdString(), c.original) << c.what;
    }
    // A closed window saves no tree either.
    EXPECT_EQ(QFile::exists(Db("TesmiraSec.sec")), !c.closes) << c.what;
  }
}

// A write that fails (a full disk) leaves the tree as the file is.
TEST_F(WindowTest, FailedWriteAddsNoNode) {
  TDataSec& w = Start();
  w.lxGroupTables->AddItem("artikel");
  const QString full = QString::fromStdU16String(u"Datei \"" + Db("TesmiraSec.dat").toStdU16String() +
                                                 u"\" kann nicht erstellt werden. " +
                                                 revurov::platform::SysErrorMessage(ENOSPC));
  TFaultFileOps ops;
  // Both writes fail: the first comes from the new user, the second from the new group. Each
  // reports one error naming TesmiraSec.dat.
  ops.FailCall(TFileOp::Write, 1, ENOSPC);
  ops.FailCall(TFileOp::Write, 2, ENOSPC);
  {
    ScopedFileOps guard(ops);
    ClickNode("Administration/Benutzer");
    Type(w.edTMUser, "max");
    w.lxGroupDstList->AddItem("G1");
    QTest::mouseClick(w.UserBtn, Qt::LeftButton);
    ClickNode("Administration/DB-Gruppen");
    Type(w.DBGruppe, "g1");
    CtrlClickRows(w.lxGroupTables, {"artikel"});
    QTest::mouseClick(w.GruppeAnlegenBtn, Qt::LeftButton);
  }
  EXPECT_EQ(dialogs_.errors, (QStringList{full, full}));
  // Neither node is added and DBNodeValue stays null, so the tree matches the file, which does not
  // exist.
  EXPECT_TRUE(Children("Administration/Benutzer").isEmpty());
  EXPECT_TRUE(Children("Administration/DB-Gruppen").isEmpty());
  EXPECT_EQ(w.DBNodeValue(), nullptr);
  Close();
  EXPECT_FALSE(QFile::exists(Db("TesmiraSec.dat")));
  // The seam is gone by the close, so the fresh tree is saved normally.
  EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.sec")).toStdString(), "Administration\r\n\tBenutzer\r\n\tDB-Gruppen\r\n");
}

// With a tree file that could not be read whole, an edit that changes the
// tree is refused before the data file is touched; the user is told why.
TEST_F(WindowTest, UnsavableTreeRefusesTreeEdits) {
  // The tree jumps from level 3 (T1) to level 6 (X). That gives one error at start and a tree that
  // cannot be saved back whole.
  const QByteArray bad = "Administration\r\n\tBenutzer\r\n\t\tMAX\r\n\tDB-Gruppen\r\n\t\tG1\r\n\t\t\tT1\r\n"
                         "\t\t\t\t\t\tX\r\n";
  WriteAll(Db("TesmiraSec.sec"), bad);
  WriteAll(Db("TesmiraSec.dat"), "\xEF\xBB\xBF[MAX]\r\nPW=a\r\nGruppe=G1;\r\n\r\n[G1]\r\nT1=1111111111111111\r\n");
  const QByteArray dat = FrmMainReadAll(Db("TesmiraSec.dat"));
  TDataSec& w = Start();
  ASSERT_EQ(dialogs_.errors.size(), 1);
  dialogs_.errors.clear();
  w.lxAccessTables->AddItem("kunde");

  ClickNode("Administration/Benutzer");
  Type(w.edTMUser, "otto");
  w.lxGroupDstList->AddItem("G1");
  QTest::mouseClick(w.UserBtn, Qt::LeftButton);                 // new user
  ClickNode("Administration/Benutzer/MAX");
  QTest::mouseClick(w.UserEraseBtn, Qt::LeftButton);            // delete user
  ClickNode("Administration/DB-Gruppen/G1");
  QTest::mouseClick(w.GruppeloeschenBtn, Qt::LeftButton);       // delete group
  ClickNode("Administration/DB-Gruppen/G1/T1");
  QTest::mouseClick(w.BitBtn2, Qt::LeftButton);                 // remove table
  CtrlClickRows(w.lxAccessTables, {"kunde"});
  QTest::mouseClick(w.Hinzufuegen, Qt::LeftButton);             // add table
  // Each of the five edits that change the tree is refused with kTreeNotSaved naming the tree
  // file. MAX and T1 stay in place.
  const QString refusal = QString::fromStdU16String(Format(kTreeNotSaved, {Db("TesmiraSec.sec").toStdU16String()}));
  EXPECT_EQ(dialogs_.errors, (QStringList{refusal, refusal, refusal, refusal, refusal}));
  EXPECT_EQ(Children("Administration/Benutzer"), (QStringList{"MAX"}));
  EXPECT_EQ(Children("Administration/DB-Gruppen/G1"), (QStringList{"T1"}));

  // Rights of a table the tree holds change no node and are saved.
  dialogs_.errors.clear();
  // Saving rights changes no node, so it is allowed even with an unsavable tree.
  w.cbOpenTableTbl->setChecked(false);
  QTest::mouseClick(w.SaveTableBtn, Qt::LeftButton);
  EXPECT_TRUE(dialogs_.errors.isEmpty());
  Close();
  // The tree file is left as it was. In the data file only T1's value changes, from
  // 1111111111111111 to 0111111111111111, and the rewritten section ends with a blank line.
  EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.sec")), bad);
  EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.dat")), dat.left(dat.indexOf("T1=")) + "T1=0111111111111111\r\n\r\n");
}

// Deep and odd tree files: refused with a message, the window stays usable
// and the file is left as it was.
TEST_F(WindowTest, DeepOrOddTreeFilesAreRefused) {
  QByteArray deep = "Administration\r\n";
  // Line d is indented by d tabs, so L<kMaxTreeDepth+1> is the first entry past the limit. The
  // error names that level and that entry.
  for (int d = 1; d <= kMaxTreeDepth + 1; ++d) deep += QByteArray(d, '\t') + "L" + QByteArray::number(d) + "\r\n";
  const struct {
    const char* what;
    bool fifo;
    QString error;
  } cases[] = {
      {"deeper than allowed", false,
       QString("Ungültige Ebene (%1) für Eintrag \"L%1\"").arg(kMaxTreeDepth + 1)},
      {"FIFO", true,
       "Datei \"" + Db("TesmiraSec.sec") + "\" kann nicht geöffnet werden. Die Datei ist keine reguläre Datei."},
  };
  for (const auto& c : cases) {
    // The previous round's file, or FIFO, is removed so mkfifo and WriteAll start from nothing.
    QFile::remove(Db("TesmiraSec.sec"));
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(Db("TesmiraSec.sec").toUtf8().constData(), 0600), 0);
    } else {
      WriteAll(Db("TesmiraSec.sec"), deep);
    }
    dialogs_.errors.clear();
    TDataSec& w = Start();
    EXPECT_EQ(dialogs_.errors, QStringList{c.error}) << c.what;
    EXPECT_TRUE(w.isVisible()) << c.what;
    Close();
    window_.reset();
    // The FIFO is still a FIFO after the close, and the deep file is unchanged, so a refused tree
    // is never overwritten.
    EXPECT_EQ(std::filesystem::is_fifo(Db("TesmiraSec.sec").toStdString()), c.fifo) << c.what;
    if (!c.fifo) {
      EXPECT_EQ(FrmMainReadAll(Db("TesmiraSec.sec")), deep);
    }
  }
}

// Passwords keep their blanks, and no edit cuts a long text.
TEST_F(WindowTest, UserPasswordIsKeptWhole) {
  TDataSec& w = Start();
  // Every edit has the largest length. Qt's default of 32767 would cut the 40000-character
  // password below.
  for (QLineEdit* edit : w.findChildren<QLineEdit*>()) EXPECT_EQ(edit->maxLength(), std::numeric_limits<int>::max());
  // Two leading blanks and one trailing blank check that the password is not trimmed when it is
  // stored or reloaded.
  const QString password = "  " + QString(40000, 'x') + " ";
  ClickNode("Administration/Benutzer");
  Type(w.edTMUser, "max");
  w.edTMPasswort->setText(password);
  w.lxGroupDstList->AddItem("G1");
  QTest::mouseClick(w.UserBtn, Qt::LeftButton);
  ClickNode("Administration/Benutzer/MAX");
  EXPECT_EQ(w.edTMPasswort->text(), password);
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

// The demo settings of run.sh: UTF-8 with BOM, so a folder name outside
// ASCII reads back, and DBConnect=0, so that one button is selected.
TEST_F(WindowTest, DemoSettingsReadAsWritten) {
  // The folder name holds a character outside ASCII. The BOM makes it read back exactly, including
  // in DBPfadValue with the added "/".
  const QString folder = tmp_.filePath("db\u00FC");
  QDir().mkpath(folder);
  WriteAll(appdata_ + "/Tesmira/Tesmira.ini",
           "\xEF\xBB\xBF[Configuration]\r\nDatenbankPfad=" + folder.toUtf8() +
               "\r\nServer_Protocol=0\r\nDBConnect=0\r\nDBServer=127.0.0.1\r\nDBSAlias=\r\n");
  TDataSec& w = Start();
  EXPECT_TRUE(dialogs_.errors.isEmpty());
  EXPECT_EQ(w.DatenbankPfad->text(), folder);
  EXPECT_EQ(w.DBPfadValue(), (folder + "/").toStdU16String());
  EXPECT_TRUE(w.DBServer->isChecked());
  EXPECT_FALSE(w.DBLocal->isChecked());
}

}  // namespace
}  // namespace tesmira
