// The feedback dialog against a real HTTPS service on loopback: a throwaway certificate made
// with openssl, trusted by this process only, and a small server that records every request
// and answers as the test case says.

#include "base/logging.h"
#include "core/node/identity.h"
#include "testsupport.h"
#include "ui/feedbackdialog.h"

#include <QCheckBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

// One HTTP request as the service saw it. Tests read the fields directly, so onReadyRead() stores
// one only once the whole body has arrived.
struct Request
{
    QByteArray method;
    QByteArray path;
    // Lookups have to use lower-case names as well. A header that was not sent reads as an empty
    // value, and a repeated one keeps its last value.
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// A one-page HTTPS service. It reads whole requests and answers each with `status`, or never
// answers at all while `status` is 0.
class Service : public QObject
{
public:
    Service(const QSslCertificate &certificate, const QSslKey &key)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(certificate);
        tls.setPrivateKey(key);
        // The service does not ask the client for a certificate. This leaves the client's own
        // check of the service's certificate untouched, which the "certificate not trusted" case
        // depends on.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(tls);
        // A TLS server queues a connection here only after its handshake has finished, so a client
        // that rejects the certificate never gets as far as onReadyRead(). The loop empties the
        // queue, since one signal may stand for several connections.
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QIODevice::readyRead, this, [this, socket] { onReadyRead(socket); });
        });
    }

    // Port 0 lets the system pick a free port, which port() then reports. failures() passes a
    // fixed port to come back where an earlier service was listening.
    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    quint16 port() const { return m_server.serverPort(); }

    // Read at the moment a request is complete, so a test may change it between two attempts on
    // the same service.
    int status = 200;
    // In order of completion, including requests that are never answered. cancelWhileSending()
    // relies on that to know its report has arrived.
    QList<Request> requests;

private:
    // Called for every piece of data on a connection. A request may come in several pieces, so the
    // bytes are gathered per socket, and until head and body are both complete the method returns
    // and leaves the buffer as it is. The head is then parsed again from the start at the next
    // call.
    void onReadyRead(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        // The request line "POST /feedback HTTP/1.1" gives three parts, of which the first two are
        // kept. trimmed() drops the '\r' left over from splitting at '\n', and value() gives an
        // empty string where a part is missing.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Only the first colon separates name and value, so a Host header keeps the port in
            // its value.
            const qsizetype colon = lines[i].indexOf(':');
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // Without a Content-Length header the conversion gives 0, and the request is complete as
        // soon as its head is.
        const qsizetype length = request.headers.value("content-length").toLongLong();
        // The 4 is the blank line's "\r\n\r\n". With a head of 200 bytes and a length of 50, the
        // body is complete once 254 bytes are there.
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        // The connection stays open after the answer, so a second request on it has to start with
        // an empty buffer.
        buffer.clear();
        // Recorded before the status is looked at, so a stalled request is visible to the test
        // too.
        requests.append(request);
        if (status == 0)
            return;
        // The client shows this phrase to the user: the "HTTP error" case expects "500 Internal
        // Server Error" in the dialog's status line.
        const QByteArray reason = status < 300 ? "OK" : "Internal Server Error";
        // The length of 2 matches the body "no". It tells the client where the answer ends, as the
        // connection is not closed.
        socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
                      + "\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nno");
    }

    QSslServer m_server;
    // Bytes of the request still being received, one entry per connection. operator[] adds an
    // empty entry when a socket first delivers data.
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// A certificate for 127.0.0.1 and its key, made by openssl in `folder`.
bool makeCertificate(const QString &folder, const QString &name, QSslCertificate *certificate, QSslKey *key)
{
    // The name keeps the files of several certificates apart in one folder.
    const QString certPath = folder + "/" + name + ".pem";
    const QString keyPath = folder + "/" + name + ".key";
    QProcess openssl;
    // The certificate is self-signed, so it can itself be added as the authority to trust.
    // "-nodes" leaves the key without a passphrase, so QSslKey can read it unaided, and the
    // subjectAltName entry makes the certificate valid for the IP address the dialog connects to.
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1", "-keyout", keyPath, "-out", certPath});
    // waitForFinished() also returns false when openssl cannot be started, so a machine without it
    // fails here rather than at the missing files.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return false;
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return false;
    *certificate = QSslCertificate(&certFile);
    *key = QSslKey(&keyFile, QSsl::Rsa);
    // Both constructors give a null object for content they cannot parse, so a damaged file is
    // reported like a failed run.
    return !certificate->isNull() && !key->isNull();
}

