#pragma once

// Sends a short report to the maker's feedback service: an optional e-mail address, an
// optional description and, unless switched off, the log of this run and the one before. One
// JSON document is posted over HTTPS; the dialog closes accepted once the service took it, and
// otherwise stays open with the reason and everything the user wrote.

#include "ui/appdialog.h"

#include <QDateTime>
#include <QPointer>
#include <QUrl>

class QCheckBox;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;

class FeedbackDialog : public AppDialog
{
    Q_OBJECT

public:
    static constexpr int EmailLength = 254;
    static constexpr int DescriptionLength = 5000;
    // How long a transfer may go without moving a byte before it counts as failed.
    static constexpr int TransferTimeout = 20000;

    explicit FeedbackDialog(QWidget *parent = nullptr);

    void setStatus(const QString &text, bool error);
    void refreshSendButton();
    // For tests, which cannot wait out the product's timeout.
    void setTransferTimeout(int milliseconds) { m_transferTimeout = milliseconds; }

    // "Kestrelfen/<version> (<stage>; <product>; <architecture>)", as Latin-1 bytes.
    static QByteArray userAgent();
    // One part of the User-Agent's parenthesised list: printable ASCII without "(", ")" or
    // ";", white space collapsed, so no platform name can break the list.
    static QString cleanUserAgentPart(const QString &part);

    void done(int result) override;

    // Where no feedback address is set up, the report is saved instead: the file it gets,
    // named after `when`, in the documents folder (or the home folder without one), never
    // over an existing file.
    static QString reportPath(const QDateTime &when);
    // The report as that file holds it: e-mail, description and, when attached, the log.
    QString reportText() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Where reports go, read from the settings at each use; `problem` says why nothing can be
    // sent when the configuration is missing or unusable.
    struct Endpoint
    {
        QUrl url;
        QByteArray token;
        QString problem;
    };
    static Endpoint configuredEndpoint();

    void send();
    void saveReport();
    void fitSaveNote();
    // The height the content needs at the dialog's fixed width.
    void fitHeight();
    void onReplyFinished(QNetworkReply *reply, const Endpoint &endpoint);
    void setInputsEnabled(bool on);
    void limitDescription();

    QLineEdit *m_email = nullptr;
    QPlainTextEdit *m_description = nullptr;
    QCheckBox *m_attachLog = nullptr;
    QPushButton *m_send = nullptr;
    QPushButton *m_cancel = nullptr;
    QLabel *m_saveNote = nullptr;
    QLabel *m_status = nullptr;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    bool m_sending = false;
    bool m_saveOnly = false; // no feedback address: the report is saved as a file
    int m_transferTimeout = TransferTimeout;
};
