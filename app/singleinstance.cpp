/*
 * Uses a local socket as the mark of the running copy: claim() first tries to reach an owner, and
 * only when none answers does it clear the name and listen there itself. Every copy must work out
 * the same path from the environment and the runtime folder, or two would run side by side. Later
 * copies then surface as showRequested(), delivered once the event loop runs.
 */
#include "app/singleinstance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtDebug>

namespace {

constexpr int HandOverWaitMs = 300;

} // namespace

SingleInstance::SingleInstance(QObject *parent)
    : QObject(parent)
{ }

QString SingleInstance::serverName()
{
    QString user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty())
        user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = QStringLiteral("default");
    // Path separators and other special characters become "_": `dev.one` gives
    // `kestrelfen-dev_one`.
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_-]"));
    return QStringLiteral("kestrelfen-") + user.replace(unsafe, QStringLiteral("_"));
}

QString SingleInstance::serverPath()
{
    // A bare name would put the socket in the shared temporary folder, where every user's
    // copy would look for it.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? serverName() : runtime + QLatin1Char('/') + serverName();
}

bool SingleInstance::claim()
{
    const QString path = serverPath();
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::ReadWrite);
    // Blocking waits, as the desktop start calls this before its event loop runs.
    if (socket.waitForConnected(HandOverWaitMs)) {
        socket.write("\x01", 1);
        socket.flush();
        socket.waitForBytesWritten(HandOverWaitMs);
        socket.disconnectFromServer();
        return false;
    }

    // Whatever a crashed copy left behind answers nobody; it only stands in the way.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    // Has to be set before listen(), which applies it when it creates the socket.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        qWarning() << "[SingleInstance] could not listen on" << path << ":" << m_server->errorString();
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *connection = m_server->nextPendingConnection()) {
            // The server owns its connections, so without this each would stay until the server
            // itself is destroyed.
            connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
            emit showRequested();
        }
    });
    return true;
}