// A token as the service hands them out: 128 letters and digits.
QString serviceToken()
{
    // The same text at every call, so a test can configure it in one place and compare against a
    // fresh call in another.
    QString token;
    for (int i = 0; i < 128; ++i)
        token += QChar("Kf7q2ZxY9wB4"[i % 12]);
    return token;
}

// Writes the two settings the dialog takes its service from. Tests about its initial state call
// this before constructing the dialog; failures() calls it again while the dialog is open.
void configure(const QString &host, const QString &token)
{
    QSettings settings;
    settings.setValue("feedback/host", host);
    settings.setValue("feedback/token", token);
}

// Gives an empty string when the log cannot be opened, so a check that something is absent means
// little on its own. failures() therefore first checks that an expected line is present.
QString logText()
{
    QFile file(logFolder() + "/tst_feedbackdialog.log");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The dialog's widgets, found by object name and type. They belong to the dialog, so a Parts must
// not be used after it is gone. findChild() gives null when a name or type no longer matches, and
// the tests use the pointers without checking, so renaming an object in the dialog means changing
// it here.
struct Parts
{
    explicit Parts(FeedbackDialog &dialog)
        : email(dialog.findChild<QLineEdit *>("dialogInput"))
        , description(dialog.findChild<QPlainTextEdit *>("dialogTextArea"))
        , attachLog(dialog.findChild<QCheckBox *>("settingsSwitch"))
        , send(dialog.findChild<QPushButton *>("dialogConnectBtn"))
        , cancel(dialog.findChild<QPushButton *>("dialogCancelBtn"))
        , status(dialog.findChild<QLabel *>("dialogStatus"))
    { }
    QLineEdit *email;
    QPlainTextEdit *description;
    QCheckBox *attachLog;
    QPushButton *send;
    QPushButton *cancel;
    QLabel *status;
};

} // namespace

// Qt Test runs initTestCase() once and init() before each test function and each row of its data.
// The certificates are made once and shared, as generating keys is slow, while the settings and
// the service are fresh for every row.
class TestFeedbackDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void sendsTheReport();
    void sendsWhatWasGiven_data();
    void sendsWhatWasGiven();
    void failures_data();
    void failures();
    void cancelWhileSending();
    void configuration_data();
    void configuration();
    void sendNeedsSomething();
    void descriptionLimit_data();
    void descriptionLimit();
    void userAgentParts_data();
    void userAgentParts();
    void placement();
    void savesWithoutAService();

private:
    QTemporaryDir m_certificates;
    QSslCertificate m_trusted;
    QSslKey m_trustedKey;
    // Valid for the same address as m_trusted but never added to the trusted authorities, so a
    // service using it fails only on trust.
    QSslCertificate m_stranger;
    QSslKey m_strangerKey;
    // Replaced by init(). It is null only within failures(), which drops it to free its port.
    std::unique_ptr<Service> m_service;
};

