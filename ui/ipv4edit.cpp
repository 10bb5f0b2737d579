/*
 * Edits an IPv4 address in four line edits, held in m_octets, and keeps the start values in
 * m_initial for comparing and reverting. Edited text reaches onOctetEdited, which first lets
 * distribute take dotted text and otherwise moves on when the octet is full. Key presses and focus
 * changes pass through eventFilter before the field handles them. Whichever way the texts change,
 * addressChanged follows once they are all in place.
 */
#include "ui/ipv4edit.h"

#include "ui/octetvalidator.h"
#include "ui/styleproperty.h"

#include <QHBoxLayout>
#include <QHostAddress>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>

IPv4Edit::IPv4Edit(QWidget *parent)
    : QWidget(parent)
{
    setObjectName("ipEdit");
    setAttribute(Qt::WA_StyledBackground);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->setSpacing(0);
    auto *validator = new OctetValidator(this);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            auto *dot = new QLabel(".", this);
            dot->setObjectName("ipDot");
            dot->setAlignment(Qt::AlignCenter);
            dot->setFixedWidth(7);
            layout->addWidget(dot);
        }
        auto *field = new QLineEdit(this);
        field->setObjectName("ipOctet");
        field->setAlignment(Qt::AlignCenter);
        field->setFixedWidth(28);
        // Four fields with only drawn dots between them: a screen reader says which one it is in.
        field->setAccessibleName(tr("IP address, part %1 of 4").arg(i + 1));
        field->setValidator(validator);
        field->installEventFilter(this);
        // textEdited is not emitted by setText, so filling the fields from distribute,
        // setInitialAddress or revert does not come back into onOctetEdited.
        connect(field, &QLineEdit::textEdited, this, [this, i](const QString &text) { onOctetEdited(i, text); });
        layout->addWidget(field);
        m_octets[i] = field;
    }
}

QString IPv4Edit::address() const
{
    QStringList parts;
    for (QLineEdit *field : m_octets) {
        if (field->text().isEmpty())
            return QString();
        parts << field->text();
    }
    return parts.join(u'.');
}

void IPv4Edit::setInitialAddress(const QString &text, Start start)
{
    // Four dotted parts only: the parser would also take short forms such as 10.1.2.
    QHostAddress parsed;
    if (text.count(u'.') != 3 || !parsed.setAddress(text) || parsed.protocol() != QAbstractSocket::IPv4Protocol)
        return;
    const quint32 value = parsed.toIPv4Address();
    for (int i = 0; i < 4; ++i)
        m_initial[i] = QString::number((value >> (24 - 8 * i)) & 0xff);
    // Cleared in the start values too, so that an untouched network part counts as unchanged and
    // revert empties the fourth field again.
    if (start == NetworkPart)
        m_initial[3].clear();
    for (int i = 0; i < 4; ++i)
        m_octets[i]->setText(m_initial[i]);
    emit addressChanged();
}

QString IPv4Edit::initialText() const
{
    // setInitialAddress fills the first octet whenever it takes an address, so an empty one means
    // there is no start yet.
    if (m_initial[0].isEmpty())
        return QString();
    return QStringList(m_initial.begin(), m_initial.end()).join(u'.');
}

bool IPv4Edit::isUnchanged() const
{
    // Compares texts, not numbers, so "01" differs from "1". With no start taken, four empty
    // fields count as unchanged.
    for (int i = 0; i < 4; ++i) {
        if (m_octets[i]->text() != m_initial[i])
            return false;
    }
    return true;
}

void IPv4Edit::revert()
{
    for (int i = 0; i < 4; ++i)
        m_octets[i]->setText(m_initial[i]);
    emit addressChanged();
    focusFirstEmpty();
}

void IPv4Edit::focusFirstEmpty()
{
    for (int i = 0; i < 4; ++i) {
        if (m_octets[i]->text().isEmpty()) {
            m_octets[i]->setFocus();
            return;
        }
    }
    // With all four filled, the last is selected, ready to be typed over.
    focusOctet(3, true);
}

