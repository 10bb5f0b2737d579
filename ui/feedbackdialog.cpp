#include "ui/feedbackdialog.h"

#include "base/logging.h"
#include "base/settings.h"
#include "core/node/identity.h"
#include "ui/formparts.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QSysInfo>

namespace {

const char Stage[] = "Beta";
const char FeedbackPath[] = "/feedback";

// The longest reason phrase of a failed answer that is worth showing; the service is trusted
// with nothing more.
constexpr int ReasonLength = 80;

} // namespace

FeedbackDialog::FeedbackDialog(QWidget *parent)
    : AppDialog(tr("Send feedback / bug report"), 440, parent)
{
    setObjectName("feedbackDialog");

    auto *intro = wrappedLabel(tr("Tell us what went wrong, or what you would like to see. Everything here is "
                                  "optional - send whatever you can."),
                               "dialogIntro");

    // No address at all: said before anything is typed, and the report can still leave as a
    // file that the person passes on.
    m_saveOnly = feedbackHost().isEmpty();
    m_saveNote = noteLabel(tr("This copy of Kestrelfen has no feedback address set up, so it cannot send "
                              "reports. Save the report as a file instead, and pass it on by e-mail or chat."),
                           QMargins(), this);
    m_saveNote->setObjectName("dialogNotice");
    m_saveNote->setFixedWidth(innerWidth());
    m_saveNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_saveNote->setVisible(m_saveOnly);
    fitSaveNote();

    auto *emailLabel = new QLabel(tr("Your email"), this);
    emailLabel->setObjectName("dialogLabel");
    m_email = new QLineEdit(this);
    m_email->setObjectName("dialogInput");
    m_email->setMaxLength(EmailLength);
    m_email->setPlaceholderText(tr("So we can reply. Leave blank to stay anonymous"));

    auto *descriptionLabel = new QLabel(tr("Description"), this);
    descriptionLabel->setObjectName("dialogLabel");
    m_description = new QPlainTextEdit(this);
    m_description->setObjectName("dialogTextArea");
    m_description->setFixedHeight(120);
    m_description->setPlaceholderText(tr("What happened, or what would you like to see?"));
    // Tab moves on to the next control instead of landing in the text.
    m_description->setTabChangesFocus(true);

    m_attachLog = switchBox(tr("Attach log"), this);
    m_attachLog->setChecked(true);
    QLabel *logNote = noteLabel(tr("The log describes this run and the one before it: the devices they found, the "
                                   "mounts they made, and anything that failed. It carries names of files and folders "
                                   "from the folder you share."),
                                QMargins(SwitchTextIndent, 0, 0, 0), this);

    m_send = dialogButton(this, m_saveOnly ? tr("Save report") : tr("Send feedback"), "dialogConnectBtn");
    m_send->setDefault(true);
    QPushButton *cancel = dialogButton(this, tr("Cancel"), "dialogCancelBtn");
    m_cancel = cancel;
    // Focus lands on Cancel while a report is on its way; Return must not then cancel it.
    cancel->setAutoDefault(false);

    // Wraps rather than elides: the reason of a failure is what the user needs to read, and
    // the room beside the buttons holds little more than "Could not send:".
    m_status = new QLabel(this);
    m_status->setObjectName("dialogStatus");
    m_status->setWordWrap(true);
    m_status->hide();
    // What the button bar leaves beside the two buttons, measured in their final look.
    m_send->ensurePolished();
    cancel->ensurePolished();
    m_status->setMaximumWidth(404 - m_send->sizeHint().width() - cancel->sizeHint().width() - 16);

    connect(m_send, &QPushButton::clicked, this, &FeedbackDialog::send);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_email, &QLineEdit::textChanged, this, &FeedbackDialog::refreshSendButton);
    connect(m_description, &QPlainTextEdit::textChanged, this, [this] {
        limitDescription();
        refreshSendButton();
    });
    connect(m_attachLog, &QCheckBox::toggled, this, &FeedbackDialog::refreshSendButton);

    contentLayout()->setContentsMargins(18, 18, 18, 0);
    contentLayout()->addWidget(intro);
    if (m_saveOnly) {
        contentLayout()->addSpacing(10);
        contentLayout()->addWidget(m_saveNote);
    }
    contentLayout()->addSpacing(16);
    contentLayout()->addWidget(emailLabel);
    contentLayout()->addSpacing(6);
    contentLayout()->addWidget(m_email);
    contentLayout()->addSpacing(12);
    contentLayout()->addWidget(descriptionLabel);
    contentLayout()->addSpacing(6);
    contentLayout()->addWidget(m_description);
    contentLayout()->addSpacing(16);
    contentLayout()->addWidget(m_attachLog);
    contentLayout()->addSpacing(3);
    contentLayout()->addWidget(logNote);
    contentLayout()->addSpacing(16);

    // Before the bar's stretch, and the only part that grows, so it has all the room it may take.
    buttonLayout()->insertWidget(0, m_status, 1);
    buttonLayout()->addWidget(cancel);
    buttonLayout()->addWidget(m_send);

    // Says at once when this copy has nowhere to send to, rather than after the user wrote.
    if (!m_saveOnly)
        setStatus(configuredEndpoint().problem, false);
    refreshSendButton();
    m_email->setFocus();
}