void TestFeedbackDialog::initTestCase()
{
    // Has to come first: init() clears all settings and savesWithoutAService() deletes the
    // documents folder, and neither may be the user's own.
    TestSupport::isolateUserFolders();
    // QSettings objects made without arguments need these names to find their storage, so they are
    // set before the first one is used.
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrelfen"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrelfen"));
    // The name decides the log file that logText() opens and that the report's "this run" heading
    // mentions.
    QVERIFY(setupLogging("tst_feedbackdialog", false));
    // A skip here skips all the tests in the class, and comes before any time is spent on openssl.
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    QVERIFY(makeCertificate(m_certificates.path(), "trusted", &m_trusted, &m_trustedKey));
    QVERIFY(makeCertificate(m_certificates.path(), "stranger", &m_stranger, &m_strangerKey));
    // Only this process trusts the throwaway certificate, as it would a real service's.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The default configuration applies to connections set up afterwards, so this must happen
    // before a dialog sends anything. The other certificate is left out on purpose.
    tls.addCaCertificate(m_trusted);
    QSslConfiguration::setDefaultConfiguration(tls);
}

void TestFeedbackDialog::init()
{
    // Settings outlive a test, so without this a host or token from one row would reach the next.
    QSettings().clear();
    // Assigning destroys the previous service with its connections, and the new one starts with
    // status 200 and no recorded requests.
    m_service = std::make_unique<Service>(m_trusted, m_trustedKey);
    QVERIFY(m_service->listen());
    // Only possible after listen(), since the port is not known before.
    configure("127.0.0.1:" + QString::number(m_service->port()), serviceToken());
}

void TestFeedbackDialog::sendsTheReport()
{
    // Logged before sending, so the attached log must contain it; the check near the end looks for
    // this text.
    qInfo() << "[TestFeedbackDialog] a line the report carries";
    FeedbackDialog dialog;
    Parts parts(dialog);
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(parts.email->hasFocus());
    // The blanks around both texts are typed on purpose: the request must carry them trimmed,
    // while the line break inside the description has to survive.
    QTest::keyClicks(parts.email, "  someone@example.org  ");
    QTest::keyClicks(parts.description, "  It stopped.");
    QTest::keyClick(parts.description, Qt::Key_Return);
    QTest::keyClicks(parts.description, "Then it went on.  ");

    // The click is handled before mouseClick() returns, and the answer needs the event loop, so
    // the checks that follow see the dialog while sending, without a race.
    QTest::mouseClick(parts.send, Qt::LeftButton);
    // In flight: nothing can be changed or sent twice.
    QCOMPARE(parts.status->text(), QString("Sending..."));
    QVERIFY(parts.status->isVisibleTo(&dialog));
    QVERIFY(!parts.status->property("error").toBool());
    QVERIFY(!parts.email->isEnabled() && !parts.description->isEnabled() && !parts.attachLog->isEnabled());
    QVERIFY(!parts.send->isEnabled());
    QVERIFY(parts.cancel->isEnabled());
    // Both attempts must do nothing. If either got through, the service would have more than the
    // one request counted below.
    QTest::mouseClick(parts.send, Qt::LeftButton);
    QTest::keyClick(&dialog, Qt::Key_Return);

    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(m_service->requests.size(), 1);

    const Request &request = m_service->requests[0];
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/feedback"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(request.headers.value("authorization"), "Bearer " + serviceToken().toLatin1());
    QCOMPARE(request.headers.value("user-agent"), FeedbackDialog::userAgent());
    // The two parts in parentheses may not contain parentheses or semicolons, as those are the
    // separators. The version is written out, so this line changes along with it.
    QVERIFY2(QRegularExpression(R"(^Kestrelfen/0\.5\.0 \(Beta; [^();]+; [^();]+\)$)")
                 .match(QString::fromLatin1(request.headers.value("user-agent")))
                 .hasMatch(),
             request.headers.value("user-agent").constData());

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Compact: nothing between the members.
    QVERIFY(!request.body.contains('\n'));
    const QJsonObject body = document.object();
    // keys() is sorted, so the expected list is alphabetical, and comparing whole lists also rules
    // out additional members.
    QCOMPARE(body.keys(), QStringList({"description", "email", "log", "machineId"}));
    QCOMPARE(body["machineId"].toString(), machineId());
    QCOMPARE(body["email"].toString(), QString("someone@example.org"));
    QCOMPARE(body["description"].toString(), QString("It stopped.\nThen it went on."));
    const QString log = body["log"].toString();
    QVERIFY(log.contains("======== this run: tst_feedbackdialog.log ========\n"));
    QVERIFY(log.contains("[TestFeedbackDialog] a line the report carries"));
    // The log as it was when sent: the current text starts with it.
    QVERIFY(recentLogText().startsWith(log.chopped(1)));
}

