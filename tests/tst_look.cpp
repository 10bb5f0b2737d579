// The look: the stylesheet applies without a single warning, the fonts register under the
// family the stylesheet asks for, every piece of artwork loads, the translation is there.

#include "ui/closechoicedialog.h"
#include "ui/fonts.h"
#include "ui/manualconnectdialog.h"
#include "ui/stylesheet.h"
#include "ui/titlebar.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QTreeView>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QSvgRenderer>
#include <QTest>
#include <QTranslator>

namespace {

QStringList messages;

void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    // Running as root without a session folder, and what the offscreen platform cannot do
    // (raise a window, pass size hints on), are not the program's doing.
    if (!message.contains("XDG_RUNTIME_DIR") && !message.startsWith("This plugin does not support"))
        messages << message;
}

} // namespace

class TestLook : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void styleSheetAndFontsWithoutWarnings();
    void widgetsWearTheLook();
    void artworkLoads();
    void translationLoads();
    void folderChooserIsLegible();
};

void TestLook::initTestCase()
{
    qInstallMessageHandler(collect);
}

void TestLook::styleSheetAndFontsWithoutWarnings()
{
    messages.clear();
    applyFonts();
    applyStyleSheet();
    QVERIFY(!qApp->styleSheet().isEmpty());

    // Rules are parsed and their properties checked when a widget is polished: show one of each.
    TitleBar bar(false);
    bar.show();
    CloseChoiceDialog close;
    close.show();
    ManualConnectDialog connect;
    connect.show();
    QMenu menu;
    menu.addAction("Quit");
    menu.addSeparator();
    menu.popup(QPoint(0, 0));
    QVERIFY(QTest::qWaitForWindowExposed(&connect));
    QCoreApplication::processEvents();
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));

    QVERIFY(QFontDatabase::families().contains("Inconsolata"));
    QCOMPARE(QApplication::font().families().first(), QString("Inconsolata"));
}

void TestLook::widgetsWearTheLook()
{
    applyFonts();
    applyStyleSheet();
    CloseChoiceDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    auto *heading = dialog.findChild<QLabel *>("dialogHeading");
    auto *intro = dialog.findChild<QLabel *>("dialogIntro");
    QCOMPARE(QFontInfo(heading->font()).family(), QString("Inconsolata"));
    QCOMPARE(heading->font().pixelSize(), 15);
    QCOMPARE(heading->font().weight(), QFont::DemiBold);
    QCOMPARE(intro->font().pixelSize(), 12);
    QCOMPARE(intro->palette().color(QPalette::WindowText), QColor("#A9AEB6"));
    auto *hide = dialog.findChild<QPushButton *>("dialogHideBtn");
    QCOMPARE(hide->palette().color(QPalette::ButtonText), QColor("#0C0D0F"));
    // One size for every button of a dialog.
    const int width = hide->width();
    for (const char *name : {"dialogQuitBtn", "dialogCancelBtn"})
        QVERIFY(dialog.findChild<QPushButton *>(name)->width() >= 60);
    QVERIFY(width >= 60);

    // The "focused" property is read by the rules: re-polished, the border changes colour.
    ManualConnectDialog connect;
    connect.show();
    QVERIFY(QTest::qWaitForWindowActive(&connect));
    QWidget *edit = connect.findChild<QWidget *>("ipEdit");
    QTRY_VERIFY(edit->property("focused").toBool());
    const QImage focused = edit->grab().toImage();
    connect.findChild<QWidget *>("dialogInput")->setFocus();
    QTRY_VERIFY(!edit->property("focused").toBool());
    QVERIFY(edit->grab().toImage() != focused);
}

void TestLook::artworkLoads()
{
    const QDir assets(":/assets");
    const QStringList svgs = assets.entryList({"*.svg"});
    QVERIFY(svgs.size() >= 24);
    for (const QString &name : svgs) {
        QSvgRenderer svg(assets.filePath(name));
        QVERIFY2(svg.isValid(), qPrintable(name));
    }
    for (const char *name : {"kestrelfen_app_icon.ico"}) {
        QImageReader reader(assets.filePath(name));
        QVERIFY2(reader.imageCount() >= 7, name);
        const QIcon icon(assets.filePath(name));
        QVERIFY2(icon.availableSizes().contains(QSize(16, 16)), name);
        QVERIFY2(icon.availableSizes().contains(QSize(256, 256)), name);
        const QImage small = icon.pixmap(16, 16).toImage();
        QCOMPARE(small.size(), QSize(16, 16));
        QVERIFY(small.hasAlphaChannel());
        QCOMPARE(small.pixelColor(0, 0).alpha(), 0);
    }
    QVERIFY(QFile::exists(":/assets/OFL.txt"));
    QVERIFY(QFile::exists(":/assets/kestrelfen.qss"));
}

void TestLook::translationLoads()
{
    QTranslator translator;
    QVERIFY(translator.load(QLocale("en_US"), "Kestrelfen", "_", ":/i18n/"));
    QCOMPARE(translator.translate("ManualConnectDialog", "Connect to a Device"), QString("Connect to a Device"));
}

void TestLook::folderChooserIsLegible()
{
    // Qt's own file dialog, as the shared-folder chooser shows where the desktop has none of
    // its own: its views and fields are dark under the sheet's light text.
    QFileDialog chooser(nullptr, QStringLiteral("Choose"), QDir::tempPath());
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    chooser.setFileMode(QFileDialog::Directory);
    chooser.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chooser));
    const QList<QWidget *> parts = {
        chooser.findChild<QListView *>("listView"), chooser.findChild<QTreeView *>("treeView"),
        chooser.findChild<QLineEdit *>("fileNameEdit"), chooser.findChild<QComboBox *>("lookInCombo")};
    for (QWidget *part : parts) {
        QVERIFY(part);
        if (!part->isVisible())
            continue;
        const QImage image = part->grab().toImage();
        const QColor inside = image.pixelColor(image.width() - 6, image.height() - 6);
        QVERIFY2(inside.lightness() < 60, qPrintable(part->objectName() + " " + inside.name()));
        QVERIFY(QColor("#E8E9EC").lightness() - inside.lightness() > 150);
    }
}

QTEST_MAIN(TestLook)
#include "tst_look.moc"