void FeedbackDialog::setStatus(const QString &text, bool error)
{
    m_status->setText(text);
    m_status->setToolTip(text);
    m_status->setVisible(!text.isEmpty());
    m_status->setProperty("error", error);
    m_status->style()->unpolish(m_status);
    m_status->style()->polish(m_status);
    // A reason on two lines makes the bar taller: grow rather than squeeze the fields above,
    // once the layout has measured the new text.
    if (isVisible())
        QMetaObject::invokeMethod(this, &FeedbackDialog::fitHeight, Qt::QueuedConnection);
}

void FeedbackDialog::refreshSendButton()
{
    const QString problem = m_saveOnly ? QString() : configuredEndpoint().problem;
    const bool somethingToSend = !m_email->text().trimmed().isEmpty()
        || !m_description->toPlainText().trimmed().isEmpty() || m_attachLog->isChecked();
    const bool ready = !m_sending && problem.isEmpty() && somethingToSend;
    m_send->setEnabled(ready);
    m_send->setCursor(ready ? Qt::PointingHandCursor : Qt::ArrowCursor);
    m_send->setToolTip(problem);
}

QByteArray FeedbackDialog::userAgent()
{
    return QStringLiteral("Kestrelfen/%1 (%2; %3; %4)")
        .arg(QStringLiteral(KESTRELFEN_VERSION), QLatin1String(Stage),
             cleanUserAgentPart(QSysInfo::prettyProductName()), cleanUserAgentPart(QSysInfo::currentCpuArchitecture()))
        .toLatin1();
}

QString FeedbackDialog::cleanUserAgentPart(const QString &part)
{
    QString kept;
    for (const QChar c : part) {
        // White space of any kind stays as a blank, so words never run together.
        const char16_t u = c.isSpace() ? u' ' : c.unicode();
        if (u >= 0x20 && u < 0x7f && u != u'(' && u != u')' && u != u';')
            kept += QChar(u);
    }
    return kept.simplified();
}

void FeedbackDialog::done(int result)
{
    // Closing while a report is on its way abandons it: a late answer must not accept a
    // dialog the user already closed.
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        m_reply->abort();
        m_reply->deleteLater();
        m_sending = false;
    }
    AppDialog::done(result);
}