void TestFeedbackDialog::sendsWhatWasGiven_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("attachLog");
    QTest::addColumn<QString>("token");
    QTest::newRow("only the log, no token") << ""
                                            << "" << true << "";
    // The description trims to nothing, so here the email address alone makes the report worth
    // sending.
    QTest::newRow("blank description, no log") << "me@example.org"
                                               << "   \n  " << false << serviceToken();
    QTest::newRow("only a description") << ""
                                        << "idea" << false << serviceToken();
}

void TestFeedbackDialog::sendsWhatWasGiven()
{
    QFETCH(QString, email);
    QFETCH(QString, description);
    QFETCH(bool, attachLog);
    QFETCH(QString, token);
    // Replaces what init() configured, as the token differs by row. An empty one must lead to no
    // Authorization header at all.
    configure("127.0.0.1:" + QString::number(m_service->port()), token);

    FeedbackDialog dialog;
    Parts parts(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    parts.email->setText(email);
    parts.description->setPlainText(description);
    parts.attachLog->setChecked(attachLog);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    QTest::mouseClick(parts.send, Qt::LeftButton);
    QTRY_COMPARE(accepted.size(), 1);

    // value(0) gives an empty Request when none was recorded, so the checks fail instead of the
    // test crashing. The const reference keeps the returned copy alive.
    const Request &request = m_service->requests.value(0);
    QCOMPARE(request.headers.contains("authorization"), !token.isEmpty());
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // All four members are there and are strings even when the user left them out: an omitted log
    // is sent as "", not dropped.
    QCOMPARE(body.size(), 4);
    for (const char *member : {"machineId", "email", "description", "log"})
        QVERIFY2(body[member].isString(), member);
    QCOMPARE(body["email"].toString(), email.trimmed());
    QCOMPARE(body["description"].toString(), description.trimmed());
    QCOMPARE(body["log"].toString().isEmpty(), !attachLog);
}

void TestFeedbackDialog::failures_data()
{
    // "kind" selects how the service misbehaves and "reason" is the text that must appear within
    // the status line.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("HTTP error") << "error"
                                << "the service answered 500 Internal Server Error";
    QTest::newRow("connection refused") << "refused"
                                        << "Connection refused";
    QTest::newRow("stalled") << "stall"
                             << "the service did not answer in time";
    QTest::newRow("certificate not trusted") << "stranger"
                                             << "SSL handshake failed";
}

void TestFeedbackDialog::failures()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    // Taken before the "refused" case destroys the service, as the port is still needed for the
    // dialog and for the retry.
    quint16 port = m_service->port();
    std::unique_ptr<Service> stranger;
    if (kind == "error") {
        m_service->status = 500;
    } else if (kind == "stall") {
        m_service->status = 0;
    } else if (kind == "refused") {
        // A port nobody listens on until the retry below.
        m_service.reset();
    } else {
        // A second service on a port of its own, while m_service keeps running for the retry.
        stranger = std::make_unique<Service>(m_stranger, m_strangerKey);
        QVERIFY(stranger->listen());
        port = stranger->port();
    }
    const QString host = "127.0.0.1:" + QString::number(port);
    configure(host, serviceToken());

    FeedbackDialog dialog;
    // Keeps the stalled case short. It has to be set before sending, and the 10 seconds allowed
    // below leave ample room for it.
    dialog.setTransferTimeout(300);
    Parts parts(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClicks(parts.email, "someone@example.org");
    QTest::keyClicks(parts.description, "What I wrote.");
    parts.attachLog->setChecked(false);
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::mouseClick(parts.send, Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(parts.status->text().startsWith("Could not send: "), 10000);
    QVERIFY2(parts.status->text().contains(reason), qPrintable(parts.status->text()));
    QCOMPARE(parts.status->toolTip(), parts.status->text());
    QVERIFY(parts.status->property("error").toBool());
    QVERIFY(parts.status->isVisibleTo(&dialog));
    QVERIFY(dialog.isVisible());
    QCOMPARE(finished.size(), 0);
    // A reason on more than one line grows the dialog; the fields above keep their room.
    QTRY_VERIFY(parts.description->geometry().bottom() + 16 < parts.attachLog->geometry().top());
    // The longer status text must not be paid for by squeezing the description field.
    QCOMPARE(parts.description->height(), 120);
    // Everything the user wrote is still there, and can be sent again.
    QCOMPARE(parts.email->text(), QString("someone@example.org"));
    QCOMPARE(parts.description->toPlainText(), QString("What I wrote."));
    QVERIFY(!parts.attachLog->isChecked());
    QVERIFY(parts.email->isEnabled() && parts.description->isEnabled() && parts.attachLog->isEnabled());
    QVERIFY(parts.send->isEnabled());

    // The warning is in the log; the address and the token are nowhere, neither there nor shown.
    const QString log = logText();
    // Also proves that the log could be read, without which the absence checks below would pass on
    // an empty string.
    QVERIFY(log.contains("[FeedbackDialog] could not send the report:"));
    // The bare address is listed as well because a network error may name the address without the
    // port.
    for (const QString &secret : {serviceToken(), host, QString("127.0.0.1")}) {
        QVERIFY2(!log.contains(secret), qPrintable(secret));
        QVERIFY2(!parts.status->text().contains(secret), qPrintable(parts.status->text()));
    }

    // A later attempt that reaches the service closes the dialog accepted.
    if (!m_service) {
        // Only after "refused". The new service takes the old port, so the address in the settings
        // still holds.
        m_service = std::make_unique<Service>(m_trusted, m_trustedKey);
        QVERIFY(m_service->listen(port));
    }
    m_service->status = 200;
    // After "stranger" this moves the dialog to a different port. The retry can succeed only if
    // the open dialog takes the changed settings into account when sending.
    configure("127.0.0.1:" + QString::number(m_service->port()), serviceToken());
    QTest::mouseClick(parts.send, Qt::LeftButton);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Accepted));
    // last(), because in the "error" and "stall" cases the same service has already recorded the
    // failed attempt.
    const QJsonObject body = QJsonDocument::fromJson(m_service->requests.last().body).object();
    QCOMPARE(body["description"].toString(), QString("What I wrote."));
}

