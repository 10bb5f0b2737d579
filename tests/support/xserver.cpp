/*
 * Runs a virtual X display for tests, with an optional tray and window manager, and drives it
 * through the xdotool program. start() comes first, since it puts the display number into DISPLAY,
 * which the helpers and xdotool inherit from this process. Queries and clicks each run a separate
 * xdotool process and block until it ends or times out. Failures to start leave their reason in
 * m_lastError.
 */
#include "xserver.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

namespace {

// Does nothing for a process that was never created, so the destructor can call it whichever
// helpers were started. Waiting after the kill reaps the child before its QProcess is destroyed.
void stop(std::unique_ptr<QProcess> &process)
{
    if (!process)
        return;
    process->kill();
    process->waitForFinished(5000);
    process.reset();
}

} // namespace

QString XServer::unavailableReason()
{
    for (const char *program : {"Xvfb", "xdotool"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            return QStringLiteral("%1 is not installed (scripts/install-deps installs it)").arg(QLatin1String(program));
    }
    return {};
}

XServer::~XServer()
{
    // The display's clients end before the server they are connected to.
    stop(m_windowManager);
    stop(m_tray);
    stop(m_server);
}

bool XServer::start()
{
    m_server = std::make_unique<QProcess>();
    // -displayfd: the server takes the first free display and writes its number.
    m_server->start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                     QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                     QStringLiteral("1280x800x24")});
    // Waited for without an event loop: a test may start the server before its application.
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    // The newline marks the number as complete: "12" might arrive as "1" and then "2\n", and
    // parsing early would give display 1. The loop also ends when the server exits or after about
    // 10 seconds.
    while (!out.contains('\n') && m_server->state() != QProcess::NotRunning && waited.elapsed() < 10000) {
        m_server->waitForReadyRead(100);
        out += m_server->readAllStandardOutput();
    }
    const bool numbered = out.contains('\n');
    bool ok = false;
    const int number = out.trimmed().toInt(&ok);
    if (!numbered || !ok) {
        m_lastError = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(m_server->readAllStandardError());
        return false;
    }
    m_displayName = QStringLiteral(":%1").arg(number);
    // Affects this process and children started later. A Qt application reads DISPLAY when it is
    // constructed, so it must be created after this.
    qputenv("DISPLAY", m_displayName.toLatin1());
    return true;
}

bool XServer::startHelper(std::unique_ptr<QProcess> &process, const QString &program, const QStringList &arguments)
{
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    // With the channels merged, standard error goes to the null device too, so nothing the helper
    // prints has to be read.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, arguments);
    if (!process->waitForStarted(5000)) {
        m_lastError = program + QStringLiteral(" did not start: ") + process->errorString();
        return false;
    }
    return true;
}

bool XServer::startTray()
{
    // As wide as its icons, at the screen's bottom right corner.
    if (!startHelper(m_tray, QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request")}))
        return false;
    QElapsedTimer waited;
    waited.start();
    // A started process does not yet mean a visible tray, so this polls until a window of class
    // name "panel" exists. The limit is checked only after an empty search.
    while (xdotool({"search", "--classname", "panel"}).isEmpty()) {
        if (waited.elapsed() > 10000) {
            m_lastError = QStringLiteral("trayer showed no panel");
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

bool XServer::startWindowManager()
{
    if (!startHelper(m_windowManager, QStringLiteral("openbox"), {}))
        return false;
    // A fixed pause for the window manager to take over the display; true means only that its
    // process started.
    QThread::msleep(500);
    return true;
}

QStringList XServer::visibleWindows(const QString &titlePattern) const
{
    const QByteArray out = xdotool({"search", "--onlyvisible", "--name", titlePattern});
    // Skipping empty parts makes a search without matches an empty list, not a list holding one
    // empty id.
    return QString::fromLatin1(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray XServer::xdotool(const QStringList &arguments) const
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    // Also false when the program could not be started. The exit code is not looked at, so callers
    // see empty output for a failure, a timeout and a search without matches alike.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return process.readAllStandardOutput().trimmed();
}

QList<int> XServer::geometry(const QString &windowId) const
{
    const QByteArray out = xdotool({"getwindowgeometry", "--shell", windowId});
    // -1 marks a value not found yet; if one is left at the end, the whole result is empty.
    // "X=10", "Y=20", "WIDTH=300" and "HEIGHT=200" give {10, 20, 300, 200}, in the order of
    // `keys`, whatever the order of the lines.
    QList<int> values(4, -1);
    const QStringList keys{"X", "Y", "WIDTH", "HEIGHT"};
    for (const QByteArray &line : out.split('\n')) {
        const int eq = line.indexOf('=');
        const int index = keys.indexOf(QString::fromLatin1(line.left(eq)));
        // Without '=' eq is -1 and left() returns the whole line, so a bare "X" would match a key
        // but for the eq check.
        if (eq > 0 && index >= 0)
            values[index] = line.mid(eq + 1).toInt();
    }
    return values.contains(-1) ? QList<int>() : values;
}

void XServer::click(int x, int y) const
{
    // Moving and pressing button 1 go in one xdotool call, which carries them out in order.
    xdotool({"mousemove", QString::number(x), QString::number(y), "click", "1"});
}
