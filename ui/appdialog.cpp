/*
 * Builds the frame its subclasses fill: a shadow widget, and a column of title bar, content area
 * and button bar. The constructor leaves the content layout empty, and a subclass adds its widgets
 * through the two layout accessors. Each show centres the dialog on its owner and lays a dimming
 * widget over the owner's window; hiding deletes that widget again.
 */
#include "ui/appdialog.h"

#include "ui/compositor.h"
#include "ui/titlebar.h"
#include "ui/windowshadow.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

AppDialog::AppDialog(const QString &title, int contentWidth, QWidget *parent)
    : QDialog(parent)
    , m_contentWidth(contentWidth)
{
    setWindowTitle(title);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    m_shadow = makeWindowShadow(this);
    // The margins are the room the shadow is drawn in, where a compositor draws it.
    const bool composited = compositorRunning();
    applyCompositing(this, m_shadow, composited);
    setFixedWidth(contentWidth + 2 * shadowMargin(composited));

    m_titleBar = new TitleBar(true, this);
    m_titleBar->setTitle(title);

    auto *content = new QWidget(this);
    content->setObjectName("dialogContent");
    content->setAttribute(Qt::WA_StyledBackground);
    m_contentLayout = new QVBoxLayout(content);
    m_contentLayout->setContentsMargins(18, 18, 18, 18);
    m_contentLayout->setSpacing(0);

    auto *buttonBar = new QWidget(this);
    buttonBar->setObjectName("dialogButtonBar");
    buttonBar->setAttribute(Qt::WA_StyledBackground);
    m_buttonLayout = new QHBoxLayout(buttonBar);
    m_buttonLayout->setContentsMargins(18, 14, 18, 14);
    m_buttonLayout->setSpacing(8);
    m_buttonLayout->addStretch();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_titleBar);
    layout->addWidget(content);
    layout->addWidget(buttonBar);
}

QPushButton *AppDialog::dialogButton(QWidget *parent, const QString &text, const QString &objectName)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel *AppDialog::wrappedLabel(const QString &text, const QString &objectName)
{
    auto *label = new QLabel(text, this);
    label->setObjectName(objectName);
    label->setWordWrap(true);
    // The fixed width settles where the text wraps, and so how tall the label gets: a content
    // width of 420 gives 420 - 38 = 382.
    label->setFixedWidth(innerWidth());
    return label;
}

void AppDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // The shadow is not in the layout, so it has to follow the dialog's size by hand.
    m_shadow->setGeometry(contentsRect());
}

void AppDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // After the base class, whose showEvent may place the dialog itself: this position has to be
    // the last one set.
    centreOnOwner();
    if (QWidget *owner = parentWidget()) {
        QWidget *window = owner->window();
        // The window behind is dimmed over its whole frame while the dialog is up.
        if (!m_dim) {
            // A child of the owner's window, not of the dialog, so it can cover that window.
            m_dim = new QWidget(window);
            m_dim->setObjectName("dialogDim");
            m_dim->setAttribute(Qt::WA_StyledBackground);
        }
        m_dim->setGeometry(window->contentsRect());
        m_dim->raise();
        m_dim->show();
    }
}

void AppDialog::centreOnOwner()
{
    // Centre on the whole top-level window, shadow margins included on both, so the visible
    // frames are concentric.
    if (QWidget *owner = parentWidget())
        move(owner->window()->frameGeometry().center() - rect().center());
}

void AppDialog::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    // Does nothing when there was no owner to dim. The QPointer turns null by itself, so the next
    // show makes a new widget.
    delete m_dim;
}