void TestFeedbackDialog::cancelWhileSending()
{
    m_service->status = 0;
    FeedbackDialog dialog;
    Parts parts(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::mouseClick(parts.send, Qt::LeftButton);
    // Waits until the whole report has arrived, so the cancel falls in the time when the dialog is
    // waiting for the answer.
    QTRY_COMPARE(m_service->requests.size(), 1);
    QTest::mouseClick(parts.cancel, Qt::LeftButton);
    // Compared without waiting: cancelling must close the dialog at once, not when the connection
    // has ended.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Rejected));
    // Nothing that arrives later changes the outcome.
    QTest::qWait(300);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TestFeedbackDialog::configuration_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("problem");
    // No address at all is no problem: the report is saved as a file instead.
    QTest::newRow("nothing configured") << ""
                                        << ""
                                        << "";
    // A host of blanks counts as none, even with a token set, so the dialog offers to save.
    QTest::newRow("blank host") << "   " << serviceToken() << "";
    QTest::newRow("a name") << "feedback.example.org" << serviceToken() << "";
    QTest::newRow("a name and port, no token") << "feedback.example.org:8443"
                                               << ""
                                               << "";
    QTest::newRow("IPv6") << "[::1]:8443" << serviceToken() << "";
    QTest::newRow("with a path") << "example.org/elsewhere"
                                 << ""
                                 << "Feedback address unusable";
    QTest::newRow("with user information") << "me@example.org"
                                           << ""
                                           << "Feedback address unusable";
    QTest::newRow("with a scheme") << "http://example.org"
                                   << ""
                                   << "Feedback address unusable";
    // Ports end at 65535.
    QTest::newRow("port out of range") << "example.org:70000"
                                       << ""
                                       << "Feedback address unusable";
    // A line break in the token would end the Authorization header and begin another one.
    QTest::newRow("header in the token") << "example.org"
                                         << "abc\r\nX-Evil: 1"
                                         << "Feedback token unusable";
    QTest::newRow("token with symbols") << "example.org"
                                        << "abc-def"
                                        << "Feedback token unusable";
}

void TestFeedbackDialog::configuration()
{
    QFETCH(QString, host);
    QFETCH(QString, token);
    QFETCH(QString, problem);
    configure(host, token);

    FeedbackDialog dialog;
    Parts parts(dialog);
    // The dialog is never shown here: the configuration is judged on construction, and
    // isVisibleTo() tells whether the status line would be visible if the dialog were.
    QCOMPARE(parts.send->isEnabled(), problem.isEmpty());
    QCOMPARE(parts.send->text(), host.trimmed().isEmpty() ? QString("Save report") : QString("Send feedback"));
    QCOMPARE(parts.send->toolTip(), problem);
    QCOMPARE(parts.status->text(), problem);
    QCOMPARE(parts.status->isVisibleTo(&dialog), !problem.isEmpty());
    // The configuration is never what the user sees.
    if (!host.trimmed().isEmpty())
        QVERIFY(!parts.status->text().contains(host.trimmed()));
    // Every string contains the empty one, so an empty token has to be left out of this check. The
    // host above is guarded for the same reason.
    if (!token.isEmpty())
        QVERIFY(!parts.status->text().contains(token));
}

void TestFeedbackDialog::sendNeedsSomething()
{
    FeedbackDialog dialog;
    Parts parts(dialog);
    // A new dialog has the log attached, and that alone is enough to send. The steps below take
    // away and add one thing at a time.
    QVERIFY(parts.attachLog->isChecked());
    QVERIFY(parts.send->isEnabled());
    parts.attachLog->setChecked(false);
    QVERIFY(!parts.send->isEnabled());
    QCOMPARE(parts.send->cursor().shape(), Qt::ArrowCursor);
    // White space alone does not count as a description, whereas " x " below counts as an address
    // since something is left after trimming.
    parts.description->setPlainText("  \n ");
    QVERIFY(!parts.send->isEnabled());
    parts.email->setText(" x ");
    QVERIFY(parts.send->isEnabled());
    QCOMPARE(parts.send->cursor().shape(), Qt::PointingHandCursor);
    parts.email->clear();
    parts.attachLog->setChecked(true);
    QVERIFY(parts.send->isEnabled());
    // Longer addresses are cut where they are typed.
    parts.email->setText(QString(300, u'a'));
    // setText() is subject to the field's maximum length too, so 300 characters end up as 254.
    QCOMPARE(parts.email->text().size(), 254);
}

void TestFeedbackDialog::descriptionLimit_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<int>("at");
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("cursor");
    QTest::newRow("pasted into an empty field") << "" << 0 << QString(6000, u'x') << 5000 << 5000;
    // 4500 + 1000 is 500 too many. They are cut from the end of the whole text, not from what was
    // pasted, so all 1000 pasted characters stay and the cursor stands behind them at 10 + 1000 =
    // 1010.
    QTest::newRow("pasted in the middle") << QString(4500, u'a') << 10 << QString(1000, u'b') << 5000 << 1010;
    QTest::newRow("exactly the limit") << QString(4990, u'a') << 4990 << QString(10, u'b') << 5000 << 5000;
    // A character of two UTF-16 units across the limit goes whole.
    QTest::newRow("pair across the limit")
        << QString(4999, u'a') << 4999 << QString::fromUtf8("\xF0\x9F\x98\x80tail") << 4999 << 4999;
}

