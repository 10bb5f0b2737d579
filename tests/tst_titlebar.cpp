// The title bar: tabs, caption buttons and where a press moves the window.

#include "ui/titlebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

class TestTitleBar : public QObject
{
    Q_OBJECT

private slots:
    void tabsSelect();
    void dialogFormHasNoTabs();
    void pressMoves_data();
    void pressMoves();
    void closeShowsPressedGlyphOnlyWhileHeld();
    void closeClosesTheWindow();
};

namespace {

QImage iconImage(const QToolButton *button)
{
    return button->icon().pixmap(12, 12).toImage();
}

} // namespace

void TestTitleBar::tabsSelect()
{
    TitleBar bar(false);
    bar.resize(425, TITLEBAR_HEIGHT);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    auto *devices = bar.findChild<QToolButton *>("deviceListTab");
    auto *settings = bar.findChild<QToolButton *>("settingsTab");
    QVERIFY(devices && settings);
    QVERIFY(devices->isChecked());
    QSignalSpy selected(&bar, &TitleBar::tabSelected);

    QTest::mouseClick(settings, Qt::LeftButton);
    QTest::mouseClick(settings, Qt::LeftButton);
    QTest::mouseClick(devices, Qt::LeftButton);
    bar.setCurrentTab(TitleBar::SettingsTab);
    bar.setCurrentTab(TitleBar::SettingsTab);
    QCOMPARE(selected.size(), 5);
    const QList<TitleBar::Tab> expected = {TitleBar::SettingsTab, TitleBar::SettingsTab, TitleBar::DeviceListTab,
                                           TitleBar::SettingsTab, TitleBar::SettingsTab};
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(selected.at(i).at(0).value<TitleBar::Tab>(), expected.at(i));
    QVERIFY(settings->isChecked());
    QVERIFY(!devices->isChecked());
    QCOMPARE(int(TitleBar::DeviceListTab), 0);
    QCOMPARE(int(TitleBar::SettingsTab), 1);

    auto *maximise = bar.findChild<QToolButton *>("maximiseBtn");
    QVERIFY(maximise && !maximise->isEnabled());
    QCOMPARE(bar.height(), TITLEBAR_HEIGHT);
    QCOMPARE(bar.findChild<QToolButton *>("closeBtn")->height(), TITLEBAR_HEIGHT);
}

void TestTitleBar::dialogFormHasNoTabs()
{
    TitleBar bar(true);
    QSignalSpy selected(&bar, &TitleBar::tabSelected);
    bar.setCurrentTab(TitleBar::SettingsTab);
    QCOMPARE(selected.size(), 0);
    for (const char *name : {"deviceListTab", "settingsTab", "minimiseBtn", "maximiseBtn", "titleBarSeparator"})
        QVERIFY2(!bar.findChild<QWidget *>(name), name);
    QVERIFY(bar.findChild<QToolButton *>("closeBtn"));
    bar.setTitle("Connect to a Device");
    QCOMPARE(bar.findChild<QLabel *>("titleBarTitle")->text(), QString("Connect to a Device"));
}

void TestTitleBar::pressMoves_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("moves");
    QTest::newRow("empty area") << "" << int(Qt::LeftButton) << true;
    QTest::newRow("title") << "titleBarTitle" << int(Qt::LeftButton) << true;
    QTest::newRow("empty area, right button") << "" << int(Qt::RightButton) << false;
    QTest::newRow("tab") << "settingsTab" << int(Qt::LeftButton) << false;
    QTest::newRow("minimise") << "minimiseBtn" << int(Qt::LeftButton) << false;
    QTest::newRow("disabled maximise") << "maximiseBtn" << int(Qt::LeftButton) << false;
    QTest::newRow("close") << "closeBtn" << int(Qt::LeftButton) << false;
}

void TestTitleBar::pressMoves()
{
    QFETCH(QString, target);
    QFETCH(int, button);
    QFETCH(bool, moves);

    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new TitleBar(false, &window);
    bar->setTitle("Kestrelfen Device List");
    layout->addWidget(bar);
    window.resize(425, TITLEBAR_HEIGHT);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy moved(bar, &TitleBar::moveStarted);

    QWidget *widget = target.isEmpty() ? bar : bar->findChild<QWidget *>(target);
    QVERIFY(widget);
    // The empty area: between the title and the tabs.
    const QPoint at =
        target.isEmpty() ? QPoint(bar->findChild<QWidget *>("deviceListTab")->x() - 20, 10) : widget->rect().center();
    QTest::mousePress(widget, Qt::MouseButton(button), {}, at);
    QCOMPARE(moved.size(), moves ? 1 : 0);
    QTest::mouseRelease(widget, Qt::MouseButton(button), {}, at);
}

void TestTitleBar::closeShowsPressedGlyphOnlyWhileHeld()
{
    QWidget window;
    auto *bar = new TitleBar(true, &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *close = bar->findChild<QToolButton *>("closeBtn");
    const QImage normal = iconImage(close);
    const QImage pressed = QIcon(":/assets/caption_close_pressed.svg").pixmap(12, 12).toImage();
    QVERIFY(normal != pressed);

    // Released away from the button: no click, the window stays, the glyph comes back.
    QTest::mousePress(close, Qt::LeftButton, {}, close->rect().center());
    QCOMPARE(iconImage(close), pressed);
    QTest::mouseRelease(close, Qt::LeftButton, {}, QPoint(-30, 5));
    QCOMPARE(iconImage(close), normal);
    QVERIFY(window.isVisible());
}

void TestTitleBar::closeClosesTheWindow()
{
    QWidget window;
    auto *inner = new QWidget(&window);
    auto *bar = new TitleBar(true, inner);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(bar->findChild<QToolButton *>("closeBtn"), Qt::LeftButton);
    QVERIFY(!window.isVisible());
}

QTEST_MAIN(TestTitleBar)
#include "tst_titlebar.moc"