void IPv4Edit::onOctetEdited(int index, const QString &text)
{
    // distribute has already set the focus and emitted addressChanged, so nothing is left to do.
    if (distribute(index, text))
        return;
    bool ok = false;
    const int value = text.toInt(&ok);
    // 26 or more: no further digit could keep the octet at 255 or below.
    const bool full = text.size() == 3 || (ok && value * 10 > 255);
    // "25" stays, as 250 to 255 are still possible, while "26" moves on. The last field has
    // nowhere to go.
    if (full && index < 3)
        focusOctet(index + 1, true);
    emit addressChanged();
}

bool IPv4Edit::distribute(int index, const QString &text)
{
    if (text.isEmpty() || !text.contains(u'.'))
        return false;
    const QStringList parts = text.split(u'.');
    int last = index;
    // "192.168." in the first field fills two fields, clears the third for the empty part and puts
    // the focus there. Parts that would fall past the fourth field are dropped.
    for (int k = 0; k < parts.size() && index + k <= 3; ++k) {
        const QString &part = parts[k];
        bool ok = false;
        const int value = part.toInt(&ok);
        bool digits = !part.isEmpty();
        // toInt alone would also accept a sign, as in "+5".
        for (const QChar c : part)
            digits = digits && OctetValidator::isAsciiDigit(c);
        if (digits && ok && value <= 255) {
            m_octets[index + k]->setText(part);
            last = index + k;
        } else {
            m_octets[index + k]->clear();
        }
    }
    focusOctet(last == 3 ? 3 : last + 1, true);
    emit addressChanged();
    return true;
}

void IPv4Edit::focusOctet(int index, bool selectAll)
{
    m_octets[index]->setFocus();
    if (selectAll)
        m_octets[index]->selectAll();
}

void IPv4Edit::refreshFocused()
{
    bool focused = false;
    for (QLineEdit *field : m_octets)
        focused = focused || field->hasFocus();
    setStyleProperty(this, "focused", focused);
}

bool IPv4Edit::eventFilter(QObject *watched, QEvent *event)
{
    const auto found = std::find(m_octets.begin(), m_octets.end(), watched);
    if (found == m_octets.end())
        return QWidget::eventFilter(watched, event);
    const int index = int(found - m_octets.begin());
    QLineEdit *field = *found;

    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        // After the focus change completes: while it runs, neither field has focus yet.
        QMetaObject::invokeMethod(this, "refreshFocused", Qt::QueuedConnection);
        // A click that focuses the field places its cursor after this event, so the selection
        // is made later. Moves by key set their own selection and cursor, which must stand.
        if (event->type() == QEvent::FocusIn && static_cast<QFocusEvent *>(event)->reason() == Qt::MouseFocusReason)
            QTimer::singleShot(0, field, [field] { field->selectAll(); });
        // Focus events are only watched; the field must still get them.
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;

    const auto *key = static_cast<QKeyEvent *>(event);
    const bool atStart = field->cursorPosition() == 0 && !field->hasSelectedText();
    const bool atEnd = field->cursorPosition() == field->text().size() && !field->hasSelectedText();
    switch (key->key()) {
    case Qt::Key_Left:
    case Qt::Key_Backspace:
        // Inside the text, or with a selection, the key is left to the field itself.
        if (!atStart)
            return false;
        // Backspace here only moves to the end of the previous field and deletes nothing; the next
        // press removes a digit there. In the first field the key is swallowed.
        if (index > 0) {
            QLineEdit *previous = m_octets[index - 1];
            previous->setFocus();
            previous->deselect();
            previous->end(false);
        }
        return true;
    case Qt::Key_Right:
        if (!atEnd)
            return false;
        if (index < 3)
            focusOctet(index + 1, true);
        return true;
    case Qt::Key_Period:
    case Qt::Key_Comma:
        // After "192" the focus has already moved on, to a field that is empty or wholly selected.
        // A dot typed then out of habit must not skip that field, so it is swallowed without a
        // move.
        if (!field->text().isEmpty() && field->selectedText() != field->text() && index < 3)
            focusOctet(index + 1, true);
        return true;
    default: return false;
    }
}