void TestFeedbackDialog::descriptionLimit()
{
    QFETCH(QString, before);
    QFETCH(int, at);
    QFETCH(QString, inserted);
    QFETCH(int, length);
    QFETCH(int, cursor);

    FeedbackDialog dialog;
    Parts parts(dialog);
    parts.description->setPlainText(before);
    // textCursor() returns a copy, so the new position takes effect only through setTextCursor().
    QTextCursor place = parts.description->textCursor();
    place.setPosition(at);
    parts.description->setTextCursor(place);
    parts.description->insertPlainText(inserted);

    const QString text = parts.description->toPlainText();
    QCOMPARE(text.size(), length);
    // The expected text is the full result cut at its end. For the pair, 4999 + 2 + 4 units make
    // 5005, and a cut at 5000 would leave half a character, hence 4999.
    QCOMPARE(text, (before.left(at) + inserted + before.mid(at)).left(length));
    QCOMPARE(parts.description->textCursor().position(), cursor);
}

void TestFeedbackDialog::userAgentParts_data()
{
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("cleaned");
    QTest::newRow("plain") << "x86_64"
                           << "x86_64";
    QTest::newRow("parentheses") << "Debian GNU/Linux 12 (bookworm)"
                                 << "Debian GNU/Linux 12 bookworm";
    // Separators are removed rather than replaced by a space, so "a;b" becomes "ab".
    QTest::newRow("semicolons") << "a;b; c"
                                << "ab c";
    QTest::newRow("white space") << "  many   spaces\tand\nlines  "
                                 << "many spaces and lines";
    // The no-break space is outside ASCII but counts as white space, so it turns into a plain
    // space instead of vanishing.
    QTest::newRow("no-break space") << QString::fromUtf8("Mac\xC2\xA0OS") << "Mac OS";
    // The literal is in pieces because b and c are hex digits and would otherwise be read as part
    // of the escapes before them.
    QTest::newRow("control characters") << QString("a\x01"
                                                   "b\x7f"
                                                   "c")
                                        << "abc";
    // Dropping the symbol leaves a space on either side of it, and these must still merge into
    // one.
    QTest::newRow("beyond ASCII") << QString::fromUtf8("Ubuntu 24.04 \xE2\x9C\x93 LTS") << "Ubuntu 24.04 LTS";
    QTest::newRow("nothing left") << "(;)"
                                  << "";
}

