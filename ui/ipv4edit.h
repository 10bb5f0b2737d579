#pragma once

// Four one-octet fields with drawn dots between them that behave as one field: typing advances
// when no further digit could fit, the arrow keys and Backspace cross fields, dot and comma
// move on, and a dotted address pasted into any field is spread over the fields from there.

#include <QString>
#include <QWidget>

#include <array>

class QLineEdit;

class IPv4Edit : public QWidget
{
    Q_OBJECT

public:
    explicit IPv4Edit(QWidget *parent = nullptr);

    // The four texts joined with "." when none is empty, as typed (leading zeros stay); else empty.
    QString address() const;
    enum Start {
        NetworkPart, // the first three octets; the fourth stays empty
        WholeAddress
    };
    // Takes `text`, or its network part, as the start and shows it; text that is not an IPv4
    // address changes nothing.
    void setInitialAddress(const QString &text, Start start = NetworkPart);
    // The start as text ("192.168.1." for a network part), or empty when there is none.
    QString initialText() const;
    bool isUnchanged() const;
    void revert();
    void focusFirstEmpty();

    QLineEdit *octet(int index) const { return m_octets[index]; }

signals:
    void addressChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onOctetEdited(int index, const QString &text);
    bool distribute(int index, const QString &text);
    void focusOctet(int index, bool selectAll);
    Q_INVOKABLE void refreshFocused();

    std::array<QLineEdit *, 4> m_octets{};
    std::array<QString, 4> m_initial;
};