FeedbackDialog::Endpoint FeedbackDialog::configuredEndpoint()
{
    Endpoint endpoint;
    const QString host = feedbackHost();
    const QString token = feedbackToken();
    if (host.isEmpty()) {
        endpoint.problem = tr("No feedback address set up");
        return endpoint;
    }
    // A host name or address with an optional port, and nothing that could move the request
    // elsewhere (a path, user information).
    static const QRegularExpression hostPattern(
        QStringLiteral(R"(^([A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?$)"));
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setAuthority(host, QUrl::StrictMode);
    url.setPath(QLatin1String(FeedbackPath));
    if (!hostPattern.match(host).hasMatch() || !url.isValid() || url.host().isEmpty()) {
        endpoint.problem = tr("Feedback address unusable");
        return endpoint;
    }
    static const QRegularExpression tokenPattern(QStringLiteral("^[A-Za-z0-9]*$"));
    if (!tokenPattern.match(token).hasMatch()) {
        endpoint.problem = tr("Feedback token unusable");
        return endpoint;
    }
    endpoint.url = url;
    endpoint.token = token.toLatin1();
    return endpoint;
}

void FeedbackDialog::send()
{
    if (m_sending)
        return;
    if (m_saveOnly) {
        saveReport();
        return;
    }
    const Endpoint endpoint = configuredEndpoint();
    if (!endpoint.problem.isEmpty()) {
        setStatus(endpoint.problem, false);
        refreshSendButton();
        return;
    }
    m_sending = true;

    const QJsonObject body{
        {QStringLiteral("machineId"), machineId()},
        {QStringLiteral("email"), m_email->text().trimmed()},
        {QStringLiteral("description"), m_description->toPlainText().trimmed()},
        {QStringLiteral("log"), m_attachLog->isChecked() ? recentLogText() : QString()},
    };
    QNetworkRequest request(endpoint.url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("User-Agent", userAgent());
    if (!endpoint.token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + endpoint.token);
    request.setTransferTimeout(m_transferTimeout);
    // A redirect would carry the report, and perhaps the token, to a place nobody configured.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    m_reply = m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    connect(m_reply, &QNetworkReply::finished, this,
            [this, reply = m_reply.data(), endpoint] { onReplyFinished(reply, endpoint); });

    setInputsEnabled(false);
    refreshSendButton();
    setStatus(tr("Sending..."), false);
}

void FeedbackDialog::onReplyFinished(QNetworkReply *reply, const Endpoint &endpoint)
{
    reply->deleteLater();
    m_reply = nullptr;
    m_sending = false;

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300) {
        accept();
        return;
    }

    QString reason;
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        // Only the transfer timeout cancels a reply that is still connected to this dialog.
        reason = tr("the service did not answer in time");
    } else if (status != 0) {
        // The service answered: its status says it all, without the address Qt's text names.
        const QString phrase = cleanUserAgentPart(
            QString::fromLatin1(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()));
        reason = tr("the service answered %1")
                     .arg(QStringLiteral("%1 %2").arg(status).arg(phrase.left(ReasonLength)).trimmed());
    } else {
        // Qt's texts may name the host; the address is configuration and is shown nowhere.
        reason = reply->errorString();
        const QString service = tr("the feedback service");
        for (const QString &secret : {endpoint.url.toString(), endpoint.url.authority(), endpoint.url.host()})
            reason.replace(secret, service, Qt::CaseInsensitive);
        if (!endpoint.token.isEmpty())
            reason.replace(QString::fromLatin1(endpoint.token), QStringLiteral("…"));
    }
    qWarning() << "[FeedbackDialog] could not send the report:" << reason << "http status:" << status;

    setInputsEnabled(true);
    refreshSendButton();
    setStatus(tr("Could not send: %1").arg(reason), true);
}

QString FeedbackDialog::reportPath(const QDateTime &when)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    // No colon: the name must be usable on every platform the report may travel to.
    const QString stem = QStringLiteral("Kestrelfen report %1").arg(when.toString(QStringLiteral("yyyy-MM-dd HHmm")));
    QString path = QDir(folder).filePath(stem + QStringLiteral(".txt"));
    for (int k = 2; QFileInfo::exists(path); ++k)
        path = QDir(folder).filePath(QStringLiteral("%1 (%2).txt").arg(stem).arg(k));
    return path;
}