void TestFeedbackDialog::userAgentParts()
{
    QFETCH(QString, part);
    QFETCH(QString, cleaned);
    QCOMPARE(FeedbackDialog::cleanUserAgentPart(part), cleaned);
}

void TestFeedbackDialog::placement()
{
    QWidget window(nullptr, Qt::FramelessWindowHint);
    // Odd sizes have an exact middle pixel, here (360, 365), so centring is not blurred by
    // rounding.
    window.setGeometry(130, 90, 461, 551);
    // The dialogs get this child as parent, not the window, so they have to find the top-level
    // window themselves.
    auto *inner = new QWidget(&window);

    // The main window hidden (opened from the tray): centred on the screen under the pointer.
    QScreen *screen = QGuiApplication::primaryScreen();
    // Slightly off the middle, so a dialog centred on the pointer instead of the screen would not
    // pass.
    QCursor::setPos(screen->geometry().center() + QPoint(5, 5));
    {
        // In a block of its own so that this dialog is gone before the window is shown.
        FeedbackDialog dialog(inner);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.geometry().center(), screen->availableGeometry().center());
    }
    // The main window shown: centred on it.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    FeedbackDialog dialog(inner);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.frameGeometry().center(), window.frameGeometry().center());
}

void TestFeedbackDialog::savesWithoutAService()
{
    // The service from init() goes on running unconfigured, which gives the last check its
    // meaning: it would have recorded a request.
    configure("", "");
    const QDir home(QDir::homePath());
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Forces the fallback to the home folder. The folder is created again further down.
    QVERIFY(QDir(documents).removeRecursively());
    // A date, a time in hours and minutes, and " (2)" when that name is already taken.
    const QRegularExpression name(R"(^Kestrelfen report \d{4}-\d\d-\d\d \d{4}( \(2\))?\.txt$)");
    const auto reports = [&](const QDir &folder) {
        return folder.entryList({"Kestrelfen report *"}, QDir::Files, QDir::Name);
    };

    FeedbackDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    Parts parts(dialog);
    // Said before anything is typed.
    QLabel *note = nullptr;
    // Several labels may share this object name, so the right one is picked by its text.
    for (QLabel *label : dialog.findChildren<QLabel *>("dialogNotice"))
        if (label->text().contains("no feedback address set up"))
            note = label;
    QVERIFY(note && note->isVisible());
    QCOMPARE(parts.send->text(), QString("Save report"));

    // Without a documents folder, the report goes to the home folder.
    parts.email->setText("  me@example.org ");
    parts.description->setPlainText("It froze.\n");
    QTest::mouseClick(parts.send, Qt::LeftButton);
    // No waiting is needed, as the file is written while the click is handled.
    QCOMPARE(reports(home).size(), 1);
    QVERIFY2(name.match(reports(home)[0]).hasMatch(), qPrintable(reports(home)[0]));
    QFile first(home.filePath(reports(home)[0]));
    QVERIFY(first.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(first.readAll());
    QVERIFY2(text.contains("\nemail:     me@example.org\n"), qPrintable(text));
    QVERIFY2(text.contains("\ndescription:\nIt froze.\n"), qPrintable(text));
    QVERIFY2(text.contains("======== this run: tst_feedbackdialog.log ========\n"), qPrintable(text));
    // QFile::fileName() is the full path here, so the note has to tell the user the whole
    // location, not just the name.
    QVERIFY(note->text().contains(QDir::toNativeSeparators(first.fileName())));
    QCOMPARE(parts.status->text(), QString("Saved"));
    QCOMPARE(parts.cancel->text(), QString("Close"));
    // Unlike a sent report, a saved one leaves the dialog open, so the user can read where it went
    // and save again.
    QVERIFY(dialog.isVisible());

    // With one, there; a second save in the same minute never overwrites the first.
    QVERIFY(QDir().mkpath(documents));
    parts.attachLog->setChecked(false);
    QTest::mouseClick(parts.send, Qt::LeftButton);
    QTest::mouseClick(parts.send, Qt::LeftButton);
    const QStringList saved = reports(QDir(documents));
    // Two files whether or not the minute changes between the clicks; the pattern accepts a name
    // with or without " (2)".
    QCOMPARE(saved.size(), 2);
    for (const QString &file : saved) {
        QVERIFY2(name.match(file).hasMatch(), qPrintable(file));
        QFile report(QDir(documents).filePath(file));
        QVERIFY(report.open(QIODevice::ReadOnly));
        QVERIFY(!report.readAll().contains("this run:"));
    }
    // Once the documents folder exists, nothing more goes to the home folder.
    QCOMPARE(reports(home).size(), 1);
    // Nothing went to any service.
    QVERIFY(m_service->requests.isEmpty());
}

// Supplies main() with an application object. The test class is declared in a .cpp file, so the
// code moc generates for it has to be included below.
QTEST_MAIN(TestFeedbackDialog)
#include "tst_feedbackdialog.moc"
