#include "ui/titlebar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QWindow>

TitleBar::TitleBar(bool dialogForm, QWidget *parent)
    : QWidget(parent)
{
    setObjectName("titleBar");
    setFixedHeight(TITLEBAR_HEIGHT);
    setAttribute(Qt::WA_StyledBackground);

    m_icon = new QLabel(this);
    m_icon->setObjectName("titleBarIcon");
    m_icon->setPixmap(QIcon(":/assets/kestrelfen_app_icon.ico").pixmap(16, 16));
    m_title = new QLabel(this);
    m_title->setObjectName("titleBarTitle");

    m_close = captionButton("closeBtn", tr("Close"), ":/assets/caption_close.svg", ":/assets/caption_close_hover.svg");
    m_closeIcon = m_close->icon();
    // Held down, the button shows its pressed glyph; the icon's modes have no pressed state.
    m_close->installEventFilter(this);
    connect(m_close, &QToolButton::clicked, this, [this] { window()->close(); });
    // A dialog closes with Escape; were its close button a Tab stop, it would take the dialog's
    // first focus from the fields and the default button.
    if (dialogForm)
        m_close->setFocusPolicy(Qt::NoFocus);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_icon);
    layout->addSpacing(8);
    layout->addWidget(m_title);
    layout->addStretch();

    if (!dialogForm) {
        m_deviceListTab = tabButton("deviceListTab", tr("Device List"), "device_list");
        m_settingsTab = tabButton("settingsTab", tr("Settings"), "settings");
        m_deviceListTab->setChecked(true);
        connect(m_deviceListTab, &QToolButton::clicked, this, [this] { emit tabSelected(DeviceListTab); });
        connect(m_settingsTab, &QToolButton::clicked, this, [this] { emit tabSelected(SettingsTab); });

        auto *separator = new QWidget(this);
        separator->setObjectName("titleBarSeparator");
        separator->setAttribute(Qt::WA_StyledBackground);
        separator->setFixedSize(1, 18);

        m_minimise = captionButton("minimiseBtn", tr("Minimise"), ":/assets/caption_minimise.svg",
                                   ":/assets/caption_minimise_hover.svg");
        connect(m_minimise, &QToolButton::clicked, this, [this] { window()->showMinimized(); });
        m_maximise = captionButton("maximiseBtn", tr("Maximise"), ":/assets/caption_maximise.svg", QString());
        // The window has a fixed size; the button is there so the caption looks familiar.
        m_maximise->setEnabled(false);

        layout->addWidget(m_deviceListTab, 0, Qt::AlignBottom);
        layout->addSpacing(2);
        layout->addWidget(m_settingsTab, 0, Qt::AlignBottom);
        layout->addSpacing(9);
        layout->addWidget(separator, 0, Qt::AlignVCenter);
        layout->addSpacing(9);
        layout->addWidget(m_minimise);
        layout->addWidget(m_maximise);
        // The keyboard goes left to right like the eye: the pages, then the caption.
        setTabOrder(m_deviceListTab, m_settingsTab);
        setTabOrder(m_settingsTab, m_minimise);
        setTabOrder(m_minimise, m_close);
    }
    layout->addWidget(m_close);
}

void TitleBar::setTitle(const QString &text)
{
    m_title->setText(text);
}

void TitleBar::setCurrentTab(Tab tab)
{
    if (!m_deviceListTab)
        return;
    (tab == SettingsTab ? m_settingsTab : m_deviceListTab)->setChecked(true);
    emit tabSelected(tab);
}

void TitleBar::mousePressEvent(QMouseEvent *event)
{
    // The buttons take their own presses, so a press that reaches the bar is on its empty area
    // (or on the icon or title, which take none).
    if (event->button() == Qt::LeftButton) {
        if (QWindow *handle = window()->windowHandle()) {
            handle->startSystemMove();
            emit moveStarted();
        }
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

bool TitleBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_close) {
        if (event->type() == QEvent::MouseButtonPress)
            m_close->setIcon(QIcon(":/assets/caption_close_pressed.svg"));
        else if (event->type() == QEvent::MouseButtonRelease)
            m_close->setIcon(m_closeIcon);
    }
    return QWidget::eventFilter(watched, event);
}

QToolButton *TitleBar::tabButton(const QString &objectName, const QString &tooltip, const QString &glyph)
{
    QIcon icon;
    icon.addFile(":/assets/" + glyph + ".svg", QSize(), QIcon::Normal, QIcon::Off);
    icon.addFile(":/assets/" + glyph + "_hover.svg", QSize(), QIcon::Active, QIcon::Off);
    icon.addFile(":/assets/" + glyph + "_selected.svg", QSize(), QIcon::Normal, QIcon::On);
    icon.addFile(":/assets/" + glyph + "_selected.svg", QSize(), QIcon::Active, QIcon::On);

    auto *button = new QToolButton(this);
    button->setObjectName(objectName);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setIcon(icon);
    button->setIconSize(QSize(16, 16));
    // Tab reaches it; a click does not leave a focus ring behind.
    button->setFocusPolicy(Qt::TabFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setCheckable(true);
    button->setAutoExclusive(true);
    button->setAutoRaise(true);
    button->setFixedSize(30, TITLEBAR_TAB_HEIGHT);
    return button;
}

QToolButton *TitleBar::captionButton(const QString &objectName, const QString &name, const QString &normal,
                                     const QString &hover)
{
    QIcon icon;
    icon.addFile(normal, QSize(), QIcon::Normal, QIcon::Off);
    if (hover.isEmpty())
        icon.addFile(normal, QSize(), QIcon::Disabled, QIcon::Off);
    else
        icon.addFile(hover, QSize(), QIcon::Active, QIcon::Off);

    auto *button = new QToolButton(this);
    button->setObjectName(objectName);
    button->setToolTip(name);
    button->setAccessibleName(name);
    button->setIcon(icon);
    button->setIconSize(QSize(12, 12));
    button->setFocusPolicy(Qt::TabFocus);
    button->setAutoRaise(true);
    button->setFixedWidth(46);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    return button;
}