QString FeedbackDialog::reportText() const
{
    // For the makers, who read English: the labels are not translated.
    QString text = QStringLiteral("Kestrelfen feedback report\n");
    text += QStringLiteral("version:   %1 (%2)\n").arg(QStringLiteral(KESTRELFEN_VERSION), QLatin1String(Stage));
    text += QStringLiteral("system:    %1\n").arg(QString::fromLatin1(userAgent()));
    text += QStringLiteral("machine:   %1\n").arg(machineId());
    text += QStringLiteral("written:   %1\n").arg(QDateTime::currentDateTime().toString(Qt::ISODate));
    text += QStringLiteral("email:     %1\n\n").arg(m_email->text().trimmed());
    text += QStringLiteral("description:\n%1\n\n").arg(m_description->toPlainText().trimmed());
    if (m_attachLog->isChecked())
        text += recentLogText();
    return text;
}

void FeedbackDialog::fitHeight()
{
    // Not adjustSize(), which caps a window at two thirds of the screen's height and so
    // squeezes the fields together on a small screen.
    QLayout *content = layout();
    resize(width(), content->hasHeightForWidth() ? content->totalHeightForWidth(width()) : sizeHint().height());
}

void FeedbackDialog::fitSaveNote()
{
    // A wrapped label gets the height its text needs at its width; left to the layout, the
    // dialog comes out too short and squeezes the fields together.
    m_saveNote->ensurePolished();
    m_saveNote->setMinimumHeight(m_saveNote->heightForWidth(innerWidth()));
}

void FeedbackDialog::saveReport()
{
    const QString path = reportPath(QDateTime::currentDateTime());
    const QByteArray bytes = reportText().toUtf8();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        qWarning() << "[FeedbackDialog] could not save the report:" << path << file.errorString();
        setStatus(tr("Could not save: %1").arg(file.errorString()), true);
        return;
    }
    qInfo() << "[FeedbackDialog] report saved as" << path;
    m_saveNote->setText(tr("Saved as %1\n\nAttach this file to an e-mail or message to the makers.")
                            .arg(QDir::toNativeSeparators(path)));
    fitSaveNote();
    setStatus(tr("Saved"), false);
    m_cancel->setText(tr("Close"));
    // The person may save again after a change; the next file gets a name of its own.
    refreshSendButton();
}

void FeedbackDialog::showEvent(QShowEvent *event)
{
    // Measured now that the stylesheet has set every font: the fixed width kept Qt from
    // sizing the dialog when it was shown, and a height from before would squeeze the fields.
    fitHeight();
    AppDialog::showEvent(event);
    // Opened from the tray while the main window is hidden: appear where the user is looking.
    const QWidget *owner = parentWidget();
    if (owner && owner->window()->isVisible())
        return;
    const QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    move(screen->availableGeometry().center() - rect().center());
}

void FeedbackDialog::setInputsEnabled(bool on)
{
    m_email->setEnabled(on);
    m_description->setEnabled(on);
    m_attachLog->setEnabled(on);
}

void FeedbackDialog::limitDescription()
{
    const QString text = m_description->toPlainText();
    if (text.size() <= DescriptionLength)
        return;
    // Never keep half of a character that takes two UTF-16 units.
    const int kept = text.at(DescriptionLength - 1).isHighSurrogate() ? DescriptionLength - 1 : DescriptionLength;
    const int position = m_description->textCursor().position();
    {
        const QSignalBlocker blocker(m_description);
        m_description->setPlainText(text.left(kept));
    }
    QTextCursor cursor = m_description->textCursor();
    cursor.setPosition(std::min(position, kept));
    m_description->setTextCursor(cursor);
}
